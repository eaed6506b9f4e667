#pragma once
// Number and text readers with the exact acceptance rules the media records use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zo_media::detail {

// An optional "+" or "-" followed by one or more ASCII digits, fitting an int64.
std::optional<std::int64_t> parse_signed(std::string_view s);
// An optional "+" followed by one or more ASCII digits, fitting a uint64.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);
// A decimal floating-point text: optional sign, digits with an optional point and exponent, or
// inf/infinity/nan in any case. No surrounding white space.
std::optional<double> parse_f64(std::string_view s);

// ASCII white space (space, tab, line feed, form feed, carriage return, vertical tab).
bool is_ascii_space(char c);
// Splits at runs of Unicode white space; returns the first word (empty when none).
std::string_view first_word(std::string_view s);

// x rounded to the nearest integer, halves away from zero, limited to the int64 range; NaN gives 0.
std::int64_t round_to_i64(double x);

// Calls `f` on every line of a tool's output (without its "\n" and one "\r" before it) until it
// returns true; whether one did.
template <class F>
bool any_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

// The first `N` comma-separated fields of a line of a tool's CSV output; fields past the line's end
// are empty, and what follows the N-th (side data ffprobe adds) is left out.
template <std::size_t N>
std::array<std::string_view, N> csv_fields(std::string_view line) {
  std::array<std::string_view, N> fields{};
  for (std::string_view& field : fields) {
    const std::size_t comma = line.find(',');
    field = line.substr(0, comma);
    line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  }
  return fields;
}

}  // namespace zo_media::detail
