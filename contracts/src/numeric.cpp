#include "zo_contracts/numeric.hpp"

#include <cctype>
#include <charconv>

namespace zo_contracts {

std::string plain_number(double v) {
  char buf[512];  // the longest fixed form of a double (about 330 digits) fits
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}
}  // namespace

std::optional<double> parse_f64(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, an optional point, digits (at least one digit in all), an optional exponent. The
  // decimal order of magnitude (position of the first non-zero digit plus the exponent) is noted
  // for a value the reader cannot represent.
  std::size_t i = 0, digits = 0;
  long long order = 0;
  bool seen_nonzero = false;
  while (i < body.size() && is_digit(body[i])) {
    if (body[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++order;
    ++i, ++digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      if (!seen_nonzero) {
        if (body[i] != '0') seen_nonzero = true;
        else --order;
      }
      ++i, ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_neg = body[i++] == '-';
    std::size_t exp_digits = 0;
    long long exp = 0;
    while (i < body.size() && is_digit(body[i])) {
      if (exp < 1'000'000'000) exp = exp * 10 + (body[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    order += exp_neg ? -exp : exp;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a correctly rounded reader gives.
    v = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace zo_contracts
