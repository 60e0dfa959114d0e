// Prints the SQL of the generated large shop (1,000 categories, 100,000 products, 5 languages,
// 30 countries) on an empty database: schema, number table, rows.

#include <iostream>

#include "large_catalog.hpp"
#include "prestashop/fixture.hpp"

int main() {
  const tessary::bench::LargeCatalog shape;
  std::cout << tessary::prestashop::SchemaSQL(tessary::prestashop::Shape::k821, "ps_") << "\n"
            << tessary::bench::NumbersSQL() << tessary::bench::LargeCatalogSQL(shape, "ps_")
            << "\n";
  return 0;
}
