/*
 * Checks the context slot that carries a visitor's session record, over a context whose one
 * working part is a value map. One test leaves the slot empty, or fills it with null or with a
 * wrong type, and expects GetSession to hand out an anonymous record in each case. The other
 * stores a real record and expects that very object back from both GetSession and PeekSession.
 */
#include "middleware/session_slot.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// Only the value map matters to the slot; everything else is unused.
class MapContext : public http::Context {
 public:
  void Set(std::string_view key, http::Value value) override { values_.Set(key, std::move(value)); }
  void SetText(std::string_view key, std::string_view text) override { values_.SetText(key, text); }
  const http::Value* Get(std::string_view key) const override { return values_.Get(key); }
  // Members with nothing sensible to return abort, so slot code that came to depend on one would
  // end the test program at once.
  const http::RequestHeader& Request() const override { std::abort(); }
  std::string_view Method() const override { return {}; }
  std::string_view Target() const override { return {}; }
  std::string_view EscapedPath() const override { return {}; }
  const std::string& Path() const override { return empty_; }
  std::string_view RawQuery() const override { return {}; }
  bool HasQueryParam(std::string_view) const override { return false; }
  std::string_view RemoteAddr() const override { return {}; }
  bool IsTLS() const override { return false; }
  bool HasBody() const override { return false; }
  boost::asio::awaitable<Result<std::size_t>> ReadBody(boost::asio::mutable_buffer) override {
    std::abort();
  }
  const http::Fields& RequestTrailers() const override { std::abort(); }
  http::ResponseWriter& Response() override { std::abort(); }
  bool Cancelled() const override { return false; }
  boost::asio::any_io_executor Executor() const override { return {}; }
  std::pair<http::beast::tcp_stream*, http::beast::flat_buffer*> Hijack() override { std::abort(); }

 private:
  http::Values values_;
  std::string empty_;
};

TEST(SessionSlot, ReadersNeverSeeAnEmptySlot) {
  using Store = void (*)(MapContext&);
  struct Case {
    const char* name;
    Store store;
  };
  const Case cases[] = {
      {"nothing stored", [](MapContext&) {}},
      {"null stored", [](MapContext& c) { middleware::SetSession(c, nullptr); }},
      {"other type", [](MapContext& c) { c.Set("prestashop_session", std::string("x")); }},
      {"null pointer of the right type",
       [](MapContext& c) {
         // A null shared_ptr of the expected type passes a type check, so the reader has to test
         // the pointer as well.
         c.Set("prestashop_session", std::shared_ptr<cookie::SessionContext>());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MapContext ctx;
    tc.store(ctx);
    auto a = middleware::GetSession(ctx);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ParseStatus, cookie::ParseStatus::Anonymous);
    EXPECT_FALSE(a->CustomerID);
    EXPECT_FALSE(a->CartID);
    EXPECT_TRUE(a->Values.empty());
  }
}

TEST(SessionSlot, StoredRecordIsSharedAndADefaultIsNotStored) {
  MapContext ctx;
  (void)middleware::GetSession(ctx);
  // Reading an empty slot must not fill it: the default handed out just before leaves no trace in
  // the context.
  EXPECT_EQ(ctx.Get("prestashop_session"), nullptr);
  auto s = std::make_shared<cookie::SessionContext>();
  s->CustomerID = 3;
  middleware::SetSession(ctx, s);
  // Comparing shared_ptrs compares addresses, so a copy with equal contents would fail here.
  EXPECT_EQ(middleware::GetSession(ctx), s);
  EXPECT_EQ(&middleware::PeekSession(ctx), s.get());
}

}  // namespace
}  // namespace tessary
