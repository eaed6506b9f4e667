#include "zo_contracts/creative/text.hpp"

#include <cstdint>

namespace zo_contracts::creative {
namespace {

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the UTF-8 sequence that starts at `i`, and its code point; 0 for an invalid one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t >> 6) != 0x2) return 0;
    c = (c << 6) | (t & 0x3F);
  }
  return n;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode(text, start, c);
    if (n == 0 || !white(c)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(text[b]) >> 6) == 0x2) --b;
    char32_t c = 0;
    if (decode(text, b, c) != end - b || !white(c)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

}  // namespace zo_contracts::creative
