#include "zo_contracts/json/bounds.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json_text.hpp"
#include "zo_contracts/text.hpp"

namespace zo_contracts::json {

namespace {

// The end of the string whose opening quote is at `at` (one past its closing quote, or the end of
// the text), and the bytes its text reads as: an escape one byte, a "\u" escape its code point's
// UTF-8 bytes (each half of a surrogate pair two).
struct StringSpan {
  std::size_t end;
  std::size_t bytes;
};

StringSpan string_at(std::string_view text, std::size_t at) {
  const char* const begin = text.data();
  const std::size_t n = text.size();
  std::size_t bytes = 0;
  std::size_t i = at + 1;
  // The next quote at or after i: the string's end unless an escape takes it. Looked for again
  // only once an escape has taken it, so that each byte is looked at a bounded number of times.
  std::size_t quote = 0;
  while (i < n) {
    if (quote < i) {
      const auto* found = static_cast<const char*>(std::memchr(begin + i, '"', n - i));
      quote = found ? static_cast<std::size_t>(found - begin) : n;
    }
    const auto* escape = static_cast<const char*>(std::memchr(begin + i, '\\', quote - i));
    if (!escape) return {quote < n ? quote + 1 : n, bytes + (quote - i)};
    const auto at_escape = static_cast<std::size_t>(escape - begin);
    bytes += at_escape - i;
    if (at_escape + 1 < n && text[at_escape + 1] == 'u') {
      std::uint32_t code = 0;
      std::size_t j = at_escape + 2;
      for (int d; j < at_escape + 6 && j < n && (d = hex_digit(text[j])) >= 0; ++j)
        code = code * 16 + static_cast<std::uint32_t>(d);
      bytes += code < 0x80 ? 1 : code < 0x800 || (code >= 0xD800 && code <= 0xDFFF) ? 2 : 3;
      i = j;
    } else {
      ++bytes;
      i = at_escape + 2;
    }
  }
  return {n, bytes};
}

}  // namespace

TextShape shape_of(std::string_view text) {
  TextShape shape{1, 0};
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const auto span = string_at(text, i);
      if (span.bytes > shape.longest_text) {
        shape.longest_text = span.bytes;
        shape.longest_at = i;
      }
      i = span.end - 1;
    } else if (c == ',') {
      ++shape.values;
    } else if (c == '[' || c == '{') {
      ++shape.values;
      shape.depth = std::max(shape.depth, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return shape;
}

std::string field_at(std::string_view text, std::size_t at) {
  constexpr std::size_t kNameBytes = 64;
  // The containers around the scan: an object with the name of its member, an array with the
  // index of its element.
  struct Open {
    bool object;
    bool wants_name;
    std::string_view name;
    std::size_t index;
  };
  std::vector<Open> open;
  for (std::size_t i = 0; i < text.size() && i <= at; ++i) {
    const char c = text[i];
    if (c == '"') {
      const auto span = string_at(text, i);
      const bool name = !open.empty() && open.back().object && open.back().wants_name;
      if (name) open.back().name = text.substr(i + 1, std::max(span.end, i + 2) - i - 2);
      if (i == at) break;
      i = span.end - 1;
    } else if (c == '{' || c == '[') {
      open.push_back({c == '{', c == '{', {}, 0});
    } else if ((c == '}' || c == ']') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty()) {
      ++open.back().index;
      open.back().wants_name = open.back().object;
    } else if (c == ':' && !open.empty()) {
      open.back().wants_name = false;
    }
  }
  std::string field;
  for (const auto& o : open) {
    if (o.object) {
      if (!field.empty()) field += '.';
      field += text::cut_bytes(o.name, kNameBytes);
    } else {
      field += '[' + std::to_string(o.index) + ']';
    }
  }
  return field.empty() ? "." : field;
}

}  // namespace zo_contracts::json
