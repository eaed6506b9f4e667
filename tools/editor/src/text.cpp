/*
 * Converts between UTF-8 and scalar values with ICU's macros, and trims white space in either
 * form. Both trimming functions ask is_white about one code point at a time, from the front and
 * then from the back, so a text of white space alone ends up empty.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zo_editor::text {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(b, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    std::uint8_t buf[4];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    // A surrogate or a value above U+10FFFF sets error and is left out of the result.
    if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

bool is_white(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

void trim_white(std::u32string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_white(s[b])) ++b;
  while (e > b && is_white(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

std::string trim_white(std::string_view s) {
  // Only the ends are decoded, so the bytes in between stay exactly as given.
  std::size_t b = 0, e = s.size();
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  while (b < e) {
    std::int32_t i = static_cast<std::int32_t>(b);
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // An invalid sequence gives a negative c, which ends the trimming and stays in the text.
    if (c < 0 || !is_white(static_cast<char32_t>(c))) break;
    b = static_cast<std::size_t>(i);
  }
  while (e > b) {
    std::int32_t i = static_cast<std::int32_t>(e);
    UChar32 c = 0;
    // Steps back from e by one whole code point, never past b; a three-byte U+3000 moves e by 3.
    U8_PREV(p, static_cast<std::int32_t>(b), i, c);
    if (c < 0 || !is_white(static_cast<char32_t>(c))) break;
    e = static_cast<std::size_t>(i);
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace zo_editor::text
