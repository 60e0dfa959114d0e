/*
 * Generates the SQL that gives a test database a PrestaShop schema in one of three generations and
 * fills it with rows. SchemaSQL writes the CREATE TABLE statements with "%s" in front of table
 * names and replaces it with the prefix at the end. Batch collects INSERT statements as text, and
 * nothing reaches the database until Apply sends them. CreateShop joins the two, schema first,
 * because the inserts need the tables. The shape and prefix given to a Batch must be those the
 * schema was created with, as column lists depend on the shape.
 */
#include "prestashop/fixture.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace tessary::prestashop {

namespace {

// Completes a statement, so the text before it must end with the closing parenthesis of the column
// list.
constexpr std::string_view kTable =
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;\n";
// Carries its own SQL quotes and goes into value lists as it is. Passing it through text() would
// quote it a second time. The fixed time keeps rows identical between runs.
constexpr std::string_view kNow = "'2024-01-01 00:00:00'";

std::string boolean(bool b) {
  return b ? "1" : "0";
}

// An absent number becomes the bare keyword NULL, while 0 stays "0". The difference matters for
// columns such as cover, where NULL and 0 behave differently in a unique key.
std::string optNumber(const std::optional<std::int64_t>& n) {
  return n ? std::to_string(*n) : std::string("NULL");
}

// Fixed notation with six decimals fits the decimal(20, 6) price columns and never yields an
// exponent: 12.5 becomes 12.500000.
std::string decimal(double d) {
  return fmt::format("{:.6f}", d);
}

// For columns that must not be NULL: the argument is never an empty optional, so the result is a
// quoted literal, and an empty string becomes ''.
std::string text(std::string_view s) {
  return Quote(std::string(s));
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator is not handled. The
// final return serves values outside the enumeration.
std::string_view ShapeName(Shape shape) {
  switch (shape) {
    case Shape::k16:
      return "1.6";
    case Shape::k1730:
      return "1.7.3.0";
    case Shape::k821:
      return "8.2.1";
  }
  return "unknown";
}

// Replaces every "%s" in one pass, also inside SQL string literals, and has no escape for it. With
// the prefix "ps_", "%sshop" becomes "ps_shop". Inserted prefixes are not scanned again, and other
// percent signs are copied unchanged.
std::string WithPrefix(std::string_view sql, std::string_view prefix) {
  std::string out;
  out.reserve(sql.size() + 64);
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // The bounds test comes before sql[i + 1] is read, so a lone "%" at the very end is copied as
    // an ordinary character.
    if (sql[i] == '%' && i + 1 < sql.size() && sql[i + 1] == 's') {
      out += prefix;
      // Skips the "s" as well; the loop's own increment only moves past one of the two characters.
      ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

// Turns a value into an SQL literal. No value gives NULL without quotes, and an empty string gives
// '', so the two stay distinct in the database.
std::string Quote(const std::optional<std::string>& value) {
  if (!value) {
    return "NULL";
  }
  std::string out = "'";
  for (char c : *value) {
    // Doubles the two characters that are special inside the literal: O'Neil becomes 'O''Neil' and
    // a\b becomes 'a\\b'. Doubling the backslash relies on MySQL's default mode, in which it is an
    // escape character.
    if (c == '\'' || c == '\\') {
      out += c;
    }
    out += c;
  }
  out += '\'';
  return out;
}

// Builds the whole schema as one string of statements. Differences between generations are handled
// by adding columns in place, so the common columns are written once. No table declares a foreign
// key, so neither the order of the tables nor the order of later inserts is constrained by the
// database.
std::string SchemaSQL(Shape shape, std::string_view prefix) {
  const bool v8 = shape == Shape::k821;
  std::string s;
  // Appends the last or only piece of a statement together with the engine clause. Tables with
  // columns that depend on the shape start with plain appends to s and pass only their closing
  // piece through here; using it earlier would end the statement too soon.
  auto table = [&s](std::string_view body) {
    s += body;
    s += kTable;
  };

  // Both shop columns may be NULL, and optNumber writes NULL for a setting that names no shop or
  // group. The name has an ordinary index, not a unique one, so one name can have several rows.
  table(
      "CREATE TABLE %sconfiguration (\n"
      "  id_configuration int(10) unsigned NOT NULL auto_increment,\n"
      "  id_shop_group INT(11) UNSIGNED DEFAULT NULL,\n"
      "  id_shop INT(11) UNSIGNED DEFAULT NULL,\n"
      "  name varchar(254) NOT NULL,\n"
      "  value MEDIUMTEXT,\n"
      "  date_add datetime NOT NULL,\n"
      "  date_upd datetime NOT NULL,\n"
      "  PRIMARY KEY (id_configuration),\n"
      "  KEY name (name),\n"
      "  KEY id_shop (id_shop),\n"
      "  KEY id_shop_group (id_shop_group)\n"
      ")");

  s += "CREATE TABLE %sshop (\n"
       "  id_shop INT AUTO_INCREMENT NOT NULL,\n"
       "  id_shop_group INT NOT NULL,\n"
       "  name VARCHAR(64) NOT NULL,\n";
  // The extra column is NOT NULL without a default, so the insert for this shape has to supply a
  // value. Batch::Add for Shop makes the same distinction.
  if (v8) {
    s += "  color VARCHAR(50) NOT NULL,\n";
  }
  table(
      "  id_category INT NOT NULL,\n"
      "  theme_name VARCHAR(255) NOT NULL,\n"
      "  active TINYINT(1) NOT NULL,\n"
      "  deleted TINYINT(1) NOT NULL,\n"
      "  INDEX IDX_id_shop_group (id_shop_group),\n"
      "  PRIMARY KEY (id_shop)\n"
      ")");

  // Apart from the auto-increment id, no column here has a default, which is why Batch::Add for
  // Lang fills in every one of them.
  table(
      "CREATE TABLE %slang (\n"
      "  id_lang INT AUTO_INCREMENT NOT NULL,\n"
      "  name VARCHAR(32) NOT NULL,\n"
      "  active TINYINT(1) NOT NULL,\n"
      "  iso_code VARCHAR(2) NOT NULL,\n"
      "  language_code VARCHAR(5) NOT NULL,\n"
      "  locale VARCHAR(5) NOT NULL,\n"
      "  date_format_lite VARCHAR(32) NOT NULL,\n"
      "  date_format_full VARCHAR(32) NOT NULL,\n"
      "  is_rtl TINYINT(1) NOT NULL,\n"
      "  PRIMARY KEY (id_lang)\n"
      ")");

  // display_tax_label is the NOT NULL column without a default that has no field to draw on, so
  // Batch::Add for Country writes a constant 1 for it.
  table(
      "CREATE TABLE %scountry (\n"
      "  id_country int(10) unsigned NOT NULL auto_increment,\n"
      "  id_zone int(10) unsigned NOT NULL,\n"
      "  id_currency int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  iso_code varchar(3) NOT NULL,\n"
      "  call_prefix int(10) NOT NULL DEFAULT '0',\n"
      "  active tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
      "  contains_states tinyint(1) NOT NULL DEFAULT '0',\n"
      "  need_identification_number tinyint(1) NOT NULL DEFAULT '0',\n"
      "  need_zip_code tinyint(1) NOT NULL DEFAULT '1',\n"
      "  zip_code_format varchar(12) NOT NULL DEFAULT '',\n"
      "  display_tax_label BOOLEAN NOT NULL,\n"
      "  PRIMARY KEY (id_country),\n"
      "  KEY country_iso_code (iso_code),\n"
      "  KEY country_ (id_zone)\n"
      ")");

  table(
      "CREATE TABLE %scountry_lang (\n"
      "  id_country int(10) unsigned NOT NULL,\n"
      "  id_lang int(10) unsigned NOT NULL,\n"
      "  name varchar(64) NOT NULL,\n"
      "  PRIMARY KEY (id_country, id_lang)\n"
      ")");

  s += "CREATE TABLE %scurrency (\n"
       "  id_currency int(10) unsigned NOT NULL auto_increment,\n"
       "  name varchar(64) NOT NULL,\n"
       "  iso_code varchar(3) NOT NULL DEFAULT '0',\n";
  if (shape == Shape::k16) {
    s += "  sign varchar(8) NOT NULL,\n";
  }
  // `precision` is a reserved word in MySQL and needs the backticks. It has a default and
  // numeric_iso_code may be NULL, so inserts that leave both out still work.
  if (v8) {
    s += "  numeric_iso_code varchar(3),\n"
         "  `precision` int(2) NOT NULL DEFAULT 6,\n";
  }
  s += "  conversion_rate decimal(13,6) NOT NULL,\n"
       "  deleted tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
       "  active tinyint(1) unsigned NOT NULL DEFAULT '1',\n";
  if (v8) {
    s += "  unofficial tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
         "  modified tinyint(1) unsigned NOT NULL DEFAULT '0',\n";
  }
  table(
      "  PRIMARY KEY (id_currency),\n"
      "  KEY currency_iso_code (iso_code)\n"
      ")");

  // Exists in the 8.2.1 shape only; Batch::Add for CurrencyLang refuses rows for the other shapes.
  if (v8) {
    table(
        "CREATE TABLE %scurrency_lang (\n"
        "  id_currency int(10) unsigned NOT NULL,\n"
        "  id_lang int(10) unsigned NOT NULL,\n"
        "  name varchar(255) NOT NULL,\n"
        "  symbol varchar(255) NOT NULL,\n"
        "  pattern varchar(255) DEFAULT NULL,\n"
        "  PRIMARY KEY (id_currency, id_lang)\n"
        ")");
  }

  // nleft and nright default to 0 and Batch::Add for Category does not set them. Rows added that
  // way describe the tree through id_parent and level_depth alone, so a query over nleft and
  // nright ranges needs those values set by other means, such as Raw.
  table(
      "CREATE TABLE %scategory (\n"
      "  id_category int(10) unsigned NOT NULL auto_increment,\n"
      "  id_parent int(10) unsigned NOT NULL,\n"
      "  id_shop_default int(10) unsigned NOT NULL DEFAULT 1,\n"
      "  level_depth tinyint(3) unsigned NOT NULL DEFAULT '0',\n"
      "  nleft int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  nright int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  active tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
      "  date_add datetime NOT NULL,\n"
      "  date_upd datetime NOT NULL,\n"
      "  position int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  is_root_category tinyint(1) NOT NULL DEFAULT '0',\n"
      "  PRIMARY KEY (id_category),\n"
      "  KEY category_parent (id_parent),\n"
      "  KEY nleftrightactive (nleft, nright, active),\n"
      "  KEY level_depth (level_depth),\n"
      "  KEY nright (nright),\n"
      "  KEY activenleft (active, nleft),\n"
      "  KEY activenright (active, nright)\n"
      ")");

  // Texts are keyed by category, shop and language together. The same category can therefore have
  // a different name in each shop, and a second row for the same three ids is rejected.
  s += "CREATE TABLE %scategory_lang (\n"
       "  id_category int(10) unsigned NOT NULL,\n"
       "  id_shop INT(11) UNSIGNED NOT NULL DEFAULT '1',\n"
       "  id_lang int(10) unsigned NOT NULL,\n"
       "  name varchar(128) NOT NULL,\n"
       "  description MEDIUMTEXT,\n";
  if (v8) {
    s += "  additional_description MEDIUMTEXT,\n";
  }
  table(
      "  link_rewrite varchar(128) NOT NULL,\n"
      "  meta_title varchar(255) DEFAULT NULL,\n"
      "  meta_keywords varchar(255) DEFAULT NULL,\n"
      "  meta_description varchar(512) DEFAULT NULL,\n"
      "  PRIMARY KEY (id_category, id_shop, id_lang),\n"
      "  KEY category_name (name)\n"
      ")");

  // Says which shops a category belongs to, with a position of its own for each shop, separate
  // from the position in the category table.
  table(
      "CREATE TABLE %scategory_shop (\n"
      "  id_category int(11) NOT NULL,\n"
      "  id_shop int(11) NOT NULL,\n"
      "  position int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  PRIMARY KEY (id_category, id_shop)\n"
      ")");

  // The primary key allows a product once per category. The index on category and position serves
  // listings in display order.
  table(
      "CREATE TABLE %scategory_product (\n"
      "  id_category int(10) unsigned NOT NULL,\n"
      "  id_product int(10) unsigned NOT NULL,\n"
      "  position int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  PRIMARY KEY (id_category, id_product),\n"
      "  INDEX id_product (id_product),\n"
      "  INDEX id_category (id_category, position)\n"
      ")");

  // Columns every generation shares between product and product_shop.
  constexpr std::string_view kSaleColumns =
      "  on_sale tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
      "  online_only tinyint(1) unsigned NOT NULL DEFAULT '0',\n";

  // The longest of the split statements: common columns alternate with pieces for the 8.2.1 shape,
  // and each piece must end with ",\n" because more columns follow it.
  s += "CREATE TABLE %sproduct (\n"
       "  id_product int(10) unsigned NOT NULL auto_increment,\n"
       "  id_supplier int(10) unsigned DEFAULT NULL,\n"
       "  id_manufacturer int(10) unsigned DEFAULT NULL,\n"
       "  id_category_default int(10) unsigned DEFAULT NULL,\n"
       "  id_shop_default int(10) unsigned NOT NULL DEFAULT 1,\n"
       "  id_tax_rules_group INT(11) UNSIGNED NOT NULL,\n";
  // Shared text with product_shop further down. A change to these columns affects both tables.
  s += kSaleColumns;
  s += "  ean13 varchar(13) DEFAULT NULL,\n"
       "  isbn varchar(32) DEFAULT NULL,\n"
       "  upc varchar(12) DEFAULT NULL,\n";
  // This column and the two further pieces for this shape can be left out of an insert: mpn may be
  // NULL, and unit_price and product_type have defaults. Batch::Add for Product can therefore use
  // one column list for every shape.
  if (v8) {
    s += "  mpn varchar(40) DEFAULT NULL,\n";
  }
  s += "  ecotax decimal(17, 6) NOT NULL DEFAULT '0.00',\n"
       "  quantity int(10) NOT NULL DEFAULT '0',\n"
       "  minimal_quantity int(10) unsigned NOT NULL DEFAULT '1',\n"
       "  low_stock_threshold int(10) NULL DEFAULT NULL,\n"
       "  low_stock_alert TINYINT(1) NOT NULL DEFAULT 0,\n"
       "  price decimal(20, 6) NOT NULL DEFAULT '0.000000',\n"
       "  wholesale_price decimal(20, 6) NOT NULL DEFAULT '0.000000',\n"
       "  unity varchar(255) DEFAULT NULL,\n";
  if (v8) {
    s += "  unit_price decimal(20, 6) NOT NULL DEFAULT '0.000000',\n";
  }
  s += "  unit_price_ratio decimal(20, 6) NOT NULL DEFAULT '0.000000',\n"
       "  additional_shipping_cost decimal(20, 6) NOT NULL DEFAULT '0.000000',\n"
       "  reference varchar(64) DEFAULT NULL,\n"
       "  supplier_reference varchar(64) DEFAULT NULL,\n"
       "  location varchar(255) NOT NULL DEFAULT '',\n"
       "  width DECIMAL(20, 6) NOT NULL DEFAULT '0',\n"
       "  height DECIMAL(20, 6) NOT NULL DEFAULT '0',\n"
       "  depth DECIMAL(20, 6) NOT NULL DEFAULT '0',\n"
       "  weight DECIMAL(20, 6) NOT NULL DEFAULT '0',\n"
       "  out_of_stock int(10) unsigned NOT NULL DEFAULT '2',\n"
       "  additional_delivery_times tinyint(1) unsigned NOT NULL DEFAULT '1',\n"
       "  quantity_discount tinyint(1) DEFAULT '0',\n"
       "  customizable tinyint(2) NOT NULL DEFAULT '0',\n"
       "  uploadable_files tinyint(4) NOT NULL DEFAULT '0',\n"
       "  text_fields tinyint(4) NOT NULL DEFAULT '0',\n"
       "  active tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
       "  redirect_type ENUM('', '404', '410', '301-product', '302-product', '301-category',\n"
       "    '302-category', '200-displayed', '404-displayed', '410-displayed', 'default')\n"
       "    NOT NULL DEFAULT 'default',\n"
       "  id_type_redirected int(10) unsigned NOT NULL DEFAULT '0',\n"
       "  available_for_order tinyint(1) NOT NULL DEFAULT '1',\n"
       "  available_date date DEFAULT NULL,\n"
       "  show_condition tinyint(1) NOT NULL DEFAULT '0',\n"
       "  `condition` ENUM('new', 'used', 'refurbished') NOT NULL DEFAULT 'new',\n"
       "  show_price tinyint(1) NOT NULL DEFAULT '1',\n"
       "  indexed tinyint(1) NOT NULL DEFAULT '0',\n"
       "  visibility ENUM('both', 'catalog', 'search', 'none') NOT NULL DEFAULT 'both',\n"
       "  cache_is_pack tinyint(1) NOT NULL DEFAULT '0',\n"
       "  cache_has_attachments tinyint(1) NOT NULL DEFAULT '0',\n"
       "  is_virtual tinyint(1) NOT NULL DEFAULT '0',\n"
       "  cache_default_attribute int(10) unsigned DEFAULT NULL,\n"
       "  date_add datetime NOT NULL,\n"
       "  date_upd datetime NOT NULL,\n"
       "  advanced_stock_management tinyint(1) DEFAULT '0' NOT NULL,\n"
       "  pack_stock_type int(11) unsigned DEFAULT '3' NOT NULL,\n"
       "  state int(11) unsigned NOT NULL DEFAULT '1',\n";
  // Still followed by the key definitions, so the trailing comma is needed here too.
  if (v8) {
    s += "  product_type ENUM('standard', 'pack', 'virtual', 'combinations', '')\n"
         "    NOT NULL DEFAULT '',\n";
  }
  table(
      "  PRIMARY KEY (id_product),\n"
      "  INDEX reference_idx (reference),\n"
      "  INDEX supplier_reference_idx (supplier_reference),\n"
      "  KEY product_supplier (id_supplier),\n"
      "  KEY product_manufacturer (id_manufacturer, id_product),\n"
      "  KEY id_category_default (id_category_default),\n"
      "  KEY indexed (indexed),\n"
      "  KEY date_add (date_add),\n"
      "  KEY state (state, date_upd)\n"
      ")");

  // Like the category texts, product texts are keyed by shop and language. Only link_rewrite and
  // name must be given; the descriptions may be NULL, which lets a test tell a missing description
  // from an empty one.
  table(
      "CREATE TABLE %sproduct_lang (\n"
      "  id_product int(10) unsigned NOT NULL,\n"
      "  id_shop INT(11) UNSIGNED NOT NULL DEFAULT '1',\n"
      "  id_lang int(10) unsigned NOT NULL,\n"
      "  description MEDIUMTEXT,\n"
      "  description_short MEDIUMTEXT,\n"
      "  link_rewrite varchar(128) NOT NULL,\n"
      "  meta_description varchar(512) DEFAULT NULL,\n"
      "  meta_keywords varchar(255) DEFAULT NULL,\n"
      "  meta_title varchar(128) DEFAULT NULL,\n"
      "  name varchar(128) NOT NULL,\n"
      "  available_now varchar(255) DEFAULT NULL,\n"
      "  available_later varchar(255) DEFAULT NULL,\n"
      "  delivery_in_stock varchar(255) DEFAULT NULL,\n"
      "  delivery_out_stock varchar(255) DEFAULT NULL,\n"
      "  PRIMARY KEY (id_product, id_shop, id_lang),\n"
      "  KEY id_lang (id_lang),\n"
      "  KEY name (name)\n"
      ")");

  // Repeats many product columns per shop, so price, active and the default category can differ
  // from those in the product table. Nothing links the two rows: adding a product does not create
  // its shop row.
  s += "CREATE TABLE %sproduct_shop (\n"
       "  id_product int(10) unsigned NOT NULL,\n"
       "  id_shop int(10) unsigned NOT NULL,\n"
       "  id_category_default int(10) unsigned DEFAULT NULL,\n"
       "  id_tax_rules_group INT(11) UNSIGNED NOT NULL,\n";
  s += kSaleColumns;
  s += "  ecotax decimal(17, 6) NOT NULL DEFAULT '0.000000',\n"
       "  minimal_quantity int(10) unsigned NOT NULL DEFAULT '1',\n"
       "  low_stock_threshold int(10) NULL DEFAULT NULL,\n"
       "  low_stock_alert TINYINT(1) NOT NULL DEFAULT 0,\n"
       "  price decimal(20, 6) NOT NULL DEFAULT '0.000000',\n"
       "  wholesale_price decimal(20, 6) NOT NULL DEFAULT '0.000000',\n"
       "  unity varchar(255) DEFAULT NULL,\n";
  if (v8) {
    s += "  unit_price decimal(20, 6) NOT NULL DEFAULT '0.000000',\n";
  }
  // The defaults are not all equal to those of product: show_condition is 1 here and 0 there. A
  // test that depends on such a column should set it explicitly.
  table(
      "  unit_price_ratio decimal(20, 6) NOT NULL DEFAULT '0.000000',\n"
      "  additional_shipping_cost decimal(20, 6) NOT NULL DEFAULT '0.000000',\n"
      "  customizable tinyint(2) NOT NULL DEFAULT '0',\n"
      "  uploadable_files tinyint(4) NOT NULL DEFAULT '0',\n"
      "  text_fields tinyint(4) NOT NULL DEFAULT '0',\n"
      "  active tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
      "  redirect_type ENUM('', '404', '410', '301-product', '302-product', '301-category',\n"
      "    '302-category', '200-displayed', '404-displayed', '410-displayed', 'default')\n"
      "    NOT NULL DEFAULT 'default',\n"
      "  id_type_redirected int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  available_for_order tinyint(1) NOT NULL DEFAULT '1',\n"
      "  available_date date DEFAULT NULL,\n"
      "  show_condition tinyint(1) NOT NULL DEFAULT '1',\n"
      "  `condition` enum('new', 'used', 'refurbished') NOT NULL DEFAULT 'new',\n"
      "  show_price tinyint(1) NOT NULL DEFAULT '1',\n"
      "  indexed tinyint(1) NOT NULL DEFAULT '0',\n"
      "  visibility enum('both', 'catalog', 'search', 'none') NOT NULL DEFAULT 'both',\n"
      "  cache_default_attribute int(10) unsigned DEFAULT NULL,\n"
      "  advanced_stock_management tinyint(1) DEFAULT '0' NOT NULL,\n"
      "  date_add datetime NOT NULL,\n"
      "  date_upd datetime NOT NULL,\n"
      "  pack_stock_type int(11) unsigned DEFAULT '3' NOT NULL,\n"
      "  PRIMARY KEY (id_product, id_shop),\n"
      "  KEY id_category_default (id_category_default),\n"
      "  KEY date_add (date_add, active, visibility),\n"
      "  KEY indexed (indexed, active, id_product)\n"
      ")");

  // A unique key in MySQL accepts any number of NULLs. With id_product and cover unique together,
  // a product can have one image with cover 1 and many with cover NULL, but two images with cover
  // 0 would collide. Images that are not the cover therefore need NULL, not 0.
  table(
      "CREATE TABLE %simage (\n"
      "  id_image int(10) unsigned NOT NULL auto_increment,\n"
      "  id_product int(10) unsigned NOT NULL,\n"
      "  position smallint(2) unsigned NOT NULL DEFAULT '0',\n"
      "  cover tinyint(1) unsigned NULL DEFAULT NULL,\n"
      "  PRIMARY KEY (id_image),\n"
      "  KEY image_product (id_product),\n"
      "  UNIQUE KEY id_product_cover (id_product, cover),\n"
      "  UNIQUE KEY idx_product_image (id_image, id_product, cover)\n"
      ")");

  // One row per image and shop; the cover is chosen per shop (id_product since 1.6.1).
  table(
      "CREATE TABLE %simage_shop (\n"
      "  id_product int(10) unsigned NOT NULL,\n"
      "  id_image int(11) unsigned NOT NULL,\n"
      "  id_shop int(11) unsigned NOT NULL,\n"
      "  cover tinyint(1) unsigned NULL DEFAULT NULL,\n"
      "  PRIMARY KEY (id_image, id_shop),\n"
      "  UNIQUE KEY id_product (id_product, id_shop, cover),\n"
      "  KEY id_shop (id_shop)\n"
      ")");

  // The names, email, passwd, id_gender and both dates are NOT NULL without a default and have to
  // be part of every insert. The email index is not unique, so a guest and a registered customer
  // may share an address.
  table(
      "CREATE TABLE %scustomer (\n"
      "  id_customer int(10) unsigned NOT NULL auto_increment,\n"
      "  id_shop_group INT(11) UNSIGNED NOT NULL DEFAULT '1',\n"
      "  id_shop INT(11) UNSIGNED NOT NULL DEFAULT '1',\n"
      "  id_gender int(10) unsigned NOT NULL,\n"
      "  id_default_group int(10) unsigned NOT NULL DEFAULT '1',\n"
      "  id_lang int(10) unsigned NULL,\n"
      "  id_risk int(10) unsigned NOT NULL DEFAULT '1',\n"
      "  company varchar(255),\n"
      "  siret varchar(14),\n"
      "  ape varchar(6),\n"
      "  firstname varchar(255) NOT NULL,\n"
      "  lastname varchar(255) NOT NULL,\n"
      "  email varchar(255) NOT NULL,\n"
      "  passwd varchar(255) NOT NULL,\n"
      "  last_passwd_gen timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "  birthday date DEFAULT NULL,\n"
      "  newsletter tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
      "  ip_registration_newsletter varchar(15) DEFAULT NULL,\n"
      "  newsletter_date_add datetime DEFAULT NULL,\n"
      "  optin tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
      "  website varchar(128),\n"
      "  outstanding_allow_amount DECIMAL(20, 6) NOT NULL DEFAULT '0.00',\n"
      "  show_public_prices tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
      "  max_payment_days int(10) unsigned NOT NULL DEFAULT '60',\n"
      "  secure_key varchar(32) NOT NULL DEFAULT '-1',\n"
      "  note MEDIUMTEXT,\n"
      "  active tinyint(1) unsigned NOT NULL DEFAULT '0',\n"
      "  is_guest tinyint(1) NOT NULL DEFAULT '0',\n"
      "  deleted tinyint(1) NOT NULL DEFAULT '0',\n"
      "  date_add datetime NOT NULL,\n"
      "  date_upd datetime NOT NULL,\n"
      "  reset_password_token varchar(40) DEFAULT NULL,\n"
      "  reset_password_validity datetime DEFAULT NULL,\n"
      "  PRIMARY KEY (id_customer),\n"
      "  KEY customer_email (email),\n"
      "  KEY customer_login (email, passwd),\n"
      "  KEY id_customer_passwd (id_customer, passwd),\n"
      "  KEY id_gender (id_gender),\n"
      "  KEY id_shop_group (id_shop_group),\n"
      "  KEY id_shop (id_shop, date_add)\n"
      ")");

  // The key spans five columns, so a cart line is told apart by product, attribute, customization
  // and delivery address. Batch::Add for CartProduct leaves the last two at 0, so two rows with
  // the same cart, product and attribute are rejected; the quantity has to be raised instead.
  table(
      "CREATE TABLE %scart_product (\n"
      "  id_cart int(10) unsigned NOT NULL,\n"
      "  id_product int(10) unsigned NOT NULL,\n"
      "  id_address_delivery int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  id_shop int(10) unsigned NOT NULL DEFAULT '1',\n"
      "  id_product_attribute int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  id_customization int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  quantity int(10) unsigned NOT NULL DEFAULT '0',\n"
      "  date_add datetime NOT NULL,\n"
      "  PRIMARY KEY (id_cart, id_product, id_product_attribute, id_customization,\n"
      "    id_address_delivery),\n"
      "  KEY id_product_attribute (id_product_attribute),\n"
      "  KEY id_cart_order (id_cart, date_add, id_product, id_product_attribute)\n"
      ")");

  // Apart from the auto-increment id, every column may be NULL or has a default, so a guest can be
  // inserted without naming a value.
  table(
      "CREATE TABLE %sguest (\n"
      "  id_guest int(10) unsigned NOT NULL auto_increment,\n"
      "  id_operating_system int(10) unsigned DEFAULT NULL,\n"
      "  id_web_browser int(10) unsigned DEFAULT NULL,\n"
      "  id_customer int(10) unsigned DEFAULT NULL,\n"
      "  javascript tinyint(1) DEFAULT '0',\n"
      "  screen_resolution_x smallint(5) unsigned DEFAULT NULL,\n"
      "  screen_resolution_y smallint(5) unsigned DEFAULT NULL,\n"
      "  screen_color tinyint(3) unsigned DEFAULT NULL,\n"
      "  sun_java tinyint(1) DEFAULT NULL,\n"
      "  adobe_flash tinyint(1) DEFAULT NULL,\n"
      "  adobe_director tinyint(1) DEFAULT NULL,\n"
      "  apple_quicktime tinyint(1) DEFAULT NULL,\n"
      "  real_player tinyint(1) DEFAULT NULL,\n"
      "  windows_media tinyint(1) DEFAULT NULL,\n"
      "  accept_language varchar(8) DEFAULT NULL,\n"
      "  mobile_theme tinyint(1) NOT NULL DEFAULT '0',\n"
      "  PRIMARY KEY (id_guest),\n"
      "  KEY id_customer (id_customer),\n"
      "  KEY id_operating_system (id_operating_system),\n"
      "  KEY id_web_browser (id_web_browser)\n"
      ")");

  // ip_address is a number, not text, so an IPv4 address has to be stored in its integer form.
  // id_guest, id_page and date_add have no defaults and must be supplied.
  table(
      "CREATE TABLE %sconnections (\n"
      "  id_connections int(10) unsigned NOT NULL auto_increment,\n"
      "  id_shop_group INT(11) UNSIGNED NOT NULL DEFAULT '1',\n"
      "  id_shop INT(11) UNSIGNED NOT NULL DEFAULT '1',\n"
      "  id_guest int(10) unsigned NOT NULL,\n"
      "  id_page int(10) unsigned NOT NULL,\n"
      "  ip_address BIGINT NULL DEFAULT NULL,\n"
      "  date_add datetime NOT NULL,\n"
      "  http_referer varchar(255) DEFAULT NULL,\n"
      "  PRIMARY KEY (id_connections),\n"
      "  KEY id_guest (id_guest),\n"
      "  KEY date_add (date_add),\n"
      "  KEY id_page (id_page)\n"
      ")");

  // Two unique keys cover the plain and the SSL domain, each with both URI parts. Shops on one
  // domain must therefore differ in physical_uri or virtual_uri.
  table(
      "CREATE TABLE %sshop_url (\n"
      "  id_shop_url int(11) unsigned NOT NULL auto_increment,\n"
      "  id_shop int(11) unsigned NOT NULL,\n"
      "  domain varchar(150) NOT NULL,\n"
      "  domain_ssl varchar(150) NOT NULL,\n"
      "  physical_uri varchar(64) NOT NULL,\n"
      "  virtual_uri varchar(64) NOT NULL,\n"
      "  main tinyint(1) NOT NULL,\n"
      "  active tinyint(1) NOT NULL,\n"
      "  PRIMARY KEY (id_shop_url),\n"
      "  KEY id_shop (id_shop, main),\n"
      "  UNIQUE KEY full_shop_url (domain, physical_uri, virtual_uri),\n"
      "  UNIQUE KEY full_shop_url_ssl (domain_ssl, physical_uri, virtual_uri)\n"
      ")");

  // The prefix goes in only here, once all pieces are joined, so none of the pieces above has to
  // know it.
  return WithPrefix(s, prefix);
}

Batch::Batch(Shape shape, std::string prefix) : shape_(shape), prefix_(std::move(prefix)) {}

// Both lists are plain text matched by position, so they must have the same number of entries in
// the same order. Values must arrive as finished SQL literals, since nothing is quoted here. The
// prefix is inserted directly, without WithPrefix, so a "%s" inside a text value stays as it is.
// Braces in values are not read as format fields either, because the values are arguments and not
// part of the format string.
void Batch::append(std::string_view table, std::string_view columns, std::string_view values) {
  sql_ += fmt::format("INSERT INTO {}{} ({}) VALUES ({});\n", prefix_, table, columns, values);
}

// For statements that the typed rows can't express. "%s" in the given SQL stands for the prefix,
// string literals included, so "DELETE FROM %sshop" works for any prefix.
Batch& Batch::Raw(std::string_view sql) {
  sql_ += WithPrefix(sql, prefix_);
  // Adds the separator when the caller left it out, so the next statement does not run into this
  // one. The empty test comes first because back() on an empty string is undefined.
  if (sql_.empty() || sql_.back() != ';') {
    sql_ += ';';
  }
  sql_ += '\n';
  return *this;
}

// The id is left to auto-increment. The value goes through Quote and may become NULL, whereas the
// name is always a literal.
Batch& Batch::Add(const Configuration& r) {
  append("configuration",
         "id_shop_group, id_shop, name, value, date_add, date_upd",
         fmt::format("{}, {}, {}, {}, {}, {}",
                     optNumber(r.id_shop_group),
                     optNumber(r.id_shop),
                     text(r.name),
                     Quote(r.value),
                     kNow,
                     kNow));
  return *this;
}

// One domain field fills both the plain and the SSL column, so a row made here serves the same
// host either way.
Batch& Batch::Add(const ShopURL& r) {
  append("shop_url", "id_shop, domain, domain_ssl, physical_uri, virtual_uri, main, active",
         fmt::format("{}, {}, {}, {}, {}, {}, {}", r.id_shop, text(r.domain), text(r.domain),
                     text(r.physical_uri), text(r.virtual_uri), boolean(r.main),
                     boolean(r.active)));
  return *this;
}

// The theme is fixed to 'classic' and deleted to 0; rows with other values need Raw.
Batch& Batch::Add(const Shop& r) {
  const bool v8 = shape_ == Shape::k821;
  // The column list and the value list must switch together. For the 8.2.1 shape the fourth
  // placeholder becomes "'', ", with its own comma, and for the others it vanishes, so one format
  // string serves both lists.
  append("shop",
         v8 ? "id_shop, id_shop_group, name, color, id_category, theme_name, active, deleted"
            : "id_shop, id_shop_group, name, id_category, theme_name, active, deleted",
         fmt::format("{}, {}, {}, {}{}, 'classic', {}, 0",
                     r.id,
                     r.id_shop_group,
                     text(r.name),
                     v8 ? "'', " : "",
                     r.id_category,
                     boolean(r.active)));
  return *this;
}

// The language code is written twice, as language_code and as locale, so "en-us" lands in both.
// The date formats are constants because the columns have no defaults.
Batch& Batch::Add(const Lang& r) {
  append("lang",
         "id_lang, name, active, iso_code, language_code, locale, date_format_lite, "
         "date_format_full, is_rtl",
         fmt::format("{}, {}, {}, {}, {}, {}, 'Y-m-d', 'Y-m-d H:i:s', 0",
                     r.id,
                     text(r.name),
                     boolean(r.active),
                     text(r.iso_code),
                     text(r.language_code),
                     text(r.language_code)));
  return *this;
}

Batch& Batch::Add(const Country& r) {
  append("country",
         "id_country, id_zone, id_currency, iso_code, active, display_tax_label",
         fmt::format("{}, {}, {}, {}, {}, 1",
                     r.id,
                     r.id_zone,
                     r.id_currency,
                     text(r.iso_code),
                     boolean(r.active)));
  return *this;
}

Batch& Batch::Add(const CountryLang& r) {
  append("country_lang",
         "id_country, id_lang, name",
         fmt::format("{}, {}, {}", r.id_country, r.id_lang, text(r.name)));
  return *this;
}

// The sign is the part that depends on the shape. The 1.6 shape stores it, with '' when none is
// given, and the others reject it. The conversion rate is always 1.
Batch& Batch::Add(const Currency& r) {
  if (shape_ == Shape::k16) {
    append("currency",
           "id_currency, name, iso_code, sign, conversion_rate, active",
           fmt::format("{}, {}, {}, {}, 1, {}",
                       r.id,
                       text(r.name),
                       text(r.iso_code),
                       text(r.sign.value_or("")),
                       boolean(r.active)));
    return *this;
  }
  // Throws rather than dropping the symbol silently, so a test can't believe it stored one. The
  // check runs before append, which leaves the batch unchanged when it fails.
  if (r.sign) {
    throw std::invalid_argument("currency sign in a schema without currency.sign");
  }
  append("currency",
         "id_currency, name, iso_code, conversion_rate, active",
         fmt::format("{}, {}, {}, 1, {}", r.id, text(r.name), text(r.iso_code), boolean(r.active)));
  return *this;
}

// Fails while the batch is being built, where the cause is plain, instead of later in Apply with a
// database error about an unknown table.
Batch& Batch::Add(const CurrencyLang& r) {
  if (shape_ != Shape::k821) {
    throw std::invalid_argument("currency_lang row in a schema without currency_lang");
  }
  append("currency_lang",
         "id_currency, id_lang, name, symbol",
         fmt::format("{}, {}, {}, {}", r.id_currency, r.id_lang, text(r.name), text(r.symbol)));
  return *this;
}

// Writes only the category row. Its texts and its shop membership are separate rows that have to
// be added as well when a query joins them.
Batch& Batch::Add(const Category& r) {
  append("category",
         "id_category, id_parent, level_depth, active, date_add, date_upd, position, "
         "is_root_category",
         fmt::format("{}, {}, {}, {}, {}, {}, {}, {}",
                     r.id,
                     r.id_parent,
                     r.level_depth,
                     boolean(r.active),
                     kNow,
                     kNow,
                     r.position,
                     boolean(r.is_root_category)));
  return *this;
}

// The description uses Quote, so it can be NULL, while name and link_rewrite are NOT NULL columns
// and use text.
Batch& Batch::Add(const CategoryLang& r) {
  append("category_lang",
         "id_category, id_shop, id_lang, name, description, link_rewrite",
         fmt::format("{}, {}, {}, {}, {}, {}",
                     r.id_category,
                     r.id_shop,
                     r.id_lang,
                     text(r.name),
                     Quote(r.description),
                     text(r.link_rewrite)));
  return *this;
}

Batch& Batch::Add(const CategoryShop& r) {
  append("category_shop",
         "id_category, id_shop, position",
         fmt::format("{}, {}, {}", r.id_category, r.id_shop, r.position));
  return *this;
}

Batch& Batch::Add(const CategoryProduct& r) {
  append("category_product",
         "id_category, id_product, position",
         fmt::format("{}, {}, {}", r.id_category, r.id_product, r.position));
  return *this;
}

// The tax rules group is fixed to 1 because the column has no default. An absent default category
// or EAN is written as NULL.
Batch& Batch::Add(const Product& r) {
  append("product",
         "id_product, id_category_default, id_tax_rules_group, ean13, price, active, date_add, "
         "date_upd",
         fmt::format("{}, {}, 1, {}, {}, {}, {}, {}",
                     r.id,
                     optNumber(r.id_category_default),
                     Quote(r.ean13),
                     decimal(r.price),
                     boolean(r.active),
                     kNow,
                     kNow));
  return *this;
}

// Both descriptions may be NULL independently of each other, which covers products that have only
// a short or only a long text.
Batch& Batch::Add(const ProductLang& r) {
  append("product_lang",
         "id_product, id_shop, id_lang, description, description_short, link_rewrite, name",
         fmt::format("{}, {}, {}, {}, {}, {}, {}",
                     r.id_product,
                     r.id_shop,
                     r.id_lang,
                     Quote(r.description),
                     Quote(r.description_short),
                     text(r.link_rewrite),
                     text(r.name)));
  return *this;
}

// visibility must be one of the enum's words, 'both', 'catalog', 'search' or 'none'. The tax rules
// group is again 1, matching the product row.
Batch& Batch::Add(const ProductShop& r) {
  append("product_shop",
         "id_product, id_shop, id_category_default, id_tax_rules_group, price, active, "
         "visibility, date_add, date_upd",
         fmt::format("{}, {}, {}, 1, {}, {}, {}, {}, {}",
                     r.id_product,
                     r.id_shop,
                     optNumber(r.id_category_default),
                     decimal(r.price),
                     boolean(r.active),
                     text(r.visibility),
                     kNow,
                     kNow));
  return *this;
}

// Can write two rows: the image itself and, when a shop is named, its image_shop row with the same
// cover value.
Batch& Batch::Add(const Image& r) {
  append("image",
         "id_image, id_product, position, cover",
         fmt::format("{}, {}, {}, {}", r.id, r.id_product, r.position, optNumber(r.cover)));
  // A shop id of 0 means that no shop row is wanted. Tests use ImageShop directly when the cover
  // differs between shops or when an image belongs to several of them.
  if (r.id_shop != 0) {
    Add(ImageShop{.id_image = r.id, .id_product = r.id_product, .id_shop = r.id_shop, .cover = r.cover});
  }
  return *this;
}

// The cover is unique per product and shop, with NULL exempt as in the image table, so a second
// image with cover 1 for the same product and shop is rejected.
Batch& Batch::Add(const ImageShop& r) {
  append("image_shop",
         "id_product, id_image, id_shop, cover",
         fmt::format("{}, {}, {}, {}", r.id_product, r.id_image, r.id_shop, optNumber(r.cover)));
  return *this;
}

// The password is stored as an empty string and the gender as 1, since both columns demand a
// value. The other columns left out here fall back to their defaults, so the customer belongs to
// shop 1 and group 1.
Batch& Batch::Add(const Customer& r) {
  append("customer",
         "id_customer, id_gender, firstname, lastname, email, passwd, active, is_guest, deleted, "
         "date_add, date_upd",
         fmt::format("{}, 1, {}, {}, {}, '', {}, {}, {}, {}, {}",
                     r.id,
                     text(r.firstname),
                     text(r.lastname),
                     text(r.email),
                     boolean(r.active),
                     boolean(r.is_guest),
                     boolean(r.deleted),
                     kNow,
                     kNow));
  return *this;
}

// date_add is the same for every row, so a query ordering a cart by date alone gets ties. The shop
// falls back to its default of 1.
Batch& Batch::Add(const CartProduct& r) {
  append(
      "cart_product",
      "id_cart, id_product, id_product_attribute, quantity, date_add",
      fmt::format(
          "{}, {}, {}, {}, {}", r.id_cart, r.id_product, r.id_product_attribute, r.quantity, kNow));
  return *this;
}

// Sends the collected statements in one ExecSQL call and then empties the batch, so the same
// object can collect the next set. An empty batch makes no call. The clearing comes after the
// call: if ExecSQL throws, the text is still there.
void Batch::Apply(const testsupport::TestDatabase& db) {
  if (!sql_.empty()) {
    testsupport::ExecSQL(db, sql_);
  }
  sql_.clear();
}

// Adds the smallest shop the tests build on: one shop with its URL, a language, a currency, the
// settings pointing at them, and a two-level category tree. It only fills the batch, so the caller
// still has to run Apply.
void AddBaseShop(Batch& b) {
  b.Add(Shop{});
  b.Add(ShopURL{});
  b.Add(Lang{.id = 1, .name = "English (English)", .iso_code = "en", .language_code = "en-us"});
  // The sign may be set for the 1.6 shape only, because Add throws for it elsewhere.
  if (b.shape() == Shape::k16) {
    b.Add(Currency{.id = 1, .name = "Euro", .iso_code = "EUR", .sign = "€"});
  } else {
    b.Add(Currency{.id = 1, .name = "Euro", .iso_code = "EUR"});
  }
  // For this shape the symbol comes from a row for each language, so the currency needs this
  // companion row.
  if (b.shape() == Shape::k821) {
    b.Add(CurrencyLang{.id_currency = 1, .id_lang = 1, .name = "Euro", .symbol = "€"});
  }
  // Setting values are text even when they hold ids. They must agree with the rows in this
  // function: 1 and 2 are the categories added below, and the remaining ones point at currency 1,
  // language 1 and the default shop.
  b.Add(Configuration{.name = "PS_ROOT_CATEGORY", .value = "1"});
  b.Add(Configuration{.name = "PS_HOME_CATEGORY", .value = "2"});
  b.Add(Configuration{.name = "PS_CURRENCY_DEFAULT", .value = "1"});
  b.Add(Configuration{.name = "PS_LANG_DEFAULT", .value = "1"});
  b.Add(Configuration{.name = "PS_SHOP_DEFAULT", .value = "1"});
  // Category 1 is the top of the tree, with parent 0 and depth 0, yet it is not flagged as root.
  // The flag belongs to category 2, its child at depth 1, which is the shop's home category.
  b.Add(Category{.id = 1, .id_parent = 0, .level_depth = 0, .is_root_category = false});
  b.Add(Category{.id = 2, .id_parent = 1, .level_depth = 1, .is_root_category = true});
  b.Add(CategoryLang{.id_category = 1, .id_lang = 1, .name = "Root", .link_rewrite = "root"});
  b.Add(CategoryLang{.id_category = 2, .id_lang = 1, .name = "Home", .link_rewrite = "home"});
  // Without these rows a query that joins category_shop would find neither category.
  b.Add(CategoryShop{.id_category = 1});
  b.Add(CategoryShop{.id_category = 2});
}

// Creates the tables and, on request, the base rows, using the same shape and prefix for both.
// With with_base false the tables stay empty, which suits tests that supply all their own data.
// The CREATE statements have no IF NOT EXISTS, so a second call with the same prefix on one
// database fails.
void CreateShop(const testsupport::TestDatabase& db,
                Shape shape,
                std::string_view prefix,
                bool with_base) {
  testsupport::ExecSQL(db, SchemaSQL(shape, prefix));
  if (with_base) {
    Batch batch(shape, std::string(prefix));
    AddBaseShop(batch);
    batch.Apply(db);
  }
}

}  // namespace tessary::prestashop
