#include "zo_contracts/cloud.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "zo_contracts/json/object_of.hpp"

namespace zo_contracts::cloud {

using json::Value;

Value exact(Value v) {
  switch (v.kind()) {
    case Value::Kind::f64: {
      Value o = zo_contracts::json::object_of({
          {"$f64", fmt::format("{:016x}", std::bit_cast<std::uint64_t>(v.as_f64()))}
      });
      return o;
    }
    case Value::Kind::array:
      for (auto& e : v.as_array()) e = exact(std::move(e));
      return v;
    case Value::Kind::object:
      for (auto& m : v.as_object()) m.second = exact(std::move(m.second));
      return v;
    default: return v;
  }
}

namespace {
// "+"? hex digits, at most 64 bits of value (excess leading zeros allowed).
std::optional<std::uint64_t> hex_bits(const std::string& s) {
  std::size_t i = 0;
  if (!s.empty() && s[0] == '+') i = 1;
  if (i >= s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v >> 60) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}
}  // namespace

Value from_exact(Value v) {
  switch (v.kind()) {
    case Value::Kind::object: {
      auto& o = v.as_object();
      if (o.size() == 1 && o[0].first == "$f64" && o[0].second.is_string()) {
        if (auto bits = hex_bits(o[0].second.as_string())) {
          double d = std::bit_cast<double>(*bits);
          if (std::isfinite(d)) return Value(d);
        }
        return v;
      }
      for (auto& m : o) m.second = from_exact(std::move(m.second));
      return v;
    }
    case Value::Kind::array:
      for (auto& e : v.as_array()) e = from_exact(std::move(e));
      return v;
    default: return v;
  }
}

}  // namespace zo_contracts::cloud
