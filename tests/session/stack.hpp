#pragma once

// The session middleware on the real stack for tests and benchmarks: the server's chain
// (RequestID, AccessLog, Recover, Session) in front of a page that shows the session it got, a
// real cookie codec, the default URL rules, and the anonymous-session and catalog services on a
// PrestaShop-shaped test database, served over HTTP on 127.0.0.1.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cookie/codec.hpp"
#include "http/router.hpp"
#include "http/test_server.hpp"
#include "log/logger.hpp"
#include "prestashop/live.hpp"
#include "session/placement.hpp"
#include "store/db.hpp"

namespace tessary::sessiontest {

struct StackOptions {
  prestashop::Shape shape = prestashop::Shape::k821;
  std::string version = "8.2.1";
  std::string cookieKey;  ///< empty: the key of the cookie vectors
  std::string cookieIV = "test-iv";
  session::CookieSettings cookie{.Path = "/"};
  bool withSession = true;  ///< false: the same chain without the session middleware
  std::size_t maxOpen = 32;
};

/// One running stack. Pages: every GET path answers 200 with a JSON object of the session it
/// got ("parse_status", "customer_id", "cart_id", "id_lang", "iso_code_country", "id_guest").
class Stack {
 public:
  explicit Stack(StackOptions options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  [[nodiscard]] int Port() const { return server_->Port(); }
  [[nodiscard]] const prestashop::TestShop& Shop() const { return *shop_; }
  [[nodiscard]] const cookie::nativeCodec& Codec() const { return *codec_; }
  /// The name the middleware derives for this Host.
  [[nodiscard]] std::string CookieName(std::string_view host) const;
  /// Every log line so far.
  [[nodiscard]] std::vector<std::string> Lines() const;
  /// The access-log record of a request id, once written (it follows the answer).
  [[nodiscard]] std::string AccessLine(std::string_view requestID) const;
  /// Rows in ps_guest and ps_connections.
  [[nodiscard]] int Count(std::string_view table) const;

 private:
  std::unique_ptr<prestashop::TestShop> shop_;
  std::unique_ptr<testhttp::TestServer> server_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<const cookie::nativeCodec> codec_;
  std::unique_ptr<http::Router> router_;
  http::Handler handler_;
  // Before the logger: its writer thread hands over the last lines while it is destroyed.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<log::Logger> logger_;
  std::string version_;
};

/// The key of tests/data/vectors/prestashop_cookies.json.
[[nodiscard]] std::string VectorsCookieKey();

}  // namespace tessary::sessiontest
