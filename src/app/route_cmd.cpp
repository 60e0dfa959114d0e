#include <cstdio>

#include "app/commands.hpp"

namespace tessary::app {

int RouteCommand(std::span<char* const> /*args*/) {
  std::fputs("tessary: this command is not built yet\n", stderr);
  return 1;
}

}  // namespace tessary::app
