#include "common/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/spare_texts.hpp"

namespace tessary::text {
namespace {

TEST(Text, ParseInt64OrZero) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"007", 7},
      {"12", 12},
      {"12a", 0},
      {"1 ", 0},
      {"1.5", 0},
      {"-12", 0},
      {"+12", 0},
      {" 12", 0},
      {"١٢", 0},  // non-ASCII digits
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},  // beyond the range: no ID rather than a wrapped one
      {"99999999999999999999999", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseInt64OrZero(c.text), c.want) << "text " << c.text;
}


TEST(Text, TrimSpace) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u00a0/en/\u3000", "/en/"},
      {"\u2003x\u2028", "x"},
      {"\xff ", "\xff"},  // an invalid byte is not white space
      {" é ", "é"},
      {"a b", "a b"},
      {"/en/\t", "/en/"},
      {"\u00a0x", "x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TrimSpace(c.text), c.want);
}


TEST(Text, QuoteIsGoStyle) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"/p/{id", "\"/p/{id\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {std::string_view("nul\0x", 5), "\"nul\\x00x\""},
      {"é\xff", "\"é\\xff\""},
      {"\u0085", "\"\\u0085\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Quote(c.text), c.want);
}

TEST(Text, DecodeRuneRefusesWhatIsNotUTF8) {
  struct Case {
    std::string_view bytes;
    char32_t value;
    std::size_t len;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\u00e9", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\xc3", 0, 0},              // cut short
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\x80", 0, 0},              // lone continuation byte
  };
  for (const Case& c : cases) {
    const Rune r = DecodeRune(c.bytes, 0);
    EXPECT_EQ(r.len, c.len) << c.bytes;
    if (c.len != 0) {
      EXPECT_EQ(r.value, c.value) << c.bytes;
    }
  }
}

TEST(Text, AppendRuneIsDecodeRunesInverse) {
  for (const char32_t r : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600},
                           char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000}}) {
    std::string out;
    AppendRune(out, r);
    const Rune back = DecodeRune(out, 0);
    EXPECT_EQ(back.value, r);
    EXPECT_EQ(back.len, out.size());
  }
  for (const char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    AppendRune(out, bad);
    EXPECT_EQ(out, "\xEF\xBF\xBD");
  }
}

TEST(Text, AppendJSONStringEscapesLikeGo) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\u00e9", "\"\u00e9\""},
      {"x\xffy", "\"x\ufffdy\""},        // an invalid byte becomes U+FFFD
      {"\xE2\x82", "\"\ufffd\ufffd\""},  // a cut sequence: each byte on its own
      {"\x7F\x1F", "\"\x7F\\u001f\""},   // DEL is not a control character to JSON
      // Plain runs between escapes, multi-byte characters and invalid bytes keep their order.
      {"ab\u00a4cd<ef\xFFgh\\ij\u20ack", "\"ab\u00a4cd\\u003cef\ufffdgh\\\\ij\u20ack\""},
      // Texts longer than the 16 bytes scanned at once: escapes on either side of a block's
      // end, and a character that spans two blocks.
      {"0123456789abcdefghijklmnopqrstuvwxyz", "\"0123456789abcdefghijklmnopqrstuvwxyz\""},
      {"0123456789abcde\"0123456789abcde&x", "\"0123456789abcde\\\"0123456789abcde\\u0026x\""},
      {"0123456789abcdef\n0123456789abcd\x01", "\"0123456789abcdef\\n0123456789abcd\\u0001\""},
      {"0123456789abcde\u00e9\u00e9fghijklmnop\xff",
       "\"0123456789abcde\u00e9\u00e9fghijklmnop\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    // It appends: what the line held stays in front.
    std::string line = "{\"k\":";
    AppendJSONString(line, c.in);
    EXPECT_EQ(line, "{\"k\":" + std::string(c.want));
  }
}

// Bytes that end where a page the process may not touch begins, so a read or a write past
// them faults instead of passing unseen.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::size_t size) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    len_ = (size + page_ - 1) / page_ * page_ + page_;
    void* m = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
      throw std::runtime_error("mmap");
    base_ = static_cast<char*>(m);
    mprotect(base_ + len_ - page_, page_, PROT_NONE);
    data_ = base_ + len_ - page_ - size;
  }
  ~GuardedBytes() { munmap(base_, len_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  [[nodiscard]] char* data() const { return data_; }

 private:
  std::size_t page_;
  std::size_t len_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts)
    out.append(p.data(), p.size());
  return out;
}

// What `write` (WriteJSONString or WritePlainJSONString) writes for `in`, read from bytes that
// end where reading must stop, into exactly its room.
std::string writeGuarded(std::string_view in,
                         char* (*write)(char*, std::string_view) noexcept = WriteJSONString) {
  const GuardedBytes src(in.size());
  std::memcpy(src.data(), in.data(), in.size());
  const GuardedBytes dst(JSONStringBound(in.size()));
  const char* end = write(dst.data(), std::string_view(src.data(), in.size()));
  return std::string(dst.data(), static_cast<std::size_t>(end - dst.data()));
}

// Each byte that needs a look, and its plain neighbours, at every offset of plain texts up to
// 40 bytes long: inside and at the ends of sixteen-byte blocks and of the shorter tails.
TEST(Text, WriteJSONStringAtEveryOffset) {
  struct Piece {
    std::string_view in, want;
  };
  const Piece pieces[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {std::string_view("\0", 1), "\\u0000"},
      {"\x1F", "\\u001f"},
      {" !$'=?\x7F", " !$'=?\x7F"},  // next to the escaped ones in value, but plain
      {"\u00e9", "\u00e9"},
      {"\u20ac", "\u20ac"},
      {"\U0001F600", "\U0001F600"},
      {"\xFF", "\ufffd"},
      {"\xE2\x82", "\ufffd\ufffd"},
      {"\xED\xA0\x80", "\ufffd\ufffd\ufffd"},  // a surrogate is not UTF-8
  };
  const std::string_view filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (const Piece& piece : pieces) {
    // Plain: kept as it is, and ASCII (a plain text is copied without a look at its bytes).
    const bool plain =
        piece.in == piece.want && std::all_of(piece.in.begin(), piece.in.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x80;
        });
    EXPECT_EQ(IsPlainJSON(piece.in), plain) << piece.in;
    for (std::size_t len = 0; len <= filler.size(); ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        const std::string_view before = filler.substr(0, at);
        const std::string_view after = filler.substr(at, len - at);
        const std::string in = join({before, piece.in, after});
        const std::string want = join({"\"", before, piece.want, after, "\""});
        ASSERT_EQ(writeGuarded(in), want) << "piece " << piece.in << " at " << at << " of " << len;
        if (plain) {
          ASSERT_EQ(writeGuarded(in, WritePlainJSONString), want) << at << " of " << len;
        }
      }
    }
  }
  // Plain text only, of every length.
  for (std::size_t len = 0; len <= filler.size(); ++len) {
    const std::string want = join({"\"", filler.substr(0, len), "\""});
    EXPECT_EQ(writeGuarded(filler.substr(0, len)), want);
    EXPECT_EQ(writeGuarded(filler.substr(0, len), WritePlainJSONString), want);
  }
}

TEST(Text, ASCIICaseAndTrimming) {
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("\u00c9", "\u00e9"));  // only ASCII letters fold
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
  EXPECT_EQ(ToLowerASCII("AbC-\u00c9"), "abc-\u00c9");
  EXPECT_EQ(ToUpperASCII("fr"), "FR");
  EXPECT_EQ(TrimASCIISpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimASCIISpace("\u00a0x"), "\u00a0x");  // no-break space is not ASCII space
  EXPECT_EQ(TrimOWS(" \t x\ty \t"), "x\ty");
  EXPECT_EQ(TrimOWS("\r\n x \v"), "\r\n x \v");  // only SP and HTAB are HTTP white space
  EXPECT_EQ(TrimChar("//a/b//", '/'), "a/b");
}

TEST(Text, ParseUint64RefusesOverflowAndSigns) {
  EXPECT_EQ(ParseUint64("18446744073709551615"), std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(ParseUint64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseUint64(""), std::nullopt);
  EXPECT_EQ(ParseUint64("-1"), std::nullopt);
  EXPECT_EQ(ParseNonNegativeInt64("9223372036854775808"), std::nullopt);
}

TEST(Text, ParseInt64TakesOneSignAndRefusesOverflow) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
  }
}

TEST(Text, HexRoundTrip) {
  EXPECT_EQ(EncodeHex(std::string("\x00\xff\xab", 3)), "00ffab");
  // Every length from none to past the short-string room and its first growth.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string bytes(n, '\x5a');
    std::string want;
    for (std::size_t i = 0; i < n; ++i)
      want += "5a";
    EXPECT_EQ(EncodeHex(bytes), want) << n;
  }
  EXPECT_EQ(DecodeHex("00FFab"), std::optional<std::string>(std::string("\x00\xff\xab", 3)));
  EXPECT_EQ(DecodeHex("abc"), std::nullopt);
  EXPECT_EQ(DecodeHex("zz"), std::nullopt);
}

TEST(Text, SplitHostPort) {
  struct Case {
    std::string_view addr;
    std::optional<std::pair<std::string_view, std::string_view>> want;
  };
  const Case cases[] = {
      {"127.0.0.1:80", {{"127.0.0.1", "80"}}},
      {"[::1]:8080", {{"::1", "8080"}}},
      {"example.com:", {{"example.com", ""}}},
      {"example.com", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = SplitHostPort(c.addr);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.addr;
    if (got) {
      EXPECT_EQ(got->host, c.want->first) << c.addr;
      EXPECT_EQ(got->port, c.want->second) << c.addr;
    }
  }
}

// A kept room goes to an empty text only: a text already holding a few bytes in its own inline
// room keeps them, even while a spare is waiting.
TEST(SpareTexts, GiveKeepsTheRoomTakeNeverDropsContent) {
  std::string given(1000, 'x');
  SpareTexts::Give(given);
  EXPECT_TRUE(given.empty());
  EXPECT_LE(given.capacity(), 15u);

  std::string holding = "abc";
  SpareTexts::Take(holding);
  EXPECT_EQ(holding, "abc");

  std::string fresh;
  SpareTexts::Take(fresh);
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), 1000u);

  std::string huge(SpareTexts::kLargest + 1, 'y');
  SpareTexts::Give(huge);
  EXPECT_TRUE(huge.empty());
  EXPECT_LE(huge.capacity(), 15u);
}

}  // namespace
}  // namespace tessary::text
