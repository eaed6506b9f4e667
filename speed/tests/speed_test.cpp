/*
 * Runs fit and check_slow over tables of named cases and compares the complete outcome, message
 * texts included. Each row holds the inputs and the one result expected, and the loop under the
 * table puts the row's name into the trace so that a failure can be located. Some rows break two
 * rules at once, which pins the order in which the rules are checked.
 */
#include "zo_speed/speed.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using zo_speed::FittedRange;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// As a double this rounds up to 2^63, one past the 64-bit range, so the rows that use it depend on
// the saturating conversion.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// These three texts repeat those in fit word for word; a change of wording has to be made in both
// places.
constexpr const char* kBadFactors = "变速范围无效：下限须在 0 到 1 之间，上限不小于 1";
constexpr const char* kBadSpeed = "基准速度必须为正数";
constexpr const char* kBadRange = "变速的源区间或目标时长无效";

struct Refusal {
  const char* code;
  const char* message;
};

// The alternative held by `expected` picks the branch of the loop: a FittedRange means fit must
// succeed, a Refusal that it must fail with this code and message and without details.
struct FitCase {
  const char* name;
  std::int64_t in, out, duration, target;
  double speed, lower, upper;
  std::variant<FittedRange, Refusal> expected;
};

// Small numbers cover the rounding: a target of 5 at speed 0.5 needs 2.5, taken as 3, and a target
// of 1 at speed 0.1 needs 0.1, raised to 1. In the saturating rows, speed 1e300 pushes the need to
// the 64-bit maximum, so the whole source serves a clip of length 1, while the widest span at
// speed 1 equals its saturated need and stays whole.
TEST(Fit, ChoosesTheRangeAndLengthOrRefuses) {
  // The first rows sit on and around each limit. With a need of 9,500,000, spans from 8,550,000
  // (lower 0.9) to 10,450,000 (upper 1.1) are kept; a longer one is cut to 9,500,000 and a shorter
  // one grows to 8,550,000. Where the source has only 8,000,000, the clip shrinks to 8,000,000 /
  // 0.9 = 8,888,889. At speed 2 a target of 4,000,000 needs 8,000,000 of source.
  const FitCase cases[] = {
      // Speed 1 within [0.9, 1.1], a target of 9.5 s: the source needed is 9.5 s.
      {"a little long is sped up", 0, 10'000'000, 20'000'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{0, 10'000'000, 9'500'000}},
      {"exactly upper times the need is kept", 0, 10'450'000, 20'000'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{0, 10'450'000, 9'500'000}},
      {"too long is cut at the current speed", 0, 12'000'000, 20'000'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{0, 9'500'000, 9'500'000}},
      {"exactly the need is kept", 3, 9'500'003, 20'000'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{3, 9'500'003, 9'500'000}},
      {"a little short is slowed down", 0, 9'000'000, 20'000'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{0, 9'000'000, 9'500'000}},
      {"exactly lower times the need is kept", 0, 8'550'000, 20'000'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{0, 8'550'000, 9'500'000}},
      {"too short grows forward", 0, 8'000'000, 20'000'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{0, 8'550'000, 9'500'000}},
      {"growing is moved back by the source end", 15'000'000, 16'000'000, 20'000'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{11'450'000, 20'000'000, 9'500'000}},
      {"a source just long enough is used whole", 5'000'000, 6'000'000, 8'550'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{0, 8'550'000, 9'500'000}},
      {"a short source shortens the clip", 0, 8'000'000, 8'000'000, 9'500'000, 1, 0.9, 1.1,
       FittedRange{0, 8'000'000, 8'888'889}},
      {"the current speed scales the need", 0, 10'000'000, 40'000'000, 4'000'000, 2, 0.9, 1.1,
       FittedRange{0, 8'000'000, 4'000'000}},
      {"the slowest change is speed times lower", 0, 1'000'000, 40'000'000, 4'000'000, 2, 0.5, 1,
       FittedRange{0, 4'000'000, 4'000'000}},
      {"need rounds half away from zero", 0, 2, 10, 5, 0.5, 1, 1, FittedRange{0, 3, 5}},
      {"need is at least 1", 7, 8, 10, 1, 0.1, 1, 1, FittedRange{7, 8, 1}},
      {"the shortened clip is at least 1", 0, 1, 1, 1'000'000, 1e12, 1, 1, FittedRange{0, 1, 1}},
      {"factors of 1 are accepted", 0, 10'000'000, 20'000'000, 9'500'000, 1, 1, 1,
       FittedRange{0, 9'500'000, 9'500'000}},
      // Products beyond the 64-bit range saturate instead of overflowing the conversion.
      {"a need beyond the range saturates", 0, 1'000'000, 2'000'000, kMax, 1e300, 0.5, 2,
       FittedRange{0, 2'000'000, 1}},
      {"the widest range is cut, not overflowed", 0, kMax, kMax, kMax, 1, 0.9, 1.1, FittedRange{0, kMax, kMax}},

      {"lower 0", 0, 10, 10, 10, 1, 0, 1.1, Refusal{"invalid_speed", kBadFactors}},
      {"lower above 1", 0, 10, 10, 10, 1, 1.01, 1.1, Refusal{"invalid_speed", kBadFactors}},
      {"upper below 1", 0, 10, 10, 10, 1, 0.9, 0.99, Refusal{"invalid_speed", kBadFactors}},
      {"lower NaN", 0, 10, 10, 10, 1, kNaN, 1.1, Refusal{"invalid_speed", kBadFactors}},
      {"upper infinite", 0, 10, 10, 10, 1, 0.9, kInf, Refusal{"invalid_speed", kBadFactors}},
      {"factors checked before the speed", 0, 10, 10, 10, kNaN, 0, 1, Refusal{"invalid_speed", kBadFactors}},
      {"speed 0", 0, 10, 10, 10, 0, 0.9, 1.1, Refusal{"invalid_speed", kBadSpeed}},
      {"speed negative", 0, 10, 10, 10, -1, 0.9, 1.1, Refusal{"invalid_speed", kBadSpeed}},
      {"speed NaN", 0, 10, 10, 10, kNaN, 0.9, 1.1, Refusal{"invalid_speed", kBadSpeed}},
      {"speed infinite", 0, 10, 10, 10, kInf, 0.9, 1.1, Refusal{"invalid_speed", kBadSpeed}},
      {"speed checked before the range", 0, 0, 0, 0, 0, 0.9, 1.1, Refusal{"invalid_speed", kBadSpeed}},
      {"target 0", 0, 10, 10, 0, 1, 0.9, 1.1, Refusal{"invalid_range", kBadRange}},
      {"negative start", -1, 10, 10, 10, 1, 0.9, 1.1, Refusal{"invalid_range", kBadRange}},
      {"empty range", 5, 5, 10, 10, 1, 0.9, 1.1, Refusal{"invalid_range", kBadRange}},
      {"reversed range", 6, 5, 10, 10, 1, 0.9, 1.1, Refusal{"invalid_range", kBadRange}},
      {"source duration 0", 0, 10, 0, 10, 1, 0.9, 1.1, Refusal{"invalid_range", kBadRange}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zo_speed::fit(c.in, c.out, c.duration, c.target, c.speed, c.lower, c.upper);
    if (const auto* want = std::get_if<FittedRange>(&c.expected)) {
      // ASSERT leaves the test at this point, because the lines below read a value that a failed
      // result does not have; the remaining rows are then not run.
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->source_in_us, want->source_in_us);
      EXPECT_EQ(r->source_out_us, want->source_out_us);
      EXPECT_EQ(r->duration_us, want->duration_us);
    } else {
      const auto& refusal = std::get<Refusal>(c.expected);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, refusal.code);
      EXPECT_EQ(r.error().message, refusal.message);
      EXPECT_EQ(r.error().details, std::nullopt);
    }
  }
}

// An empty `expected` means the slow motion is allowed; otherwise it is the whole sentence
// check_slow must return.
struct SlowCase {
  const char* name;
  bool is_photo;
  std::optional<double> frame_rate;
  double speed;
  std::optional<std::string> expected;
};

TEST(CheckSlow, AllowsOrSaysWhyNot) {
  zo_contracts::SpeedConfig config;
  // The limits 0.5, 0.9 and 50 also stand in the sentences expected below, so a change here has to
  // be made there too.
  config.slow_min = 0.5;
  config.slow_max = 0.9;
  config.slow_min_fps = 50;
  const std::string photo = "照片不能做慢动作，去掉 speed";
  const std::string unknown_rate = "这段素材的帧率未知，不能做慢动作，去掉 speed";
  auto out_of_range = [](const char* speed) {
    return fmt::format("慢动作速度须在 0.5 到 0.9 之间，现在是 {}", speed);
  };
  auto too_slow = [](const char* rate) {
    return fmt::format("这段素材是 {} 帧/秒，慢动作只用于 50 帧/秒及以上的素材，去掉 speed 或换一段高帧率素材", rate);
  };
  // Two rows fix which reason wins: a photo at speed 3 is refused as a photo, and speed 0.3 with
  // an unknown rate is refused for its speed. At the frame rate limit, 49.99 plus 0.01 reaches 50
  // while 49.98 falls short.
  const SlowCase cases[] = {
      {"allowed", false, 60, 0.7, std::nullopt},
      {"the lowest speed is allowed", false, 60, 0.5, std::nullopt},
      {"the highest speed is allowed", false, 60, 0.9, std::nullopt},
      {"49.99 fps reaches 50 with the slack", false, 49.99, 0.7, std::nullopt},
      {"a photo, even out of range", true, std::nullopt, 3, photo},
      {"a photo with a good speed", true, 60, 0.5, photo},
      {"below the lowest speed, rate unknown", false, std::nullopt, 0.3, out_of_range("0.3")},
      {"above the highest speed", false, 60, 1, out_of_range("1")},
      {"speed NaN", false, 60, std::numeric_limits<double>::quiet_NaN(), out_of_range("nan")},
      {"speed infinite", false, 60, std::numeric_limits<double>::infinity(), out_of_range("inf")},
      {"rate unknown", false, std::nullopt, 0.5, unknown_rate},
      {"rate 0", false, 0.0, 0.5, unknown_rate},
      {"rate negative", false, -60.0, 0.5, unknown_rate},
      {"rate NaN", false, std::numeric_limits<double>::quiet_NaN(), 0.5, unknown_rate},
      {"rate infinite", false, std::numeric_limits<double>::infinity(), 0.5, unknown_rate},
      {"29.97 fps is written 30", false, 29.97, 0.5, too_slow("30")},
      {"24.5 fps rounds half away from zero", false, 24.5, 0.5, too_slow("25")},
      {"49.98 fps misses by more than the slack", false, 49.98, 0.5, too_slow("50")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zo_speed::check_slow(c.is_photo, c.frame_rate, config, c.speed), c.expected);
  }
}

// The limits 0.25, 1 and 59.94 must appear in the sentences without padding zeros and without
// being rounded.
TEST(CheckSlow, WritesTheSettingsInShortestForm) {
  zo_contracts::SpeedConfig config;
  config.slow_min = 0.25;
  config.slow_max = 1;
  config.slow_min_fps = 59.94;
  EXPECT_EQ(zo_speed::check_slow(false, 60, config, 2), "慢动作速度须在 0.25 到 1 之间，现在是 2");
  EXPECT_EQ(zo_speed::check_slow(false, 30, config, 0.5),
            "这段素材是 30 帧/秒，慢动作只用于 59.94 帧/秒及以上的素材，去掉 speed 或换一段高帧率素材");
  // With a minimum of 0 even 1 fps is enough, though a rate that is missing or not positive would
  // still be refused.
  config.slow_min_fps = 0;
  EXPECT_EQ(zo_speed::check_slow(false, 1, config, 0.5), std::nullopt);
}

}  // namespace
