#pragma once

// The demo's stand-in for the PrestaShop application: a small HTTP/1.1 server on loopback that
// answers what the storefront server passes on. "/" is a plain home page linking every category
// and a few products; /img/p/... serves a placeholder picture for each cover image (made when the
// stand-in starts); any other address gets a page that says it is the shop's own and shows the
// request's method, path and the Cookie header exactly as received.

#include <memory>
#include <string>

#include "demo/shop_data.hpp"

namespace tessary::demo {

class StandIn {
 public:
  /// Listens on `host`:`port` (0 for a free port). Links on the home page are relative when a
  /// request came through a proxy (X-Forwarded-Host), else they start with `front_url` (the
  /// storefront server's address, e.g. "http://127.0.0.1:8080"; empty: relative).
  /// Throws boost::system::system_error when the address cannot be bound.
  StandIn(Catalog catalog, std::string front_url, const std::string& host, unsigned short port);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  [[nodiscard]] unsigned short Port() const;
  /// Serves on the calling thread until Stop().
  void Run();
  /// Ends Run(): stops accepting and closes every connection. Safe from any thread and from a
  /// signal handler's completion.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The placeholder picture of an image: an SVG naming the product, coloured by its id.
[[nodiscard]] std::string PlaceholderSVG(std::int64_t image_id, std::string_view label);

}  // namespace tessary::demo
