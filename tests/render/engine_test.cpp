// The engine's streaming contract: headers first, the page through a 4096-byte buffer in several
// writes, the first before the end, and the page cut short by a failed write or a cancellation.

#include <gtest/gtest.h>

#include "render/dom.hpp"
#include "render/pages.hpp"

namespace tessary::rendertest {
namespace {

render::Engine TestEngine() {
  return render::New(assets::Manifest{}, TestSite());
}

TEST(RenderEngine, SmallPageIsOneWriteAfterTheHeaderFlush) {
  auto data = Category(0);
  data.Menu.clear();
  data.Locale = {};
  data.Category.Description.clear();
  const auto r = Render(TestEngine(), data);
  ASSERT_TRUE(r.result) << r.result.error().Message();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  ASSERT_LT(r.body.size(), 4096u);
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0], r.body.size());
  EXPECT_NO_THROW(testdom::Parse(r.body));
}

TEST(RenderEngine, BigPageStreamsInBufferSizedWritesBeforeTheEnd) {
  const auto data = Category(48);
  const auto r = Render(TestEngine(), data);
  ASSERT_TRUE(r.result) << r.result.error().Message();
  ASSERT_GT(r.body.size(), 3 * 4096u);
  ASSERT_GT(r.writes.size(), 3u);
  std::size_t total = 0;
  for (std::size_t i = 0; i + 1 < r.writes.size(); ++i) {
    // An entity is never split, so a full buffer may stop a few bytes short.
    EXPECT_LE(r.writes[i], 4096u);
    EXPECT_GT(r.writes[i], 4096u - 5);
    total += r.writes[i];
  }
  total += r.writes.back();
  EXPECT_EQ(total, r.body.size());
  const auto doc = testdom::Parse(r.body);
  EXPECT_EQ(doc->ByTag("article").size(), 48u);
}

TEST(RenderEngine, KeepsAContentTypeSetBefore) {
  const auto r = RenderWith(TestEngine(), Product(), [](CancellableContext& c) {
    c.response.Header().set(http::bhttp::field::content_type, "text/html; charset=iso-8859-1");
    c.response.SetStatus(404);
  });
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.contentType, "text/html; charset=iso-8859-1");
  EXPECT_EQ(r.status, 200u);
}

TEST(RenderEngine, FailedWriteEndsThePageWithTheError) {
  const auto data = Category(48);
  CancellableContext* seen = nullptr;
  const auto r = RenderWith(TestEngine(), data, [&seen](CancellableContext& c) {
    seen = &c;
    c.response.on_write = [&c](std::size_t n) {
      // The client goes away after the second piece: the next write fails.
      if (n == 2)
        c.response.Abort();
    };
  });
  (void)seen;
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().Message(), "write after the response ended");
  // Two pieces went out; the failed third added nothing, and nothing was written after it.
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.body.size(), r.writes[0] + r.writes[1]);
  EXPECT_EQ(r.body.find("error"), std::string::npos);
}

TEST(RenderEngine, CancellationMidPageEndsItAtTheNextComponent) {
  auto data = Category(48);
  // A menu big enough that the first buffer fills inside it.
  for (int i = 100; i < 160; ++i)
    data.Menu.push_back(Item(i, "Top " + std::to_string(i), {Item(i * 10, "Child")}));
  const auto r = RenderWith(TestEngine(), data, [](CancellableContext& c) {
    c.response.on_write = [&c](std::size_t) { c.cancelled = true; };
  });
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().Message(), "request cancelled");
  // The menu is written before the first buffer fills; the components after it stop, and what
  // was buffered is still sent.
  EXPECT_EQ(r.body.find("</html>"), std::string::npos);
  EXPECT_LT(r.body.size(), Render(TestEngine(), data).body.size());
}

TEST(RenderEngine, CancelledBeforeTheStartGetsHeadersAndNoBody) {
  const auto r = RenderWith(TestEngine(), Product(),
                            [](CancellableContext& c) { c.cancelled = true; });
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().Message(), "request cancelled");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace tessary::rendertest
