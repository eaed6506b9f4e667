#pragma once
// Unicode normal forms, for comparing names that one system writes composed and another
// decomposed (a card copied on a Mac: "é" as one code point or as "e" and its accent).

#include <string>
#include <string_view>

namespace zo_contracts::text {

// The text in normal form C (composed) and D (decomposed). Ill-formed bytes leave the text as it is.
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);

}  // namespace zo_contracts::text
