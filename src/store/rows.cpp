/*
 * Reads the cells of a result set by row and column label. Cell and Take go through filled, which
 * checks that the cell exists and holds a value; the other typed reads build on Cell, and the
 * numeric ones pass its text to Parse. The rows own the texts, so a pointer from Cell is good only
 * while that cell stays in place.
 */
#include <charconv>

#include "store/db.hpp"

namespace tessary::store {
namespace {

// Not the text toolkit's parsers: doubles too, and a cell is the server's own number text, so a
// leading "+" is taken and the number ends where its digits do.
template <class T>
T Parse(const std::string* cell) {
  T value{};
  if (cell == nullptr) {
    return value;
  }
  const char* first = cell->data();
  const char* last = first + cell->size();
  if (first != last && *first == '+') {
    ++first;
  }
  // from_chars stops at the first character that does not fit and reports no error for the rest,
  // so "12.50" read as an integer gives 12. A value out of range for T gives 0.
  if (std::from_chars(first, last, value).ec != std::errc()) {
    return T{};
  }
  return value;
}

}  // namespace

std::optional<std::size_t> Rows::Column(std::string_view label) const noexcept {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == label) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> Rows::filled(std::size_t row, std::string_view label) const noexcept {
  if (row >= rows_.size())
    return std::nullopt;
  const auto col = Column(label);
  if (!col || *col >= rows_[row].size() || !rows_[row][*col])
    return std::nullopt;
  return col;
}

const std::string* Rows::Cell(std::size_t row, std::string_view label) const noexcept {
  const auto col = filled(row, label);
  return col ? &*rows_[row][*col] : nullptr;
}

std::string Rows::String(std::size_t row, std::string_view label) const {
  const std::string* cell = Cell(row, label);
  return cell == nullptr ? std::string() : *cell;
}

std::string Rows::Take(std::size_t row, std::string_view label) noexcept {
  const auto col = filled(row, label);
  if (!col)
    return {};
  std::string taken = std::move(*rows_[row][*col]);
  // A moved-from string would still leave the optional filled, so the reset is what turns the cell
  // into NULL.
  rows_[row][*col].reset();
  return taken;
}

std::int64_t Rows::Int64(std::size_t row, std::string_view label) const noexcept {
  return Parse<std::int64_t>(Cell(row, label));
}

std::optional<std::int64_t> Rows::OptInt64(std::size_t row, std::string_view label) const noexcept {
  const std::string* cell = Cell(row, label);
  if (cell == nullptr) {
    return std::nullopt;
  }
  return Parse<std::int64_t>(cell);
}

double Rows::Double(std::size_t row, std::string_view label) const noexcept {
  return Parse<double>(Cell(row, label));
}

}  // namespace tessary::store
