// The response fields behave as Beast's basic_fields do for every operation handlers use: the
// same fields come out in the same order, and lookups agree. Beast's type is the reference.

#include "http/fields.hpp"

#include <random>
#include <string>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

namespace tessary::http {
namespace {

namespace bhttp = boost::beast::http;

std::vector<std::pair<std::string, std::string>> listOf(const Fields& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto field : f)
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

std::vector<std::pair<std::string, std::string>> listOf(const bhttp::fields& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : f)
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

TEST(Fields, EveryOperationAgreesWithBeast) {
  // Known names in several spellings, and unknown ones that differ only in case.
  const std::vector<std::string> names = {"Content-Type",
                                          "content-type",
                                          "Set-Cookie",
                                          "SET-COOKIE",
                                          "Cache-Control",
                                          "X-Request-Id",
                                          "x-request-id",
                                          "X-Other"};
  const std::vector<bhttp::field> known = {
      bhttp::field::content_type, bhttp::field::set_cookie, bhttp::field::vary};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Fields ours;
    bhttp::fields beast;
    for (int op = 0; op < 30; ++op) {
      const std::string& name = names[rng() % names.size()];
      const bhttp::field id = known[rng() % known.size()];
      const std::string value = "v" + std::to_string(op);
      switch (rng() % 7) {
        case 0:
          ours.insert(name, value);
          beast.insert(name, value);
          break;
        case 1:
          ours.insert(id, value);
          beast.insert(id, value);
          break;
        case 2:
          ours.set(name, value);
          beast.set(name, value);
          break;
        case 3:
          ours.set(id, value);
          beast.set(id, value);
          break;
        case 4:
          EXPECT_EQ(ours.erase(name), beast.erase(name)) << name;
          break;
        case 5:
          EXPECT_EQ(ours.erase(id), beast.erase(id));
          break;
        default:
          ours.insert(bhttp::string_to_field(name), name, value);
          beast.insert(bhttp::string_to_field(name), name, value);
      }
      ASSERT_EQ(listOf(ours), listOf(beast)) << "round " << round << ", op " << op;
      for (const std::string& n : names) {
        EXPECT_EQ(ours.count(n), beast.count(n)) << n;
        EXPECT_EQ(ours[n], std::string_view(beast[n])) << n;
        EXPECT_EQ(ours.find(n) == ours.end(), beast.find(n) == beast.end()) << n;
      }
      for (const bhttp::field k : known) {
        EXPECT_EQ(ours.count(k), beast.count(k));
        EXPECT_EQ(ours[k], std::string_view(beast[k]));
      }
    }
  }
}

TEST(ResponseHeader, ResetAndReleaseStartAFreshAnswer) {
  ResponseHeader h;
  EXPECT_EQ(h.result_int(), 200u);
  h.result(bhttp::status::not_found);
  h.reason("Gone Fishing");
  h.set(bhttp::field::content_type, "text/plain");
  h.insert("X-A", std::string(300, 'a'));  // past the first room, so the buffer moves
  EXPECT_EQ(h.reason(), "Gone Fishing");
  EXPECT_EQ(h[bhttp::field::content_type], "text/plain");
  EXPECT_EQ(h.result(), bhttp::status::not_found);
  // The reason shares the fields' buffer: clearing the fields clears it too.
  h.clear();
  EXPECT_EQ(h.reason(), "");
  EXPECT_TRUE(h.empty());
  h.reason("Again");
  h.insert("X-B", "b");
  h.reset();
  EXPECT_EQ(h.result_int(), 200u);
  EXPECT_EQ(h.reason(), "");
  EXPECT_TRUE(h.empty());
  // A released header is a fresh one, and a second takes the released buffers' room.
  h.insert("X-C", "c");
  h.release();
  EXPECT_TRUE(h.empty());
  ResponseHeader next;
  next.set(bhttp::field::server, "s");
  EXPECT_EQ(listOf(next), (std::vector<std::pair<std::string, std::string>>{{"Server", "s"}}));
}

}  // namespace
}  // namespace tessary::http
