/*
 * Builds the demo shop as plain structs and turns it into SQL rows and URL paths. Build makes the
 * whole Catalog from fixed literals and arithmetic on ids, with no clock or random input. SQL then
 * creates a Batch and has AddRows walk the catalogue into it, while CategoryPath, ProductPath and
 * ImagePath derive addresses from the same ids and slugs, so links and stored rows agree. Ids tie
 * everything together: products name a leaf category, categories name their parent, and AddRows
 * treats the low ids as rows that the base shop already supplies.
 */
#include "demo/shop_data.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tessary::demo {

namespace {

using prestashop::Batch;

// One leaf category's range: product nouns and the qualities that vary them.
struct Range {
  // Must be the id of a category that Build has already added, because the leaf's name goes into
  // every product summary of the range.
  std::int64_t category;
  // Each noun is paired with each quality in turn, so four nouns and five qualities offer 20
  // names, of which Build keeps 19.
  std::vector<std::pair<std::string, std::string>> nouns;  // en, fr
  std::string material_en;
  std::string material_fr;
};

// Qualities that turn a noun into a name; French adjectives follow the noun.
const std::array<std::pair<std::string_view, std::string_view>, 5> kQualities = {{
    {"Classic", "classique"},
    {"Everyday", "du quotidien"},
    {"Heritage", "héritage"},
    {"Studio", "atelier"},
    {"Coastal", "côtière"},
}};

}  // namespace

// Works in one pass over the bytes, so the ampersand that begins an inserted reference is not
// escaped a second time. The five characters are ASCII, which means the bytes of multi-byte UTF-8
// letters pass through unchanged.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  // The input size is only a lower bound; the string still grows when a character is replaced by a
  // longer reference.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Walks the text byte by byte, folding listed accented letters and keeping ASCII letters and
// digits in lower case. "Home & Living" gives "home-living" and "Vêtements" gives "vetements".
// Text with nothing to keep gives an empty string.
std::string Slug(std::string_view text) {
  // The accented letters the catalogue's French names use, as UTF-8, with their plain forms.
  static constexpr std::array<std::pair<std::string_view, char>, 16> kFold = {{
      {"à", 'a'}, {"â", 'a'}, {"ç", 'c'}, {"é", 'e'}, {"è", 'e'}, {"ê", 'e'},
      {"ë", 'e'}, {"î", 'i'}, {"ï", 'i'}, {"ô", 'o'}, {"ù", 'u'}, {"û", 'u'},
      {"ü", 'u'}, {"É", 'e'}, {"œ", 'o'}, {"À", 'a'},
  }};
  std::string out;
  // Remembers that a separator is due without writing it. The dash is written only when another
  // kept character follows, which merges runs and leaves no dash at the end.
  bool dash = false;
  for (std::size_t i = 0; i < text.size();) {
    char plain = 0;
    // Bytes to consume in this step: the full length of a matched accented letter, otherwise one.
    // A multi-byte character outside the table is consumed one byte at a time, and all its bytes
    // merge into one separator.
    std::size_t width = 1;
    for (const auto& [accented, folded] : kFold) {
      if (text.substr(i).starts_with(accented)) {
        plain = folded;
        width = accented.size();
        break;
      }
    }
    // std::isalnum has undefined behaviour for negative values, hence the unsigned copy. The test
    // below 0x80 keeps the locale from accepting single bytes of a multi-byte character.
    const auto u = static_cast<unsigned char>(text[i]);
    if (plain == 0 && std::isalnum(u) != 0 && u < 0x80) {
      plain = text::ToLowerASCII(static_cast<char>(u));
    }
    if (plain != 0) {
      // The check for an empty result drops separators at the start. In "Home & Living" the space,
      // ampersand and space only set the flag, and the "L" then writes one dash before itself.
      if (dash && !out.empty()) {
        out += '-';
      }
      dash = false;
      out += plain;
    } else {
      dash = true;
    }
    i += width;
  }
  return out;
}

// Linear search that returns a pointer into the vector, or null when no category has the id.
// Adding to categories can reallocate the vector and leave such a pointer dangling.
const Category* Catalog::FindCategory(std::int64_t id) const {
  auto it = std::find_if(categories.begin(), categories.end(), [id](const Category& c) {
    return c.id == id;
  });
  return it == categories.end() ? nullptr : &*it;
}

// Same contract as FindCategory: null for an unknown id, and a pointer that holds only while the
// products vector is not changed.
const Product* Catalog::FindProduct(std::int64_t id) const {
  auto it = std::find_if(
      products.begin(), products.end(), [id](const Product& p) { return p.id == id; });
  return it == products.end() ? nullptr : &*it;
}

std::vector<const Category*> Catalog::Children(std::int64_t id) const {
  std::vector<const Category*> out;
  for (const auto& c : categories) {
    if (c.parent == id && c.id != id) {
      out.push_back(&c);
    }
  }
  // A stable sort keeps siblings with equal positions in catalogue order, so the result does not
  // vary between calls.
  std::stable_sort(out.begin(), out.end(), [](const Category* a, const Category* b) {
    return a->position < b->position;
  });
  return out;
}

// Tests every product by climbing from its leaf towards the root, and keeps catalogue order. The
// climb stops below depth 2, so Root and Home list nothing. Clothing (3) collects the leaves 5, 6,
// 8 and 9, which is 4 × 19 = 76 products.
std::vector<const Product*> Catalog::Listed(std::int64_t id) const {
  auto under = [this, id](std::int64_t leaf) {
    // This climb has the same start and stop as the one in AddRows that writes category_product.
    // Change both together, or the lists computed here will differ from the loaded rows.
    for (const Category* c = FindCategory(leaf); c != nullptr && c->depth >= 2;
         c = FindCategory(c->parent)) {
      if (c->id == id) {
        return true;
      }
    }
    return false;
  };
  std::vector<const Product*> out;
  for (const auto& p : products) {
    if (under(p.category)) {
      out.push_back(&p);
    }
  }
  return out;
}

// Fills the catalogue in dependency order: categories come before products, because each product
// range looks up its leaf, and each parent comes before its children, because depth is taken from
// the parent.
Catalog Build() {
  Catalog c;
  c.shop_name = "Maison Lumen";
  c.shop_email = "hello@maison-lumen.example";
  c.shop_phone = "+33 1 84 88 21 40";

  // AddRows takes id 1 to be the base shop's English and skips it, so English must keep that id.
  // Text::In compares with "fr" exactly, which fixes the spelling of the second code.
  c.languages = {
      {.id = 1, .iso = "en", .name = "English (English)", .code = "en-us"},
      {.id = 2, .iso = "fr", .name = "Français (French)", .code = "fr-fr"},
  };
  // The euro must keep id 1 for the same reason: AddRows leaves out its currency row and its
  // English label.
  c.currencies = {
      {.id = 1, .iso = "EUR", .name = {"Euro", "Euro"}, .symbol = "€"},
      {.id = 2, .iso = "GBP", .name = {"British Pound", "Livre sterling"}, .symbol = "£"},
      {.id = 3, .iso = "USD", .name = {"US Dollar", "Dollar des États-Unis"}, .symbol = "$"},
  };
  // The currency field holds ids from the list above. The first entry also becomes
  // PS_COUNTRY_DEFAULT.
  c.countries = {
      {.id = 8, .iso = "FR", .currency = 1, .name = {"France", "France"}},
      {.id = 17, .iso = "GB", .currency = 2, .name = {"United Kingdom", "Royaume-Uni"}},
      {.id = 21, .iso = "US", .currency = 3, .name = {"United States", "États-Unis"}},
  };

  // Adds one category and derives its depth, slugs and description. The blurb is wrapped in a
  // paragraph without escaping, so it must already be valid HTML; the Clothing blurb relies on
  // this for its strong element.
  auto category = [&c](std::int64_t id,
                       std::int64_t parent,
                       std::int64_t position,
                       Text name,
                       Text blurb) {
    // The pointer is used only before the push_back below, which may move the vector's elements. A
    // parent that has not been added yet would give depth 0.
    const Category* up = c.FindCategory(parent);
    Category cat{.id = id,
                 .parent = parent,
                 .depth = up == nullptr ? 0 : up->depth + 1,
                 .position = position,
                 .name = std::move(name)};
    // Reads the names from cat because the name parameter has been moved from by now.
    cat.slug = {Slug(cat.name.en), Slug(cat.name.fr)};
    // Only the English blurb decides, so a blurb needs both languages or neither. Root and Home
    // pass none and keep empty descriptions.
    if (!blurb.en.empty()) {
      cat.description = {"<p>" + blurb.en + "</p>", "<p>" + blurb.fr + "</p>"};
    }
    c.categories.push_back(std::move(cat));
  };
  // Parent 0 matches no category, so Root gets depth 0. From there Home is 1, Clothing 2, Men 3
  // and Shirts 4.
  category(1, 0, 0, {"Root", "Racine"}, {});
  category(2, 1, 0, {"Home", "Accueil"}, {});
  category(3, 2, 0, {"Clothing", "Vêtements"},
           {"Clothes cut to last, in <strong>natural fibres</strong>.",
            "Des vêtements faits pour durer, en <strong>fibres naturelles</strong>."});
  category(4, 3, 0, {"Men", "Homme"}, {"Shirts and knitwear for every season.",
                                       "Chemises et tricots pour toutes les saisons."});
  category(5, 4, 0, {"Shirts", "Chemises"}, {"Woven in Portugal from long-staple cotton.",
                                             "Tissées au Portugal en coton à fibres longues."});
  category(6, 4, 1, {"Knitwear", "Tricots"}, {"Wool and cashmere, knitted to order.",
                                              "Laine et cachemire, tricotés à la demande."});
  category(7, 3, 1, {"Women", "Femme"}, {"Dresses and coats with an easy line.",
                                         "Robes et manteaux à la ligne souple."});
  category(8, 7, 0, {"Dresses", "Robes"}, {"Linen and silk dresses for long summers.",
                                           "Robes en lin et en soie pour les longs étés."});
  category(9, 7, 1, {"Coats", "Manteaux"}, {"Warm coats in boiled wool.",
                                            "Manteaux chauds en laine bouillie."});
  category(10, 2, 1, {"Home & Living", "Maison & déco"},
           {"Objects for the table and the house.", "Des objets pour la table et la maison."});
  category(11, 10, 0, {"Kitchen", "Cuisine"}, {"Tools a cook keeps for life.",
                                               "Des outils qu'on garde toute une vie."});
  category(12, 11, 0, {"Tableware", "Arts de la table"},
           {"Stoneware thrown by hand in small batches.",
            "Grès tourné à la main en petites séries."});
  category(13, 10, 1, {"Textiles", "Linge de maison"}, {"Throws, cushions and table linen.",
                                                        "Plaids, coussins et linge de table."});
  category(14, 2, 2, {"Stationery", "Papeterie"}, {"Paper goods for slow writing.",
                                                   "Du papier pour écrire lentement."});
  category(15, 14, 0, {"Notebooks", "Carnets"}, {"Stitched notebooks with fountain-pen paper.",
                                                 "Carnets cousus au papier pour plume."});
  category(16, 14, 1, {"Art prints", "Affiches d'art"},
           {"Giclée prints signed by the artist.", "Tirages d'art signés par l'artiste."});

  // The order of ranges fixes the product ids: category 5 gets 1 to 19, category 6 gets 20 to 38,
  // and so on up to 152. Inserting or reordering a range shifts later ids, and with them prices,
  // covers and the cart's products. Materials go into the HTML descriptions unescaped, so they
  // must contain no markup characters.
  const std::vector<Range> ranges = {
      {5, {{"Oxford shirt", "Chemise oxford"}, {"Linen shirt", "Chemise en lin"},
           {"Flannel shirt", "Chemise en flanelle"}, {"Chambray shirt", "Chemise chambray"}},
       "long-staple cotton", "coton à fibres longues"},
      {6, {{"Crew-neck sweater", "Pull col rond"}, {"Cardigan", "Cardigan"},
           {"Fisherman sweater", "Pull marin"}, {"Cashmere scarf", "Écharpe en cachemire"}},
       "merino wool", "laine mérinos"},
      {8, {{"Wrap dress", "Robe portefeuille"}, {"Shirt dress", "Robe chemise"},
           {"Slip dress", "Robe nuisette"}, {"Midi dress", "Robe midi"}},
       "washed linen", "lin lavé"},
      {9, {{"Car coat", "Caban"}, {"Wool overcoat", "Pardessus en laine"},
           {"Quilted jacket", "Veste matelassée"}, {"Trench coat", "Trench"}},
       "boiled wool", "laine bouillie"},
      {12, {{"Stoneware plate", "Assiette en grès"}, {"Serving bowl", "Saladier"},
            {"Espresso cup", "Tasse à espresso"}, {"Water carafe", "Carafe à eau"}},
       "glazed stoneware", "grès émaillé"},
      {13, {{"Linen tablecloth", "Nappe en lin"}, {"Wool throw", "Plaid en laine"},
            {"Cushion cover", "Housse de coussin"}, {"Tea towel", "Torchon"}},
       "stonewashed linen", "lin délavé"},
      {15, {{"Dot-grid notebook", "Carnet pointillé"}, {"Sketchbook", "Carnet de croquis"},
            {"Pocket journal", "Carnet de poche"}, {"Weekly planner", "Agenda semainier"}},
       "acid-free paper", "papier sans acide"},
      {16, {{"Botanical print", "Affiche botanique"}, {"Harbour print", "Affiche du port"},
            {"Mountain print", "Affiche de montagne"}, {"Abstract print", "Affiche abstraite"}},
       "cotton rag paper", "papier chiffon de coton"},
  };

  // Runs on across all ranges, so ids are unique in the whole shop and have no gaps.
  std::int64_t id = 1;
  for (const Range& range : ranges) {
    // Stays valid through the loops below, which add to products and leave categories alone.
    const Category* leaf = c.FindCategory(range.category);
    // 19 products per leaf category: 152 in all.
    constexpr int kPerCategory = 19;
    int made = 0;
    for (const auto& [quality_en, quality_fr] : kQualities) {
      for (const auto& [noun_en, noun_fr] : range.nouns) {
        // Leaves only the noun loop. With 5 × 4 = 20 combinations the limit is met at the last
        // one, so only the fifth quality with the fourth noun is dropped; there is no "Coastal
        // Chambray shirt".
        if (made == kPerCategory) {
          break;
        }
        ++made;
        Product p;
        p.id = id;
        p.category = range.category;
        // English puts the quality first and French puts it last: product 1 is "Classic Oxford
        // shirt" and "Chemise oxford classique".
        p.name = {fmt::format("{} {}", quality_en, noun_en),
                  fmt::format("{} {}", noun_fr, quality_fr)};
        p.slug = {Slug(p.name.en), Slug(p.name.fr)};
        p.summary = {
            fmt::format("{} in {}, from our {} range.", p.name.en, range.material_en,
                        leaf->name.en),
            fmt::format("{} en {}, de notre gamme {}.", p.name.fr, range.material_fr,
                        leaf->name.fr)};
        // Names are escaped here but not in the summary, because this field holds HTML while the
        // summary is plain text.
        p.description = {
            fmt::format("<p>The <strong>{}</strong> is made in {} by a family workshop we "
                        "have worked with for years.</p><ul><li>Material: {}</li>"
                        "<li>Made in Europe</li><li>Free returns within 30 days</li></ul>",
                        EscapeHTML(p.name.en), range.material_en, range.material_en),
            fmt::format("<p><strong>{}</strong>, fabriqué(e) en {} par un atelier familial "
                        "avec lequel nous travaillons depuis des années.</p><ul>"
                        "<li>Matière : {}</li><li>Fabriqué en Europe</li>"
                        "<li>Retours gratuits sous 30 jours</li></ul>",
                        EscapeHTML(p.name.fr), range.material_fr, range.material_fr)};
        // The remainder lies between 0 and 159, so prices run from 12.90 to 171.90. Id 1 gives 37
        // and 49.90; id 5 gives 185 % 160 = 25 and 37.90. As 37 and 160 share no factor, ids 1 to
        // 152 all get different prices.
        p.price = 12.0 + static_cast<double>((id * 37) % 160) + 0.9;
        // Gives covers 1001 to 1152, one per product, in a range that does not overlap the product
        // ids.
        p.cover = 1000 + id;
        c.products.push_back(std::move(p));
        ++id;
      }
    }
  }

  c.customer_id = 1;
  c.customer_first = "Camille";
  c.customer_last = "Martin";
  c.customer_email = "camille.martin@example.com";
  c.cart_id = 1;
  // Both ids must exist in the generated products. Product 3 is the Classic Flannel shirt, and 42
  // is the fourth of category 8, which starts at 39: the Classic Midi dress.
  c.cart = {{.product = 3, .quantity = 1}, {.product = 42, .quantity = 2}};
  return c;
}

// Adds the base shop first and then only what it lacks, so the tests on ids 1 and 2 below must
// match what AddBaseShop supplies. The shape is checked before anything is added, so a batch of
// another shape is left untouched when this throws.
void AddRows(const Catalog& c, Batch& b) {
  if (b.shape() != prestashop::Shape::k821) {
    throw std::invalid_argument("the demo shop has PrestaShop 8 tables");
  }
  // Shop 1, English, the euro, Root and Home and the keys naming them.
  prestashop::AddBaseShop(b);
  // Shop 1 already exists as a base row, so its name is changed by an update instead of a second
  // insert. fmt fills only the braces, so the %s reaches Raw as written.
  b.Raw(fmt::format("UPDATE %sshop SET name = {} WHERE id_shop = 1",
                    prestashop::Quote(c.shop_name)));
  // The shop's address; its physical URI scopes PrestaShop's cookie.
  b.Add(prestashop::ShopURL{.domain = "127.0.0.1", .physical_uri = "/"});
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PS_SHOP_NAME", c.shop_name},
           {"PS_SHOP_EMAIL", c.shop_email},
           {"PS_SHOP_PHONE", c.shop_phone},
           {"PS_COUNTRY_DEFAULT", std::to_string(c.countries.front().id)},
           {"PS_REWRITING_SETTINGS", "1"},
       }) {
    b.Add(prestashop::Configuration{.name = name, .value = value});
  }

  for (const Language& l : c.languages) {
    if (l.id != 1) {  // the base shop has English
      b.Add(prestashop::Lang{.id = l.id, .name = l.name, .iso_code = l.iso,
                             .language_code = l.code});
    }
  }
  for (const Currency& cur : c.currencies) {
    if (cur.id != 1) {
      b.Add(prestashop::Currency{.id = cur.id, .name = cur.name.en, .iso_code = cur.iso});
    }
    for (const Language& l : c.languages) {
      // Skips just the euro's English label. Three currencies in two languages make six labels, so
      // five are added, the euro's French one among them.
      if (cur.id != 1 || l.id != 1) {
        b.Add(prestashop::CurrencyLang{.id_currency = cur.id, .id_lang = l.id,
                                       .name = cur.name.In(l.iso), .symbol = cur.symbol});
      }
    }
  }
  for (const Country& country : c.countries) {
    b.Add(prestashop::Country{.id = country.id, .iso_code = country.iso,
                              .id_currency = country.currency});
    for (const Language& l : c.languages) {
      b.Add(prestashop::CountryLang{.id_country = country.id, .id_lang = l.id,
                                    .name = country.name.In(l.iso)});
    }
  }

  for (const Category& cat : c.categories) {
    // Root and Home come with the base shop in English.
    const bool base = cat.id <= 2;
    // The base shop has the rows of Root and Home but not their French names, so only these two
    // inserts are skipped and the language loop still runs.
    if (!base) {
      b.Add(prestashop::Category{.id = cat.id, .id_parent = cat.parent,
                                 .level_depth = cat.depth, .position = cat.position});
      b.Add(prestashop::CategoryShop{.id_category = cat.id, .position = cat.position});
    }
    for (const Language& l : c.languages) {
      if (base && l.id == 1) {
        continue;
      }
      // Stays unset for a category without a blurb, which keeps "no description" distinct from an
      // empty text.
      std::optional<std::string> description;
      if (!cat.description.In(l.iso).empty()) {
        description = cat.description.In(l.iso);
      }
      b.Add(prestashop::CategoryLang{.id_category = cat.id, .id_lang = l.id,
                                     .name = cat.name.In(l.iso), .link_rewrite = cat.slug.In(l.iso),
                                     .description = description});
    }
  }

  // A category seen for the first time starts at 0, because operator[] creates a missing entry
  // with value zero.
  std::map<std::int64_t, std::int64_t> positions;  // next position in each category
  for (const Product& p : c.products) {
    // Price and default category are written both here and in the shop row that follows; the two
    // rows must carry the same values.
    b.Add(prestashop::Product{.id = p.id, .id_category_default = p.category, .price = p.price});
    b.Add(prestashop::ProductShop{.id_product = p.id, .price = p.price,
                                  .id_category_default = p.category});
    for (const Language& l : c.languages) {
      b.Add(prestashop::ProductLang{.id_product = p.id, .id_lang = l.id, .name = p.name.In(l.iso),
                                    .link_rewrite = p.slug.In(l.iso),
                                    .description = p.description.In(l.iso),
                                    .description_short = p.summary.In(l.iso)});
    }
    // Listed in its own category and every one above it up to the menu's top level, as a shop
    // owner files products so that the top categories' pages are not empty.
    for (const Category* cat = c.FindCategory(p.category); cat != nullptr && cat->depth >= 2;
         cat = c.FindCategory(cat->parent)) {
      // Each level of the climb has its own counter. Product 1 is at position 0 in categories 5, 4
      // and 3. Product 20, the first in Knitwear, is at 0 in category 6 but at 19 in 4 and 3,
      // after the 19 shirts.
      auto& pos = positions[cat->id];
      b.Add(prestashop::CategoryProduct{.id_category = cat->id, .id_product = p.id,
                                        .position = pos++});
    }
    // Each product has this single picture, so it takes the first position and is marked as the
    // cover.
    b.Add(prestashop::Image{.id = p.cover, .id_product = p.id, .position = 1, .cover = 1});
  }

  b.Add(prestashop::Customer{.id = c.customer_id, .firstname = c.customer_first,
                             .lastname = c.customer_last, .email = c.customer_email});
  for (const CartLine& line : c.cart) {
    b.Add(prestashop::CartProduct{.id_cart = c.cart_id, .id_product = line.product,
                                  .quantity = line.quantity});
  }
}

// The schema comes first in the text because the rows need their tables. Both halves must get the
// same shape and prefix, or the inserts would name tables that the schema did not create.
std::string SQL(const Catalog& catalog, std::string_view prefix) {
  Batch batch(prestashop::Shape::k821, std::string(prefix));
  AddRows(catalog, batch);
  return prestashop::SchemaSQL(prestashop::Shape::k821, prefix) + batch.SQL();
}

// The catalogue is not needed here; the parameter matches ProductPath. Category 3 gives
// "/en/3-clothing" and "/fr/3-vetements". A code other than "fr" appears in the path as given but
// takes the English slug.
std::string CategoryPath(const Catalog&, const Category& category, std::string_view iso) {
  return fmt::format("/{}/{}-{}", iso, category.id, category.slug.In(iso));
}

// Uses the slug of the product's leaf category as the folder, so product 1 gives
// "/en/shirts/1-classic-oxford-shirt.html". If the category is not in the catalogue, the folder is
// empty.
std::string ProductPath(const Catalog& catalog, const Product& product, std::string_view iso) {
  const Category* cat = catalog.FindCategory(product.category);
  return fmt::format("/{}/{}/{}-{}.html", iso, cat == nullptr ? "" : cat->slug.In(iso),
                     product.id, product.slug.In(iso));
}

std::string ImagePath(std::int64_t image_id, std::string_view type) {
  const std::string digits = std::to_string(image_id);
  std::string out = "/img/p/";
  for (char d : digits) {
    out += d;
    out += '/';
  }
  return out + digits + "-" + std::string(type) + ".jpg";
}

}  // namespace tessary::demo
