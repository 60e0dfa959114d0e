// The product and category bodies, read back by parsing the page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/dom.hpp"
#include "render/pages.hpp"

namespace tessary::templates {
namespace {

using testdom::Node;
using testdom::Parse;

// A template, so product and category data go through the same path. The error message is
// evaluated only when the check fails, so error() is not called on a successful result.
template <typename Data>
std::string bodyOf(const Data& data, const render::Site& site = rendertest::TestSite()) {
  const auto engine = render::New(assets::Manifest{}, site);
  const auto r = rendertest::Render(engine, data);
  EXPECT_TRUE(r.result) << r.result.error().Message();
  return r.body;
}

// Limits lookups to the page's own content. The layout around it has links and a nav of its own,
// which would upset the counts and the lookups that expect a single element. The reference is
// valid only while the parsed document lives.
const Node& mainOf(const Node& doc) {
  return doc.OneTag("main");
}

// Collects nested paragraphs as well, in document order, so markup inserted from a description can
// add entries.
std::vector<std::string> paragraphs(const Node& n) {
  std::vector<std::string> out;
  for (const auto* p : n.ByTag("p"))
    out.push_back(p->Text());
  return out;
}

TEST(ProductBody, VisitorAndCartLines) {
  // The page data holds plain pointers to these profiles and summaries, so they are declared
  // outside the loop and outlive every render.
  const customer::Profile ada{7, "Ada", "Lovelace", "ada@example.com"};
  const customer::Profile noFirst{8, "", "Hopper", ""};
  const cart::Summary two{3, 2};
  const cart::Summary empty{4, 0};
  struct Case {
    std::string name;
    const customer::Profile* customer;
    const cart::Summary* cart;
    std::vector<std::string> lines;
  };
  // A null customer means a guest, and a null cart leaves out the cart line. A cart that exists
  // but is empty still shows "Cart items: 0". The name is first name, blank, last name without
  // trimming, which gives " Hopper" when the first name is empty.
  const Case cases[] = {
      {"guest without cart", nullptr, nullptr, {"Guest session"}},
      {"guest with cart", nullptr, &two, {"Guest session", "Cart items: 2"}},
      {"customer, empty cart", &ada, &empty, {"Ada Lovelace", "Cart items: 0"}},
      {"empty first name keeps the blank", &noFirst, nullptr, {" Hopper"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = rendertest::Product();
    data.Customer = c.customer;
    data.CartSummary = c.cart;
    const auto doc = Parse(bodyOf(data));
    const auto& header = mainOf(*doc).OneTag("header");
    // Compares the full list, so an additional line in the header fails the test too.
    EXPECT_EQ(paragraphs(header), c.lines);
    const auto& home = header.OneTag("a");
    EXPECT_EQ(home.Text(), "Tessary");
    EXPECT_EQ(home.Attr("href"), "https://shop.example");
  }
}

TEST(ProductBody, CategoryLinkOnlyWithURLAndName) {
  struct Case {
    std::string url, name;
    bool link;
  };
  // All four combinations of the two values; either one missing is enough to drop the link, so
  // there is never a link without text or without a target.
  const Case cases[] = {
      {"/en/3-shirts", "Shirts", true},
      {"", "Shirts", false},
      {"/en/3-shirts", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto data = rendertest::Product();
    data.CategoryURL = c.url;
    data.Product.CategoryName = c.name;
    const auto doc = Parse(bodyOf(data));
    // Only the first card of the section is searched, because the add-to-cart form has a login
    // link that would otherwise be counted.
    const auto& card = *mainOf(*doc).OneTag("section").Elements().at(0);
    const auto links = card.ByTag("a");
    ASSERT_EQ(links.size(), c.link ? 1u : 0u) << c.url << "|" << c.name;
    if (c.link) {
      EXPECT_EQ(links[0]->Attr("href"), c.url);
      EXPECT_EQ(links[0]->Text(), c.name);
    }
  }
}

TEST(ProductBody, TextsEscapedDescriptionRawPriceFormatted) {
  struct Case {
    double price;
    std::string shown;
  };
  // Prices are shown with two decimals, a dot and no thousands separator: 1234.5 becomes
  // "1234.50", and zero is printed like any other price.
  const Case cases[] = {{19.9, "19.90"}, {0, "0.00"}, {1234.5, "1234.50"}};
  for (const auto& c : cases) {
    auto data = rendertest::Product();
    data.Product.Name = "<b>Bold</b> shirt";
    data.Product.ShortDescription = "<p>Short <i>text</i></p>";
    data.Product.Description = "<p>Long <strong>story</strong></p><ul><li>one</li></ul>";
    data.Product.Price = c.price;
    const std::string body = bodyOf(data);
    const auto doc = Parse(body);
    const auto& card = *mainOf(*doc).OneTag("section").Elements().at(0);
    EXPECT_EQ(card.Elements().at(0)->Text(), "Product");
    EXPECT_EQ(card.OneTag("h1").Text(), data.Product.Name);
    // The heading must have no child elements: had the name been written raw, its <b> would have
    // been parsed as one.
    EXPECT_TRUE(card.OneTag("h1").Elements().empty());
    // The short description is text; the description is markup.
    const auto& prose = card.OneClass("prose");
    EXPECT_TRUE(prose.HasClass("prose-invert"));
    // Finding a real strong element, and a list item below, shows that the description was written
    // unescaped.
    EXPECT_EQ(prose.OneTag("strong").Text(), "story");
    EXPECT_EQ(prose.ByTag("li").size(), 1u);
    // Looks in the raw body for the escaped form; the check after it confirms that no <i> element
    // came out of the short description.
    EXPECT_NE(body.find("&lt;p&gt;Short &lt;i&gt;text&lt;/i&gt;&lt;/p&gt;"), std::string::npos);
    EXPECT_TRUE(card.ByTag("i").empty());
    const auto& aside = mainOf(*doc).OneTag("aside");
    const auto texts = paragraphs(aside);
    // A minimum rather than an exact count, since only the first three paragraphs are read here.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Price");
    EXPECT_EQ(texts[1], c.shown);
    EXPECT_EQ(texts[2], "Live data loaded from PrestaShop storage, rendered by Tessary.");
  }
  // An empty description still has its (empty) prose block.
  auto data = rendertest::Product();
  data.Product.Description.clear();
  const auto doc = Parse(bodyOf(data));
  // OneClass still has to find the block; what must be empty is its list of children.
  EXPECT_TRUE(mainOf(*doc).OneClass("prose").children.empty());
}

TEST(ProductBody, AddToCartFormAddsToPrestaShopsCart) {
  struct Case {
    std::string name, base, token, action, login, home;
  };
  // The three links are built from the base URL. Without a base they become relative paths, and
  // the home link is empty. In the last case the trailing slashes would turn an appended "/cart"
  // into a script comment, leaving the script runnable, so the inert URL has to replace all three.
  const Case cases[] = {
      {"base URL with token", "https://shop.example", "0123abcd", "https://shop.example/cart",
       "https://shop.example/login", "https://shop.example"},
      {"no base URL, no token", "", "", "/cart", "/login", ""},
      {"unsafe base URL", "javascript:alert(1)//", "", std::string(render::kInertURL),
       std::string(render::kInertURL), std::string(render::kInertURL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = rendertest::Product();
    data.ShopBaseURL = c.base;
    data.StaticToken = c.token;
    const auto doc = Parse(bodyOf(data));
    const auto& form = mainOf(*doc).OneTag("form");
    EXPECT_EQ(form.Attr("method"), "post");
    EXPECT_EQ(form.Attr("action"), c.action);
    // Pairs in document order, so the comparison checks the order of the fields along with their
    // names and values.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto* input : form.ByTag("input")) {
      EXPECT_EQ(input->Attr("type"), "hidden");
      fields.emplace_back(input->Attr("name"), input->Attr("value"));
    }
    std::vector<std::pair<std::string, std::string>> want;
    // Without a token the field is absent, not sent with an empty value; when present it comes
    // first.
    if (!c.token.empty())
      want.emplace_back("token", c.token);
    // The product id comes from the fixture's product; the other three values are the same for
    // each case.
    want.insert(want.end(),
                {{"id_product", "12"}, {"id_customization", "0"}, {"add", "1"}, {"qty", "1"}});
    EXPECT_EQ(fields, want);
    const auto& button = form.OneTag("button");
    EXPECT_EQ(button.Attr("type"), "submit");
    EXPECT_EQ(button.Text(), "Add to cart in PrestaShop");
    const auto& login = form.OneTag("a");
    EXPECT_EQ(login.Attr("href"), c.login);
    EXPECT_EQ(login.Text(), "Account and login remain on PrestaShop");
    // The home link in the header uses the same base URL, so it has to be replaced in the unsafe
    // case as well.
    EXPECT_EQ(mainOf(*doc).OneTag("header").OneTag("a").Attr("href"), c.home);
  }
}

TEST(ProductBody, CoverImage) {
  struct Case {
    std::optional<std::int64_t> cover;
    std::string type, src;
  };
  // The path splits the image id into digits and appends the image type. The type with quotes
  // checks that the attribute is escaped, since a bare quote would end the src early. A missing
  // cover and an id of 0 both mean no image.
  const Case cases[] = {
      {123, "large_default", "/img/p/1/2/3/123-large_default.jpg"},
      {5, "medium_\"x\"", "/img/p/5/5-medium_\"x\".jpg"},
      {std::nullopt, "large_default", ""},
      {0, "large_default", ""},
  };
  for (const auto& c : cases) {
    auto data = rendertest::Product();
    data.Product.CoverImageID = c.cover;
    data.Product.Name = "Shirt \"A\"";
    render::Site site = rendertest::TestSite();
    site.ProductImageType = c.type;
    const auto doc = Parse(bodyOf(data, site));
    const auto images = mainOf(*doc).ByTag("img");
    // An empty `src` in the table stands for "no img element at all", not for an img with an empty
    // source.
    ASSERT_EQ(images.size(), c.src.empty() ? 0u : 1u) << c.src;
    if (c.src.empty())
      continue;
    EXPECT_EQ(images[0]->Attr("src"), c.src);
    EXPECT_EQ(images[0]->Attr("alt"), "Shirt \"A\"");
    EXPECT_EQ(images[0]->Attr("width"), "800");
    EXPECT_EQ(images[0]->Attr("height"), "800");
    // The main image has no loading attribute, so browsers fetch it at once, unlike the covers on
    // the category cards, which are lazy.
    EXPECT_FALSE(images[0]->Has("loading"));
  }
}

TEST(CategoryBody, HeaderCardsAndPager) {
  const customer::Profile ada{7, "Ada", "Lovelace", "ada@example.com"};
  const cart::Summary cart{3, 5};
  struct Case {
    std::string name;
    int cards;
    const customer::Profile* customer;
    std::string description, prev, next;
  };
  // The pager depends only on the two URLs, not on the number of cards. The first two rows have
  // neither URL and so expect no pager.
  const Case cases[] = {
      {"guest, cards, description", 3, nullptr, "<p>All <em>clothes</em></p>", "", ""},
      {"customer, no cards, no description", 0, &ada, "", "", ""},
      {"pager both ways", 2, nullptr, "", "/en/3-c?page=1", "/en/3-c?page=3"},
      {"pager forward only", 1, nullptr, "", "", "/en/3-c?page=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = rendertest::Category(c.cards);
    data.Category.Name = "Clothes & <more>";
    data.Category.Description = c.description;
    data.Customer = c.customer;
    data.CartSummary = &cart;  // never shown on this page
    data.PrevPageURL = c.prev;
    data.NextPageURL = c.next;
    const std::string body = bodyOf(data);
    const auto doc = Parse(body);
    EXPECT_EQ(doc->OneTag("title").Text(), "Clothes & <more>");
    const auto& header = mainOf(*doc).OneTag("header");
    EXPECT_EQ(header.OneTag("h1").Text(), "Clothes & <more>");
    const auto lines = paragraphs(header);
    // The header can hold more than the three fixed lines: in the first case the description
    // brings its own <p>, which is collected as well.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Category");
    EXPECT_EQ(lines[1], "Products loaded: " + std::to_string(c.cards));
    EXPECT_EQ(lines[2], c.customer ? "Ada Lovelace" : "Guest session");
    // Searches the raw page, so the cart text may not turn up in the layout either, although the
    // data carries a cart of five items.
    EXPECT_EQ(body.find("Cart items"), std::string::npos);
    const auto prose = header.ByClass("prose");
    ASSERT_EQ(prose.size(), c.description.empty() ? 0u : 1u);
    if (!prose.empty()) {
      EXPECT_EQ(prose[0]->OneTag("em").Text(), "clothes");
    }
    const auto& grid = mainOf(*doc).OneTag("section");
    // Counts direct children, so each card must be exactly one element of the grid; with no
    // products the section is still there, but empty.
    EXPECT_EQ(grid.Elements().size(), static_cast<std::size_t>(c.cards));
    const auto pager = mainOf(*doc).ByTag("nav");
    ASSERT_EQ(pager.size(), (c.prev.empty() && c.next.empty()) ? 0u : 1u);
    if (pager.empty())
      continue;
    // Finds the links by their rel value instead of their position, so the test does not depend on
    // where the pager places them.
    const auto prev = pager[0]->FindAll([](const Node& n) { return n.Attr("rel") == "prev"; });
    const auto next = pager[0]->FindAll([](const Node& n) { return n.Attr("rel") == "next"; });
    ASSERT_EQ(prev.size(), c.prev.empty() ? 0u : 1u);
    // The rows that get this far all have a next URL, so the count is fixed at one. A row with
    // only a previous page would need its own expectation here.
    ASSERT_EQ(next.size(), 1u);
    if (!prev.empty()) {
      EXPECT_EQ(prev[0]->Attr("href"), c.prev);
      EXPECT_EQ(prev[0]->Text(), "Previous page");
    }
    EXPECT_EQ(next[0]->Attr("href"), c.next);
    EXPECT_EQ(next[0]->Text(), "Next page");
  }
}

TEST(CategoryBody, ProductCards) {
  auto data = rendertest::Category(3);
  // Each product carries different edge cases: markup in the description for the first, no cover
  // and a zero price for the second, a script URL and a quoted name for the third.
  data.Category.Products[0].Description = "<p>Soft & <b>warm</b></p>";
  data.Category.Products[0].Price = 19.9;
  data.Category.Products[1].CoverImageID.reset();
  data.Category.Products[1].Price = 0;
  data.Category.Products[2].URL = "javascript:alert(1)";
  data.Category.Products[2].Price = 1234.5;
  data.Category.Products[2].Name = "Mug \"XL\"";
  render::Site site = rendertest::TestSite();
  // Cards take their image type from CardImageType, whereas the product page uses
  // ProductImageType.
  site.CardImageType = "home_default";
  const std::string body = bodyOf(data, site);
  const auto doc = Parse(body);
  const auto cards = mainOf(*doc).OneTag("section").Elements();
  ASSERT_EQ(cards.size(), 3u);
  const std::vector<std::string> prices = {"19.90", "0.00", "1234.50"};
  // The third link stays in place with the inert target, so the card keeps its layout.
  const std::vector<std::string> hrefs = {"/en/1-product", "/en/2-product",
                                          std::string(render::kInertURL)};
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const Node& card = *cards[i];
    EXPECT_EQ(card.tag, "article");
    EXPECT_TRUE(card.HasClass("group"));
    EXPECT_EQ(card.OneTag("h2").Text(), data.Category.Products[i].Name);
    const auto lines = paragraphs(card);
    // Exactly three paragraphs also guards the escaping: if the first product's description were
    // parsed as markup, its <p> would add one.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Product");
    // The parsed text equals the raw string, tags included, which holds only when the description
    // was escaped.
    EXPECT_EQ(lines[1], data.Category.Products[i].Description);
    EXPECT_EQ(lines[2], prices[i]);
    const auto& link = card.OneTag("a");
    EXPECT_EQ(link.Text(), "View Product");
    EXPECT_EQ(link.Attr("href"), hrefs[i]);
  }
  // Card descriptions are text.
  EXPECT_TRUE(cards[0]->ByTag("b").empty());
  // Covers: lazy, the card image type, none without a cover.
  const auto first = cards[0]->ByTag("img");
  ASSERT_EQ(first.size(), 1u);
  // The fixture's first cover has id 101, hence the directories 1/0/1 before the file name.
  EXPECT_EQ(first[0]->Attr("src"), "/img/p/1/0/1/101-home_default.jpg");
  EXPECT_EQ(first[0]->Attr("alt"), "Product 1");
  EXPECT_EQ(first[0]->Attr("loading"), "lazy");
  EXPECT_EQ(first[0]->Attr("width"), "250");
  EXPECT_EQ(first[0]->Attr("height"), "250");
  EXPECT_TRUE(cards[1]->ByTag("img").empty());
  // The quotes come back intact from the parsed attribute, so they did not end the alt text early.
  EXPECT_EQ(cards[2]->OneTag("img").Attr("alt"), "Mug \"XL\"");
}

}  // namespace
}  // namespace tessary::templates
