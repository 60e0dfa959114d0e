/*
 * Follows a route rule from raw text to a working pattern: normalising it, cutting its static
 * prefix, splitting each token into keyword and affixes, turning tokens into regex pieces and
 * joining them under RE2. The early tests compare the exact text of each step, and the later ones
 * run compiled rules against paths. They also hold the cheap literal test to its promise of not
 * refusing a path the pattern accepts, and fix the error messages. The last two tests cover the
 * helpers for language prefixes and for reserved path segments.
 */
#include "routes/rule.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "routes/route.hpp"

namespace tessary::routes {
namespace {

// White space is trimmed first, then a blank rule gives way to the default, then a leading slash
// is added if absent. Since the default passes through the last step too, "" with the default
// "{id}" becomes "/{id}".
TEST(RuleText, NormalizeRule) {
  struct Case {
    std::string_view rule, defaultRule, want;
  };
  const Case cases[] = {
      {"", "/{id}-{rewrite}", "/{id}-{rewrite}"},
      {" \t\n ", "/{id}-{rewrite}", "/{id}-{rewrite}"},
      {"\u00a0", "/{id}-{rewrite}", "/{id}-{rewrite}"},  // Unicode white space counts as blank
      {"", "{id}", "/{id}"},                             // the default is normalised too
      {"product/{rewrite}", "/x", "/product/{rewrite}"},
      {"  /p/{id}  ", "/x", "/p/{id}"},
      {"/", "/x", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeRule(c.rule, c.defaultRule), c.want) << "rule " << c.rule;
  }
}

// The rule is normalised and then cut at the first "{", so " /shop/p-{id}.html " yields
// "/shop/p-". Without a brace the whole rule is the prefix. A lone "}" is ordinary text and does
// not end it.
TEST(RuleText, StaticPrefix) {
  struct Case {
    std::string_view rule, want;
  };
  const Case cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"/{id}-{rewrite}", "/"},
      {"{id}", "/"},
      {"product/{rewrite}", "/product/"},
      {" /shop/p-{id}.html ", "/shop/p-"},
      {"/static/page", "/static/page"},
      {"/a}b{id}", "/a}b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(staticPrefix(c.rule), c.want) << "rule " << c.rule;
}

// The keyword is searched for anywhere in the token; what stands before and after it becomes
// prefix and suffix, with their outer colons stripped. Longer keywords must be tried before
// shorter ones they contain, or "id_product_attribute" would be read as "id" with the suffix
// "_product_attribute". A token without a known keyword is its own keyword, less the colons at its
// ends.
TEST(RuleText, ParseToken) {
  struct Case {
    std::string_view token, keyword, prefix, suffix;
  };
  const Case cases[] = {
      {"id", "id", "", ""},
      {"rewrite", "rewrite", "", ""},
      {"-:id_product_attribute", "id_product_attribute", "-", ""},
      {"category:/", "category", "", "/"},
      {"-:ean13", "ean13", "-", ""},
      {"p-:id:.x", "id", "p-", ".x"},
      {"::id::", "id", "", ""},
      {"a:b:id:c:d", "id", "a:b", "c:d"},  // only outer colons go
      {"idx", "id", "", "x"},              // plain substring search
      {"xid_product", "id_product", "x", ""},
      {"id_product_attribute", "id_product_attribute", "", ""},  // the longer keyword wins
      {"categories", "categories", "", ""},
      {"id_supplier", "id_supplier", "", ""},
      {"foo", "foo", "", ""},
      {":foo:", "foo", "", ""},
      {"", "", "", ""},
      {"café", "café", "", ""},
  };
  for (const Case& c : cases) {
    const Token t = parseToken(c.token);
    EXPECT_EQ(t.Keyword, c.keyword) << "token " << c.token;
    EXPECT_EQ(t.Prefix, c.prefix) << "token " << c.token;
    EXPECT_EQ(t.Suffix, c.suffix) << "token " << c.token;
  }
}

// The ID keywords id, id_product and id_category, and rewrite, get named groups, through which a
// route can later pick out its values; other tokens match text without capturing it. A colon makes
// the token optional together with its affixes, so "-:id_product_attribute" accepts "-5" or
// nothing, but not a bare dash. The exceptions are rewrite, which stays required, and
// "category:/", which needs one or more whole segments.
TEST(RuleText, TokenRegex) {
  struct Case {
    std::string_view token, want;
  };
  const Case cases[] = {
      {"id", "(?P<id>[0-9]+)"},
      {"id_product", "(?P<id_product>[0-9]+)"},
      {"id_category", "(?P<id_category>[0-9]+)"},
      {"rewrite", "(?P<rewrite>[^/]+)"},
      {"-:rewrite", "-(?P<rewrite>[^/]+)"},  // never optional
      {"category:/", "(?:[^/]+/)+"},         // never optional, prefix ignored
      {"x:category:/", "(?:[^/]+/)+"},
      {"category", "[^/]+"},
      {"category:-", "(?:[^/]+-)?"},
      {"categories", "(?:.+?/)?"},
      {"-:id_product_attribute", "(?:-[0-9]+)?"},
      {"ean13", "(?:[^/]*)?"},  // optional even without colons
      {"-:ean13", "(?:-[^/]*)?"},
      {"id_shop", "[0-9]+"},
      {"meta_title", "[^/]+"},
      {"foo", "[^/]+"},
      {"", "[^/]+"},
      {":", "(?:[^/]+)?"},
      {".:id:.html", "(?:\\.(?P<id>[0-9]+)\\.html)?"},
      {"(*):price", "(?:\\(\\*\\)[^/]+)?"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokenRegex(c.token), c.want) << "token " << c.token;
}

TEST(RuleText, QuoteMetaEscapesExactlyTheMetaCharacters) {
  // Every meta character gains one backslash; the doubled ones in the expected text are C++
  // escapes.
  EXPECT_EQ(quoteMeta("\\.+*?()|[]{}^$"), "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$");
  // A dash, slash, colon or space has no special meaning outside a bracket class, and the bytes of
  // "é" must stay together to remain valid UTF-8.
  EXPECT_EQ(quoteMeta("a-b/c:d é"), "a-b/c:d é");
}

TEST(RuleCompiler, WorkedExamplePatterns) {
  // Taken from the constant, so this test fixes where the language group stands in the pattern and
  // not how it is written. The acceptance test below checks what it accepts.
  const std::string lang(kLanguageGroup);
  struct Case {
    std::string_view rule;
    std::string_view defaultRule;
    std::string_view wantRule, wantPrefix;
    std::string wantPattern;
  };
  // The patterns are anchored at both ends, and the language group comes before the rule's leading
  // slash, so "/en" is optional in front of any rule. The default product rule written without its
  // slash must compile to the same result as a blank rule.
  const Case cases[] = {
      {"",
       kDefaultCategoryRule,
       "/{id}-{rewrite}",
       "/",
       "^" + lang + "/(?P<id>[0-9]+)-(?P<rewrite>[^/]+)$"},
      {"",
       kDefaultProductRule,
       kDefaultProductRule,
       "/",
       "^" + lang + "/(?:[^/]+/)+(?P<id>[0-9]+)(?:-[0-9]+)?-(?P<rewrite>[^/]+)(?:-[^/]*)?\\.html$"},
      {"{category:/}{id}{-:id_product_attribute}-{rewrite}{-:ean13}.html",
       kDefaultProductRule,
       kDefaultProductRule,
       "/",
       "^" + lang + "/(?:[^/]+/)+(?P<id>[0-9]+)(?:-[0-9]+)?-(?P<rewrite>[^/]+)(?:-[^/]*)?\\.html$"},
      {"product/{rewrite}",
       kDefaultProductRule,
       "/product/{rewrite}",
       "/product/",
       "^" + lang + "/product/(?P<rewrite>[^/]+)$"},
      {"/a}b", kDefaultProductRule, "/a}b", "/a}b", "^" + lang + "/a\\}b$"},
  };
  for (const Case& c : cases) {
    // The kind is the same for each case, even the one using the category default; the expected
    // pattern follows from the rule text and the default alone.
    auto compiled = compileRouteRule(c.rule, c.defaultRule, RouteKind::kProduct);
    ASSERT_TRUE(compiled) << c.rule << ": " << compiled.error().Message();
    EXPECT_EQ((*compiled)->Rule, c.wantRule);
    EXPECT_EQ((*compiled)->Prefix, c.wantPrefix);
    EXPECT_EQ((*compiled)->Pattern, c.wantPattern);
  }
}

// A blank rule stands for the category default here. In "/{id}{-:id_product_attribute}.html" the
// path "/1-.html" fails because the dash and the number form one optional unit, while "/12.html"
// passes with 12 as the whole ID. An empty token "{}" still demands at least one character, so
// "//1" is refused.
TEST(RuleCompiler, CompiledPatternAcceptance) {
  struct Case {
    std::string_view rule, path;
    bool want;
  };
  const Case cases[] = {
      // The language group: two letters, optionally "-" and two more, nothing else.
      {"", "/3-shoes", true},
      {"", "/en/3-shoes", true},
      {"", "/EN/3-shoes", true},
      {"", "/en-us/3-shoes", true},
      {"", "/english/3-shoes", false},
      {"", "/e/3-shoes", false},
      {"", "/en-usa/3-shoes", false},
      {"", "/3-shoes/", false},
      // Literal text is literal.
      {"/{id}.html", "/12.html", true},
      {"/{id}.html", "/12xhtml", false},
      {"/a+b/{id}", "/a+b/1", true},
      {"/a+b/{id}", "/aab/1", false},
      {"/produit-é/{id}", "/produit-é/1", true},
      {"/produit-é/{id}", "/produit-e/1", false},
      {"/商品/{id}", "/商品/1", true},
      // {category:/} needs at least one whole segment.
      {kDefaultProductRule, "/12-shirt.html", false},
      {kDefaultProductRule, "/men/12-shirt.html", true},
      {kDefaultProductRule, "/en/men/shirts/12-5-shirt-123.html", true},
      {kDefaultProductRule, "//12-shirt.html", false},
      // An affixed token comes and goes with its affixes.
      {"/{id}{-:id_product_attribute}.html", "/1.html", true},
      {"/{id}{-:id_product_attribute}.html", "/1-2.html", true},
      {"/{id}{-:id_product_attribute}.html", "/1-.html", false},
      {"/{id}{-:id_product_attribute}.html", "/12.html", true},
      // rewrite stays required whatever its affixes.
      {"/{id}{-:rewrite}", "/3", false},
      {"/{id}{-:rewrite}", "/3-x", true},
      // ean13 is optional even without colons.
      {"/{id}/{ean13}", "/3/", true},
      {"/{categories}{id}.html", "/1.html", true},
      {"/{categories}{id}.html", "/a/b/1.html", true},
      {"/{}/{id}", "/x/1", true},
      {"/{}/{id}", "//1", false},
  };
  for (const Case& c : cases) {
    auto compiled = compileRouteRule(c.rule, kDefaultCategoryRule, RouteKind::kCategory);
    ASSERT_TRUE(compiled) << c.rule;
    // FullMatch checks the pattern alone, without the fallback, which is why "/english/3-shoes" is
    // refused here although a category route accepts it.
    EXPECT_EQ(RE2::FullMatch(c.path, *(*compiled)->Regex), c.want)
        << "rule " << c.rule << " path " << c.path;
    // The literal test before the pattern never turns a match away.
    if (c.want) {
      EXPECT_TRUE(MayMatch(**compiled, c.path)) << "rule " << c.rule << " path " << c.path;
    }
  }
}

// MayMatch looks for the rule's literal pieces in order, with the last one at the end of the path
// if the rule ends in literal text. It can pass a path the pattern refuses: "/cart-page" contains
// the "/" and the "-" of the default rule but has no numeric ID. A true answer therefore still
// needs the pattern, while a false one is final.
TEST(RuleCompiler, LiteralTestTurnsAwayPathsWithoutTheRulesTexts) {
  struct Case {
    std::string_view rule, path;
    bool may;
  };
  const Case cases[] = {
      {"", "/healthz", false},  // no "-" between the ID and the slug
      {"", "/cart-page", true},
      {kDefaultProductRule, "/men/12-shirt.htm", false},
      {kDefaultProductRule, "/men/12-shirt.html.gz", false},  // the rule ends with ".html"
      {kDefaultProductRule, "/men/12shirt.html", false},
      {"/p/{id}-x/{rewrite}", "/x-p/1/a", false},  // "/p/" must come before "-x/"
      {"/p/{id}-x/{rewrite}", "/p/1-x/a", true},
      {"{id}", "/anything", true},  // "/" alone
  };
  for (const Case& c : cases) {
    auto compiled = compileRouteRule(c.rule, kDefaultCategoryRule, RouteKind::kCategory);
    ASSERT_TRUE(compiled) << c.rule;
    EXPECT_EQ(MayMatch(**compiled, c.path), c.may) << "rule " << c.rule << " path " << c.path;
  }
}

// The message quotes the normalised rule, so "  /p/{  " is reported as "/p/{", with quotes and
// stray bytes escaped. An unclosed brace and text that is not valid UTF-8 are reported with
// different wording.
TEST(RuleCompiler, Errors) {
  struct Case {
    std::string_view rule;
    std::string want;
  };
  const Case cases[] = {
      {"/{id", "invalid product route rule \"/{id\""},
      {"{id}-{rewrite", "invalid product route rule \"/{id}-{rewrite\""},
      {"  /p/{  ", "invalid product route rule \"/p/{\""},
      {"/\"q\"/{id", "invalid product route rule \"/\\\"q\\\"/{id\""},
      {"/\xff/{id}", "compile route rule \"/\\xff/{id}\": invalid UTF-8"},
      {"/{\xc3:id}", "compile route rule \"/{\\xc3:id}\": invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto product = CompileProductRoute(c.rule);
    // Fatal, because the next line reads the error, which exists only if compiling failed.
    ASSERT_FALSE(product) << c.rule;
    EXPECT_EQ(product.error().Message(), c.want);
    // Same text for the category rule; the caller's wrapping names which rule failed.
    auto category = CompileCategoryRoute(c.rule);
    ASSERT_FALSE(category) << c.rule;
    EXPECT_EQ(category.error().Message(), c.want);
  }
}

TEST(RuleCompiler, EngineErrorIsWrapped) {
  // The hex escape ends at the brace, which is no hex digit, so the rule holds one byte that
  // cannot occur in UTF-8, followed by a proper token.
  auto r = CompileProductRoute("/\xff{id}");
  ASSERT_FALSE(r);
  // The outer error keeps the engine's own as its inner error, and the message shows both joined
  // by a colon. The pointer must be checked before it is followed below.
  ASSERT_NE(r.error().Inner(), nullptr);
  EXPECT_EQ(r.error().Inner()->Message(), "invalid UTF-8");
}

// The result is either empty or starts with a slash and has none at its end. It can therefore be
// put straight before a path: "/en" and "/3-clothes" join to "/en/3-clothes", and an empty prefix
// leaves the path unchanged.
TEST(RuleText, NormalizeLanguagePrefix) {
  struct Case {
    std::string_view prefix, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"/", ""},
      {"///", ""},
      {"en", "/en"},
      {"/en", "/en"},
      {"/en/", "/en"},
      {" en-us/ ", "/en-us"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeLanguagePrefix(c.prefix), c.want) << "prefix " << c.prefix;
  }
}

// The path is split at slashes, and each segment is trimmed and compared as a whole, ignoring
// case, with content, brand, supplier and module. "/en/ content /1-x" is therefore excluded, while
// "/contents/1-x" and "/en/12-content.html" are not. Position does not matter, and a leading slash
// is not needed.
TEST(RuleText, ExcludedContentSegment) {
  struct Case {
    std::string_view path;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"/", false},
      {"//", false},
      {"/content/1-delivery", true},
      {"/en/content/1-delivery", true},
      {"/en/Content/5-x.html", true},
      {"/CONTENT", true},
      {"content", true},
      {"/en/ content /1-x", true},
      {"/en/brand/3-acme", true},
      {"/en/supplier/2-fabrikam", true},
      {"/en/module/ps_shoppingcart/ajax", true},
      {"/Module/x", true},
      {"/\u017fupplier/2-x", true},  // long s folds to s
      {"/contents/1-x", false},
      {"/en/contented-1.html", false},
      {"/en/12-content.html", false},
      {"/en/men/12-shirt.html", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasExcludedContentSegment(c.path), c.want) << "path " << c.path;
  }
}

}  // namespace
}  // namespace tessary::routes
