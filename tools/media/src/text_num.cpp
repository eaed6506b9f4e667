/*
 * Reads whole strings as integers, giving none for an empty text, a stray character or a value out
 * of range. The 32-bit reader narrows the unsigned 64-bit result, while floating-point text, word
 * splitting and rounding are handed to zo_contracts.
 */
#include "text_num.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"

namespace zo_media::detail {

std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests the bound before multiplying, since signed overflow is undefined. With v at
    // -922337203685477580, a digit 8 lands exactly on INT64_MIN, while 9 raises the limit to
    // -922337203685477579 and is refused.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus is refused
    // before the negation could overflow.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Unsigned arithmetic would wrap silently; after 1844674407370955161, a digit 5 still fits and
    // 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_unsigned(s);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<double> parse_f64(std::string_view s) { return zo_contracts::parse_f64(s); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view first_word(std::string_view s) { return zo_contracts::text::first_word(s); }

std::int64_t round_to_i64(double x) { return zo_contracts::saturating_round<std::int64_t>(x); }

}  // namespace zo_media::detail
