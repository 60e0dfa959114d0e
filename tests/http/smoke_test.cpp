/*
 * Drives a router over real HTTP on a loopback port and compares whole bodies, for a route that
 * answers and for a path nobody added.
 */
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "http/json.hpp"
#include "http/test_server.hpp"

namespace tessary {
namespace {

boost::asio::awaitable<Result<void>> hello(http::Context& ctx) {
  boost::json::object o;
  o["hello"] = "<world>";
  co_return co_await http::JSON(ctx, 200, o);
}

TEST(Smoke, Hello) {
  http::Router router;
  router.Add("GET", "/hello", hello);
  testhttp::TestServer server(router.Handler());
  auto r = e2e::Fetch(server.Port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hello\":\"\\u003cworld\\u003e\"}\n");
  auto n = e2e::Fetch(server.Port(), "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(n.status, 404);
  EXPECT_EQ(n.body, "{\"error\":\"Not Found\"}\n");
}

}  // namespace
}  // namespace tessary
