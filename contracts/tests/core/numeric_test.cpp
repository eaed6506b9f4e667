/*
 * Pins the edge behaviour of the numeric and calendar helpers with tables of inputs and exact
 * results. Conversions and time arithmetic clamp to the limits of the target type, whereas day
 * counts report overflow as an empty optional. Number text is covered both ways: writing without
 * an exponent and reading with strict syntax but tolerant range.
 */
#include "zo_contracts/numeric.hpp"

#include "zo_contracts/calendar.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using zo_contracts::plain_number;
using zo_contracts::saturating_cast;
using zo_contracts::saturating_round;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(Numeric, SaturatingConversionsNeverOverflow) {
  // One input is checked three ways: truncated to 64 and to 32 bits, and rounded with halves going
  // away from zero. So 2.5 gives 2, 2 and 3, while -2.5 gives -2, a clamped 0 and -3.
  struct Row {
    double x;
    std::int64_t i64;
    std::uint32_t u32;
    std::int64_t rounded;
  };
  // The literal 9223372036854775807.0 is stored as 2^63, one above the signed maximum, where a
  // plain cast would be undefined. 4294967295.9 still fits 32 bits once truncated, but rounds up
  // to 4294967296. NaN becomes 0.
  const Row rows[] = {
      {0.0, 0, 0, 0},
      {2.5, 2, 2, 3},
      {-2.5, -2, 0, -3},
      {-0.4, 0, 0, 0},
      {4294967295.9, 4294967295, 4294967295u, 4294967296},
      {4294967296.0, 4294967296, 4294967295u, 4294967296},
      {9223372036854775807.0, std::numeric_limits<std::int64_t>::max(), 4294967295u,
       std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::min()},
      {kInf, std::numeric_limits<std::int64_t>::max(), 4294967295u, std::numeric_limits<std::int64_t>::max()},
      {-kInf, std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::min()},
      {kNan, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.x);
    EXPECT_EQ(saturating_cast<std::int64_t>(r.x), r.i64);
    EXPECT_EQ(saturating_cast<std::uint32_t>(r.x), r.u32);
    EXPECT_EQ(saturating_round<std::int64_t>(r.x), r.rounded);
  }
}

TEST(Numeric, SaturatingTimeArithmetic) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t a, b, sum, difference;
  };
  // The last two rows differ in a subtle way. 0 minus the minimum is 2^63, which does not fit and
  // clamps; -1 minus the minimum is exactly the maximum. Negating the second operand and then
  // adding would overflow in both.
  const Row rows[] = {
      {1, 2, 3, -1},
      {kMax, 1, kMax, kMax - 1},
      {kMax, -1, kMax - 1, kMax},
      {kMin, -1, kMin, kMin + 1},
      {kMin, 1, kMin + 1, kMin},
      {0, kMin, kMin, kMax},
      {-1, kMin, kMin, kMax},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.a << " " << r.b);
    EXPECT_EQ(zo_contracts::saturating_add(r.a, r.b), r.sum);
    EXPECT_EQ(zo_contracts::saturating_sub(r.a, r.b), r.difference);
  }
}

TEST(Numeric, PlainNumberIsShortestWithoutExponent) {
  EXPECT_EQ(plain_number(2.0), "2");
  EXPECT_EQ(plain_number(29.97), "29.97");
  EXPECT_EQ(plain_number(0.1), "0.1");
  EXPECT_EQ(plain_number(1e-7), "0.0000001");
  EXPECT_EQ(plain_number(-6.0), "-6");
  EXPECT_EQ(plain_number(1e21), "1000000000000000000000");
  // Widening 0.9f to double keeps the float's rounding error, and the shortest text that
  // identifies that double shows it.
  EXPECT_EQ(plain_number(static_cast<double>(0.9f)), "0.8999999761581421");
}

TEST(Calendar, DayCountsAreCheckedNotWrapped) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t y, m, d;
    std::optional<std::int64_t> days;
  };
  // Out-of-range days simply count on from the start of the month: 2023-02-01 is day 19389, and 30
  // more give 19419. For 2024-01-01, day 19723, a day of kMin gives kMin + 19722, which fits.
  // December 1969 starts at -31, so the same day value falls below the range.
  const Row rows[] = {
      {1970, 1, 1, 0},
      {2000, 2, 29, 11016},
      {2023, 2, 31, 19419},  // rolls over into March
      {1969, 12, 31, -1},
      {-4713, 11, 24, -2440588},
      {kMax, 12, 31, std::nullopt},
      {kMin, 1, 1, std::nullopt},
      {2024, kMax, 1, std::nullopt},
      {2024, 1, kMin, kMin + 19722},  // near the edge, still inside
      {1969, 12, kMin, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.y << "-" << r.m << "-" << r.d);
    EXPECT_EQ(zo_contracts::days_from_civil(r.y, r.m, r.d), r.days);
  }
}

TEST(Numeric, ParseF64TakesWhatAFloatReaderTakes) {
  // Written without exponents, these are 1e-401 and 1e400, beyond what a double can hold at either
  // end, so range handling is tested apart from exponent parsing.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const std::string huge = "1" + std::string(400, '0');
  struct Row {
    std::string text;
    std::optional<double> want;
  };
  // Being out of range is not a failure: too large gives infinity, too small gives 0. Syntax is
  // strict, and the whole text must be a number, so surrounding spaces, a second sign, hex or an
  // exponent without digits give no value.
  const Row rows[] = {
      {"1", 1.0},
      {"+1.5", 1.5},
      {"-0.25", -0.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"1e400", kInf},
      {huge, kInf},
      {"1e-400", 0.0},
      {tiny, 0.0},
      {"0.001e-400", 0.0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 20));
    EXPECT_EQ(zo_contracts::parse_f64(r.text), r.want);
  }
  // NaN compares unequal to itself, so it cannot be a table row checked with EXPECT_EQ.
  auto nan = zo_contracts::parse_f64("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
