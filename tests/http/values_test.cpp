// The per-request value map reuses the storage of earlier requests: nothing of an earlier
// request may show through, and an object stored for a request goes with it.

#include "http/values.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tessary::http {
namespace {

struct Record {
  int n = 0;
};

TEST(Values, EachKindReadsBackOnlyAsItself) {
  Values v;
  auto record = std::make_shared<Record>(Record{7});
  v.Set("n", std::int64_t{42});
  v.Set("t", std::string("text"));
  v.SetText("view", "a view");
  v.Set("o", record);
  v.Set("const", std::shared_ptr<const Record>(record));

  ASSERT_NE(v.Get("n"), nullptr);
  EXPECT_EQ(*v.Get("n")->Int(), 42);
  EXPECT_EQ(v.Get("n")->Text(), nullptr);
  EXPECT_EQ(v.Get("n")->Object<Record>(), nullptr);
  EXPECT_EQ(*v.Get("t")->Text(), "text");
  EXPECT_EQ(v.Get("t")->Int(), nullptr);
  EXPECT_EQ(*v.Get("view")->Text(), "a view");
  EXPECT_EQ(v.Get("o")->Object<Record>(), record);
  EXPECT_EQ(v.Get("o")->Object<int>(), nullptr);
  EXPECT_EQ(v.Get("o")->Object<const Record>(), nullptr);
  EXPECT_EQ(v.Get("const")->Object<const Record>(), record);
  EXPECT_EQ(v.Get("const")->Object<Record>(), nullptr);
  EXPECT_EQ(v.Get("absent"), nullptr);
  EXPECT_EQ(v.Get("N"), nullptr);  // keys are exact

  // A later value replaces an earlier one of any kind.
  v.SetText("n", "now a text");
  v.Set("t", std::int64_t{1});
  v.Set("o", Value());
  EXPECT_EQ(*v.Get("n")->Text(), "now a text");
  EXPECT_EQ(*v.Get("t")->Int(), 1);
  EXPECT_EQ(v.Get("o")->Object<Record>(), nullptr);
}

TEST(Values, NothingOfAnEarlierRequestShowsThrough) {
  // Clear keeps the storage on the same connection; Release hands it to the next map of the
  // thread. Either way the next request starts empty, whatever slots it reuses.
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "after Release, in another map" : "after Clear");
    Values first;
    auto record = std::make_shared<Record>();
    std::weak_ptr<Record> gone = record;
    first.SetText("X-Request-Id", "first-request");
    first.Set("prestashop_session", std::move(record));
    first.Set("product_id", std::int64_t{5});
    Values second;
    Values& next = release ? second : first;
    if (release) {
      first.Release();
    } else {
      first.Clear();
    }
    EXPECT_TRUE(gone.expired()) << "the object outlived its request";
    EXPECT_EQ(next.Get("X-Request-Id"), nullptr);
    EXPECT_EQ(next.Get("prestashop_session"), nullptr);

    // Slots come back in another order with other kinds.
    next.Set("product_id", std::string("slug"));
    next.SetText("real_ip", "10.0.0.1");
    next.SetText("X-Request-Id", "second");
    EXPECT_EQ(*next.Get("product_id")->Text(), "slug");
    EXPECT_EQ(*next.Get("real_ip")->Text(), "10.0.0.1");
    EXPECT_EQ(*next.Get("X-Request-Id")->Text(), "second");
    EXPECT_EQ(next.Get("prestashop_session"), nullptr);
  }
}

}  // namespace
}  // namespace tessary::http
