#pragma once
// A state kept as text: one table of (value, text) pairs per enum, read both
// ways. What a text the table lacks means is the caller's to say.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace pmf::state {

template <class E>
using StoredTexts = std::pair<E, std::string_view>;

template <class E, std::size_t N>
constexpr std::optional<E> value_of_stored_text(const StoredTexts<E> (&table)[N], std::string_view text) {
  for (const auto& [value, stored] : table)
    if (stored == text) return value;
  return std::nullopt;
}

// The stored text of a value; `none` for a value the table lacks (never stored).
template <class E, std::size_t N>
constexpr std::string_view stored_text_of(const StoredTexts<E> (&table)[N], E value, std::string_view none) {
  for (const auto& [v, stored] : table)
    if (v == value) return stored;
  return none;
}

// The text a value is written as. A value the table lacks (the unknown one
// that a text no build wrote reads as) is never written: `refusal` says so.
template <class E, std::size_t N>
std::string_view text_to_store(const StoredTexts<E> (&table)[N], E value, const char* refusal) {
  for (const auto& [v, stored] : table)
    if (v == value) return stored;
  throw std::invalid_argument(refusal);
}

}  // namespace pmf::state
