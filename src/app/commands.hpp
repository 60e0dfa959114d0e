#pragma once

#include <span>

namespace tessary::app {

// Each entry takes the arguments after its command words and returns the process exit status.

/// `tessary` with no command: the storefront server.
int Serve();
/// `tessary check-config [--host HOST]`.
int CheckConfigCommand(std::span<char* const> args);
/// `tessary cookie decode|encode`.
int CookieCommand(std::span<char* const> args);
/// `tessary route explain [--product-rule R] [--category-rule R] PATH...`.
int RouteCommand(std::span<char* const> args);

}  // namespace tessary::app
