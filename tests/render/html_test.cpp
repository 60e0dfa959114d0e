// The output conventions every component relies on: escaping, URL sanitising, number formats,
// and a writer whose output does not depend on where its buffer fills.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "render/html.hpp"
#include "templates/drive.hpp"

namespace tessary::render {
namespace {

TEST(HTMLWriter, EscapesExactlyTheFiveCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"&", "&amp;"},
      {"<b>", "&lt;b&gt;"},
      {"it's", "it&#39;s"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"&amp;", "&amp;amp;"},  // escaped again, never taken for an entity
      {"a=b `c` /d\\ é ✉ \t\n", "a=b `c` /d\\ é ✉ \t\n"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendEscaped(out, in);
    EXPECT_EQ(out, want) << in;
    // The writer's Text piece escapes the same way.
    const auto driven = templatetest::Drive([&in](Html& w) -> Task { co_await w.Put(Text(in)); });
    EXPECT_EQ(driven.html, want) << in;
  }
}

// The five entities written one byte at a time: what the writer's faster scan must agree with.
std::string escapedByteByByte(std::string_view in) {
  std::string out;
  for (const char c : in) {
    std::string_view e(&c, 1);
    switch (c) {
      case '&':
        e = "&amp;";
        break;
      case '<':
        e = "&lt;";
        break;
      case '>':
        e = "&gt;";
        break;
      case '\'':
        e = "&#39;";
        break;
      case '"':
        e = "&#34;";
        break;
      default:
        break;
    }
    out.append(e);
  }
  return out;
}

// Plain runs are looked at sixteen bytes at a time: each character at each place around those
// blocks, and two close together, come out as the byte-by-byte rule says.
TEST(HTMLWriter, EscapesAtEveryPlaceInLongTexts) {
  for (const char special : std::string_view("&<>'\"")) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string in(40, 'a');
      in[at] = special;
      if (at + 17 < in.size())
        in[at + 17] = '&';
      std::string out;
      AppendEscaped(out, in);
      EXPECT_EQ(out, escapedByteByByte(in)) << in;
      const auto driven = templatetest::Drive([&in](Html& w) -> Task { co_await w.Put(Text(in)); });
      EXPECT_EQ(driven.html, escapedByteByByte(in)) << in;
    }
  }
}

TEST(HTMLWriter, SanitizesURLSchemes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      // value, kept
      {"http://shop.example/a", true},
      {"https://shop.example/a", true},
      {"HTTPS://shop.example/a", true},
      {"mailto:hello@shop.example", true},
      {"tel:+33123", true},
      {"ftp://files.example", true},
      {"FtPs://files.example", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},  // the blank is part of the scheme text
      {"data:text/html,<b>", false},
      {"vbscript:x", false},
      {"httpx://shop.example", false},
      {"about:blank", false},
      {":nothing-before", false},  // an empty scheme is no allowed one
      {"/en/12-shirt.html?market=8:FR:1", true},  // "/" before the ":": no scheme
      {"a/b:c", true},
      {"12-shirt.html", true},
      {"#", true},
      {"", true},
      {"javascript&#58;alert(1)", true},  // no ":" at all; escaped on the way out
  };
  for (const auto& [in, kept] : cases) {
    const auto out = SanitizeURL(in);
    if (kept) {
      EXPECT_EQ(out, in) << in;
    }
    else {
      EXPECT_EQ(out, kInertURL) << in;
    }
    EXPECT_TRUE(kInertURL.starts_with("about:invalid#"));
  }
  // Sanitised, then escaped.
  const auto driven = templatetest::Drive([](Html& w) -> Task {
    co_await w.Put(URL("/a?x=1&y='2'"), " ", URL("javascript:alert('x')"));
  });
  EXPECT_EQ(driven.html, "/a?x=1&amp;y=&#39;2&#39; " + std::string(kInertURL));
}

TEST(HTMLWriter, MarkupToTextKeepsTheWordsOnly) {
  struct Case {
    std::string_view markup;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"Plain words", std::nullopt},  // nothing to convert: shown as it is
      {"<p>Short <i>text</i></p>", "Short text"},
      {"<p>One</p><p>two</p>", "One two"},
      {"line<br/>break", "line break"},
      {"ex<b>am</b>ple", "example"},
      {"caf&eacute; &amp; th&#233; &#x2014; &lt;b&gt;", "caf\u00e9 & th\u00e9 \u2014 <b>"},
      {"a&nbsp;b &unknown; c", "a b &unknown; c"},
      {"<p>  spaced \n\t out  </p>", "spaced out"},
      {"text <script>alert(1)</script>", "text alert(1)"},  // still escaped when written
      {"cut <p", "cut"},
      {"&#0; &#x110000;", "\ufffd \ufffd"},
      {"fish&chips\fand<br>peas", "fish&chips and peas"},  // a bare "&" inside a word
  };
  for (const Case& c : cases)
    EXPECT_EQ(MarkupToText(c.markup), c.text) << c.markup;
}

TEST(HTMLWriter, FormatsPricesAndIntegers) {
  const std::vector<std::pair<double, std::string>> prices = {
      {19.9, "19.90"},  {0, "0.00"},       {1234.5, "1234.50"}, {1234567.891, "1234567.89"},
      {-1.5, "-1.50"},  {0.005, "0.01"},   {2.675, "2.67"},     {1e21, "1000000000000000000000.00"},
  };
  for (const auto& [value, want] : prices) {
    EXPECT_EQ(FormatPrice(value), want) << value;
    const auto driven =
        templatetest::Drive([value](Html& w) -> Task { co_await w.Put(Price(value)); });
    EXPECT_EQ(driven.html, want) << value;
  }
  const auto ints = templatetest::Drive([](Html& w) -> Task {
    co_await w.Put(Int(0), " ", Int(-7), " ", Int(9223372036854775807));
  });
  EXPECT_EQ(ints.html, "0 -7 9223372036854775807");
}

// A component mixing every piece kind, long enough to fill small buffers many times.
Task mixed(Html& w, const std::string& text) {
  for (int i = 0; i < 20; ++i) {
    co_await w.Put("<p class=\"x\">", Text(text), "</p><a href=\"", URL("/p?a=1&b=<2>"), "\">",
                   Int(i * 1000003), " ", Price(i * 10.125), "</a>", Raw("<br>"));
  }
}

TEST(HTMLWriter, OutputDoesNotDependOnWhereTheBufferFills) {
  const std::string text = "Tom & Jerry's \"<cartoon>\" — " + std::string(50, 'z') + "&&&&";
  const auto whole = templatetest::Drive([&](Html& w) { return mixed(w, text); }, 1 << 16);
  ASSERT_EQ(whole.chunks.size(), 1u);
  for (const std::size_t size : {5, 6, 7, 8, 13, 64, 100, 4096}) {
    const auto split = templatetest::Drive([&](Html& w) { return mixed(w, text); }, size);
    EXPECT_EQ(split.html, whole.html) << size;
    for (std::size_t i = 0; i < split.chunks.size(); ++i) {
      const auto& c = split.chunks[i];
      EXPECT_LE(c.size(), size);
      // Only the last chunk may be short by more than an entity's length.
      if (i + 1 < split.chunks.size()) {
        EXPECT_GT(c.size() + 5, size) << size;
      }
      // No entity is cut in two.
      const auto amp = c.rfind('&');
      if (amp != std::string::npos) {
        EXPECT_NE(c.find(';', amp), std::string::npos) << size << ": " << c;
      }
    }
  }
}

}  // namespace
}  // namespace tessary::render
