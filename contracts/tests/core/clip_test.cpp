/*
 * Checks the timeline clip: its JSON forms and the arithmetic that places it in time. The form
 * table fixes defaults, key order and the column of each error. The timing tests go from a clip's
 * length and end to the scaling used for retimed clips, then to the source time shown at a moment
 * of the clip and the duration a speed gives. Many rows sit at the limits of 64-bit integers or of
 * kMaxTimelineUs, where a plain sum or product would overflow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zo_contracts/clip.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using zo_test::FormCase;
using zo_test::check_forms;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(Clip, JsonForms) {
  // These are the five required fields without braces, so a row can append optional fields and
  // close the object itself.
  const std::string head = R"("id":"c1","asset_id":"a1","source_in_us":0,"source_out_us":1000,"timeline_start_us":0)";
  // image_duration_us is written even when null, but plan_ref, retime and a false slow_motion are
  // left out. Keys are case-sensitive, so Retime is skipped as unknown. Error columns point at the
  // last character read: a duplicate is reported at the closing quote of the second key, column 45
  // in the first such row, before missing fields are looked for.
  const FormCase cases[] = {
      {"{" + head + "}", "{" + head + R"(,"image_duration_us":null})"},
      {"{" + head + R"(,"image_duration_us":null,"plan_ref":null,"retime":null})", "{" + head + R"(,"image_duration_us":null})"},
      // Any key order in, declaration order out.
      {R"({"retime":{"slow_motion":true,"duration_us":5},"plan_ref":{"candidate_id":"k","beat_id":"b","run_id":"r"},"timeline_start_us":0,"source_out_us":1000,"source_in_us":0,"asset_id":"a1","id":"c1","image_duration_us":7})",
       "{" + head + R"(,"image_duration_us":7,"plan_ref":{"run_id":"r","beat_id":"b","candidate_id":"k"},"retime":{"duration_us":5,"slow_motion":true}})"},
      {"{" + head + R"(,"retime":{"duration_us":5,"slow_motion":false}})",
       "{" + head + R"(,"image_duration_us":null,"retime":{"duration_us":5}})"},
      {"{" + head + R"(,"Retime":{"duration_us":5},"note":[1,2]})", "{" + head + R"(,"image_duration_us":null})"},
      // Array form: six elements at least.
      {R"(["c1","a1",0,1000,0,null])", "{" + head + R"(,"image_duration_us":null})"},
      {R"(["c1","a1",0,1000,0,null,["r","b","k"]])",
       "{" + head + R"(,"image_duration_us":null,"plan_ref":{"run_id":"r","beat_id":"b","candidate_id":"k"}})"},
      {R"(["c1","a1",0,1000,0,null,null,[9]])", "{" + head + R"(,"image_duration_us":null,"retime":{"duration_us":9}})"},
      {R"(["c1","a1",0,1000,0])", "invalid length 5, expected struct Clip with 8 elements at line 1 column 20"},
      {R"(["c1","a1",0,1000,0,null,null,null,null])", "trailing characters at line 1 column 36"},
      // The reader takes what the timeline check refuses.
      {R"(["c1","a1",-5,-9,-1,3,null,[0,true]])",
       R"({"id":"c1","asset_id":"a1","source_in_us":-5,"source_out_us":-9,"timeline_start_us":-1,"image_duration_us":3,"retime":{"duration_us":0,"slow_motion":true}})"},
      {R"(["","",9223372036854775807,-9223372036854775808,0,9223372036854775807])",
       R"({"id":"","asset_id":"","source_in_us":9223372036854775807,"source_out_us":-9223372036854775808,"timeline_start_us":0,"image_duration_us":9223372036854775807})"},
      // Errors.
      {R"({"id":"c","asset_id":"a","source_in_us":0,"source_out_us":1})", "missing field `timeline_start_us` at line 1 column 60"},
      {R"({"asset_id":"a"})", "missing field `id` at line 1 column 16"},
      {R"({"image_duration_us":null,"image_duration_us":5})", "duplicate field `image_duration_us` at line 1 column 45"},
      {R"({"plan_ref":null,"plan_ref":null})", "duplicate field `plan_ref` at line 1 column 27"},
      {R"({"source_in_us":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
      {R"({"source_in_us":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 19"},
      {R"({"source_in_us":1e6})", "invalid type: floating point `1000000.0`, expected i64 at line 1 column 19"},
      {R"({"timeline_start_us":"0"})", "invalid type: string \"0\", expected i64 at line 1 column 24"},
      {"{" + head + R"(,"plan_ref":{"run_id":"r","beat_id":"b"}})", "missing field `candidate_id` at line 1 column 126"},
      {"{" + head + R"(,"retime":[]})", "invalid length 0, expected struct Retime with 2 elements at line 1 column 98"},
      {"{" + head + R"(,"plan_ref":["r","b"]})", "invalid length 2, expected struct PlanRef with 3 elements at line 1 column 107"},
      {"{" + head + R"(,"retime":{"slow_motion":true}})", "missing field `duration_us` at line 1 column 116"},
      {"{" + head + R"(,"retime":7})", "invalid type: integer `7`, expected struct Retime at line 1 column 97"},
      {"null", "invalid type: null, expected struct Clip at line 1 column 4"},
  };
  check_forms<Clip>(cases, zo_test::Readings::text_round_trip);
}

TEST(Clip, PrettyForm) {
  // The fields not named here keep their defaults, so the output also shows that zeros and a null
  // image duration are written, whereas the unset plan_ref is not.
  Clip c{.id = "c", .asset_id = "a", .source_out_us = 5, .retime = Retime{.duration_us = 10}};
  EXPECT_EQ(*json::write(c, 2),
            "{\n  \"id\": \"c\",\n  \"asset_id\": \"a\",\n  \"source_in_us\": 0,\n  \"source_out_us\": 5,\n"
            "  \"timeline_start_us\": 0,\n  \"image_duration_us\": null,\n  \"retime\": {\n"
            "    \"duration_us\": 10\n  }\n}");
}

TEST(ClipTiming, Length) {
  struct Row {
    const char* label;
    Clip clip;
    std::optional<std::int64_t> length, end;
  };
  // An image duration takes priority over a retime, and a retime over the source range. A reversed
  // range is not an error here: 4 - 10 gives -6. Length is empty when the subtraction overflows,
  // and then so is the end; the end can also be empty by itself, as when 1 is added to the largest
  // length.
  const Row rows[] = {
      {"video", {.source_in_us = 100, .source_out_us = 600, .timeline_start_us = 50}, 500, 550},
      {"photo", {.timeline_start_us = 10, .image_duration_us = 3000000}, 3000000, 3000010},
      {"photo wins over retime", {.image_duration_us = 4, .retime = Retime{.duration_us = 9}}, 4, 4},
      {"retime", {.source_in_us = 0, .source_out_us = 1000, .retime = Retime{.duration_us = 2000}}, 2000, 2000},
      {"reversed range", {.source_in_us = 10, .source_out_us = 4}, -6, -6},
      {"range overflows", {.source_in_us = -1, .source_out_us = kI64Max}, std::nullopt, std::nullopt},
      {"range at the edge", {.source_in_us = 0, .source_out_us = kI64Max}, kI64Max, kI64Max},
      {"end overflows", {.timeline_start_us = 1, .image_duration_us = kI64Max}, kI64Max, std::nullopt},
      {"end at 2^53-1", {.timeline_start_us = kMaxTimelineUs - 5, .image_duration_us = 5}, 5, kMaxTimelineUs},
      {"negative end", {.timeline_start_us = kI64Min, .image_duration_us = -1}, -1, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.clip.length_us(), r.length);
    EXPECT_EQ(r.clip.end_us(), r.end);
  }
  EXPECT_EQ(checked_add(kI64Max, 0), kI64Max);
  EXPECT_EQ(checked_add(kI64Max, 1), std::nullopt);
  EXPECT_EQ(checked_add(kI64Min, -1), std::nullopt);
  // checked_add refuses only what int64 cannot hold, so a sum beyond the timeline limit still
  // comes back.
  EXPECT_EQ(checked_add(kMaxTimelineUs, kMaxTimelineUs), 2 * kMaxTimelineUs);
}

TEST(ClipTiming, RetimeScale) {
  struct Row {
    std::int64_t range, t, duration, expected;
  };
  // The result is range * t / duration rounded to nearest with halves going up, so 3 * 1 / 2 = 1.5
  // gives 2. The product has to be formed in more than 64 bits, and a quotient too large for int64
  // stops at its maximum. In the last row the limit is odd, so three times it is odd as well and
  // its half rounds up.
  const Row rows[] = {
      {1000, 500, 2000, 250},
      {1, 1, 2, 1},         // 0.5 rounds up
      {1, 1, 3, 0},         // 0.333 rounds down
      {2, 1, 3, 1},         // 0.667 rounds up
      {3, 1, 2, 2},         // 1.5 rounds up
      {5, 1, 4, 1},         // 1.25
      {0, 7, 3, 0},
      {7, 0, 3, 0},
      // Two 53-bit factors: the product needs 106 bits.
      {kMaxTimelineUs, kMaxTimelineUs, kMaxTimelineUs, kMaxTimelineUs},
      {kMaxTimelineUs, kMaxTimelineUs - 1, kMaxTimelineUs, kMaxTimelineUs - 1},
      {kMaxTimelineUs, kMaxTimelineUs / 2, kMaxTimelineUs, kMaxTimelineUs / 2},
      {kI64Max, kI64Max, kI64Max, kI64Max},
      {kI64Max, kI64Max, 1, kI64Max},  // saturates
      {kMaxTimelineUs, 3, 2, (kMaxTimelineUs * 3 + 1) / 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.range << " * " << r.t << " / " << r.duration);
    EXPECT_EQ(retime_scale_us(r.range, r.t, r.duration), r.expected);
  }
}

TEST(ClipTiming, SourceTime) {
  struct Row {
    const char* label;
    Clip clip;
    std::int64_t t, expected;
  };
  const Clip video{.source_in_us = 1000, .source_out_us = 2000};
  // Here 1000 us of source are spread over 4000 us, so t = 2000 maps to 500 past the start, which
  // is 1500.
  const Clip slow{.source_in_us = 1000, .source_out_us = 2000, .retime = Retime{.duration_us = 4000}};
  // Here 3000 us of source play in 2000 us, so each timeline microsecond covers 1.5 of source.
  const Clip fast{.source_in_us = 0, .source_out_us = 3000, .retime = Retime{.duration_us = 2000}};
  // A photo stays at its start. For video the answer is kept between source_in_us and
  // source_out_us - 1, as the out point is exclusive: the slow clip at t = 4000 scales to 2000 and
  // is held at 1999. A retime of zero cannot be divided by, so it plays unscaled. With the start
  // near the top of int64, adding t must not wrap.
  const Row rows[] = {
      {"photo", {.source_in_us = 0, .source_out_us = 0, .image_duration_us = 5}, 3, 0},
      {"video start", video, 0, 1000},
      {"video middle", video, 250, 1250},
      {"video never past the end", video, 1000, 1999},
      {"video far past the end", video, kI64Max, 1999},
      {"negative t", video, -5, 1000},
      {"slow", slow, 2000, 1500},
      {"slow rounds halves up", slow, 2, 1001},    // 0.5
      {"slow rounds down", slow, 1, 1000},         // 0.25
      {"slow at the end", slow, 4000, 1999},
      {"fast", fast, 1000, 1500},
      {"fast at the last microsecond", fast, 1999, 2999},  // 2998.5 rounds up
      {"zero retime plays unscaled", {.source_in_us = 0, .source_out_us = 100, .retime = Retime{}}, 40, 40},
      {"large range", {.source_in_us = 0, .source_out_us = kMaxTimelineUs, .retime = Retime{.duration_us = kMaxTimelineUs}},
       kMaxTimelineUs - 1, kMaxTimelineUs - 1},
      {"source_in near the top", {.source_in_us = kI64Max - 10, .source_out_us = kI64Max}, kI64Max, kI64Max - 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.clip.source_time_us(r.t), r.expected);
  }
}

TEST(ClipTiming, RetimeDuration) {
  struct Row {
    std::int64_t range;
    double speed;
    std::optional<std::int64_t> expected;
  };
  // The duration is range / speed, rounded with halves away from zero and never below 1, even for
  // an empty range. A speed that is zero, negative, NaN or infinite gives no duration; infinity
  // needs its own refusal, since 1000 divided by it is 0 and would be raised to 1. Results above
  // the timeline limit are refused too, as when the largest range plays at half speed.
  const Row rows[] = {
      {1000, 0.5, 2000},
      {1000, 2.0, 500},
      {1000, 3.0, 333},
      {1001, 2.0, 501},  // 500.5 rounds away from zero
      {1003, 2.0, 502},  // 501.5
      {5, 4.0, 1},       // 1.25
      {1, 4.0, 1},       // 0.25, raised to 1
      {0, 2.0, 1},
      {1000, 0.0, std::nullopt},
      {1000, -1.0, std::nullopt},
      {1000, std::nan(""), std::nullopt},
      {1000, INFINITY, std::nullopt},
      {kMaxTimelineUs, 1.0, kMaxTimelineUs},
      {kMaxTimelineUs, 0.5, std::nullopt},
      {1000, 1e-300, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.range << " / " << r.speed);
    EXPECT_EQ(retime_duration_us(r.range, r.speed), r.expected);
  }
}

}  // namespace
