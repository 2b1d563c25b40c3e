#pragma once
// Tables with one row for each value of an enum, such as the text of each kind of failure. Each
// row names its value in a member `kind`; rows_cover() lets the build check that the rows come in
// the enum's order, one for each value from the first to `last`, so that a value finds its row by
// index. A value added to the enum goes last and into each such table, and the check's `last`
// moves to it.

#include <cstddef>
#include <string_view>

namespace sarvik {

// The row of a table that gives each value a fixed text.
template <class Enum>
struct EnumText {
  Enum kind;
  std::string_view text;
};

template <class Row, std::size_t N, class Enum>
consteval bool rows_cover(const Row (&rows)[N], Enum last) {
  if (static_cast<std::size_t>(last) + 1 != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
  }
  return true;
}

// The row of `value`, or nullptr for a value past the table's end.
template <class Row, std::size_t N, class Enum>
constexpr const Row* row_of(const Row (&rows)[N], Enum value) {
  auto i = static_cast<std::size_t>(value);
  return i < N ? &rows[i] : nullptr;
}

}  // namespace sarvik
