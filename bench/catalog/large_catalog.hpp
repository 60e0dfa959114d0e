#pragma once

// A generated shop of realistic size for benchmarks, loaded with set-based SQL so that it takes
// seconds: categories in four levels below Home, products spread evenly over them, every text in
// every language, markets, customers and carts.

#include <array>
#include <cstdint>
#include <string>

namespace tessary::bench {

struct LargeCatalog {
  std::array<std::int64_t, 4> levels{5, 25, 150, 820};  ///< categories per level (1,000 in all)
  std::int64_t products = 100'000;
  std::int64_t languages = 5;       ///< at most 5
  std::int64_t countries = 30;      ///< at most 30
  std::int64_t customers = 10'000;  ///< each with a cart of three lines

  [[nodiscard]] std::int64_t categories() const {
    return levels[0] + levels[1] + levels[2] + levels[3];
  }
  /// First category id; Home is 2, so the generated ones are 3 and up.
  static constexpr std::int64_t kFirstCategory = 3;
};

/// Statements that fill an empty 8.2.1-shaped schema with `prefix` (base shop included). They
/// need the table of NumbersSQL in the same database, so at most 100,000 products and customers.
[[nodiscard]] std::string LargeCatalogSQL(const LargeCatalog& shape, const std::string& prefix);

/// Creates bench_numbers with n = 1..100,000.
[[nodiscard]] std::string NumbersSQL();

}  // namespace tessary::bench
