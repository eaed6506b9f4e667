#pragma once
// Small records covering every kind of field the declaration offers, shared by the JSON tests.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_test {
using zo_contracts::json::usize;
using zo_contracts::json::Value;

enum class StepState { pending, active, done };
ZO_ENUM(StepState, "pending", "active", "done")

enum class Pair2 { left, right };
ZO_ENUM(Pair2, "left", "right")

enum class Weather { sunny, rainy, unknown };
ZO_ENUM_FALLBACK(Weather, Weather::unknown, "sunny", "rainy", "unknown")

struct Ints {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  usize size = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
};
ZO_RECORD(Ints, ZO_F(u8).def(), ZO_F(u32).def(), ZO_F(u64).def(), ZO_F(size).def(), ZO_F(i32).def(),
          ZO_F(i64).def())
inline ZO_RECORD_DEFINE(Ints)

struct Floats {
  double f64 = 0;
  float f32 = 0;
  std::optional<double> maybe;
};
ZO_RECORD(Floats, ZO_F(f64).def(), ZO_F(f32).def(), ZO_F(maybe).def())
inline ZO_RECORD_DEFINE(Floats)

struct Step {
  std::string name;
  StepState state = StepState::pending;
};
ZO_RECORD(Step, ZO_F(name), ZO_F(state).def())
inline ZO_RECORD_DEFINE(Step)

// Required, optional, defaulted, skipped, nested, lists, maps, groups and any-JSON members.
struct Doc {
  std::string id;
  std::optional<std::string> note;
  std::uint32_t width = 1920;
  bool muted = false;
  std::vector<Step> steps;
  std::map<std::string, std::int64_t> counts;
  std::pair<std::uint32_t, std::string> pair{};
  std::tuple<bool, double, Weather> triple{};
  std::array<std::int32_t, 3> xyz{};
  Value extra;
  std::optional<Step> last;
};
ZO_RECORD(Doc, ZO_F(id), ZO_F(note), ZO_F(width).def(), ZO_F(muted).def().skip(), ZO_F(steps).def().skip(),
          ZO_F(counts).def().skip(), ZO_F(pair).def(), ZO_F(triple).def(), ZO_F(xyz).def(), ZO_F(extra).def().skip(),
          ZO_F(last).def().skip())
inline ZO_RECORD_DEFINE(Doc)

// Sixth field defaulted, seventh required: the array form reports the required one's position.
struct Gap {
  std::uint32_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0;
};
ZO_RECORD(Gap, ZO_F(a), ZO_F(b), ZO_F(c), ZO_F(d), ZO_F(e), ZO_F(f).def(), ZO_F(g))
inline ZO_RECORD_DEFINE(Gap)

struct One {
  std::string only;
};
ZO_RECORD(One, ZO_F(only))
inline ZO_RECORD_DEFINE(One)

struct Strict {
  std::string kind;
  std::uint32_t count = 0;
};
ZO_RECORD_STRICT(Strict, ZO_F(kind), ZO_FK(count, "n").def())
inline ZO_RECORD_DEFINE(Strict)

// A member with no JSON form on purpose: a cache the readers rebuild.
struct Cached {
  std::string name;
  std::optional<std::uint64_t> cache;
};
ZO_RECORD(Cached, ZO_F(name), ZO_UNLISTED(cache))
inline ZO_RECORD_DEFINE(Cached)

struct Lists {
  std::vector<std::vector<std::uint32_t>> nested;
  std::vector<Weather> weathers;
};
ZO_RECORD(Lists, ZO_F(nested).def(), ZO_F(weathers).def())
inline ZO_RECORD_DEFINE(Lists)

}  // namespace zo_test
