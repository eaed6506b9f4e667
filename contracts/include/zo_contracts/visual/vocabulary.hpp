#pragma once
// What every closed vocabulary of the scene facts shares: a value is written as its lower
// snake_case name and read from that name (or a one-key object holding null); the readers take
// exactly the listed names, never mapping another word to `unknown`. These two helpers give the
// same names to code outside the JSON forms (search terms, review prompts).

#include <optional>
#include <string_view>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::visual {

template <class E>
concept Vocabulary = json::detail::IsEnum<E>;

// The name of a value ("partly_cloudy").
template <Vocabulary E>
std::string_view name_of(E value) {
  return json::detail::enum_desc<E>().names[static_cast<std::size_t>(value)];
}

// The value of an exact name, or none.
template <Vocabulary E>
std::optional<E> value_of(std::string_view name) {
  const auto names = json::detail::enum_desc<E>().names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// All names of a vocabulary, in declaration order.
template <Vocabulary E>
std::span<const std::string_view> names_of() {
  return json::detail::enum_desc<E>().names;
}

}  // namespace zo_contracts::visual
