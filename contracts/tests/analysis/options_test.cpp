/*
 * Checks the option records of the analysis tools in two separate stages: reading, which fills
 * gaps with defaults and checks types and integer ranges, and validation, which judges the values
 * themselves. A scene threshold of 150 therefore reads without error and fails only when
 * validated. Nearly all inputs go through a parsed value, so their errors carry no line and
 * column. The 32-bit floats have a test of their own because their digits differ between the
 * record's text and its generic value.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zo_contracts/analysis/options.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;
using zo_test::via_value;

// Reading cannot produce this from JSON, but a record filled in memory can hold it, so validation
// has to catch it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pins the defaults, the order of the written keys and the treatment of partial and wrong input.
TEST(AnalysisOptions, DefaultsAndForms) {
  // The outcome is computed while the table is built, so rows from different option types and
  // readers fit in one table of strings.
  struct Row {
    std::string got;
    std::string expected;
  };
  // These five texts state the default values a second time, outside the records. A changed
  // default has to be changed here as well.
  const std::string temporal = R"({"scene_threshold":10.0})";
  const std::string quality = R"({"black_ratio":0.98,"black_pixel_threshold":0.1,"black_min_seconds":0.5,)"
                              R"("freeze_noise":0.001,"freeze_min_seconds":2.0,"blur_threshold":7.5,)"
                              R"("dark_luma":24.0,"bright_luma":232.0})";
  const std::string audio = R"({"silence_db":-50.0,"silence_min_seconds":0.5})";
  // The thresholds are 32-bit floats and appear in their shortest spelling, while interval_us and
  // the two sizes are integers and carry no decimal point.
  const std::string person = R"({"interval_us":1000000,"max_width":640,"max_height":640,"score_threshold":0.9,)"
                             R"("nms_threshold":0.3,"similarity_threshold":0.363})";
  // window_seconds is an integer and stays 3, unlike fps, which is written as 20.0.
  const std::string shake = R"({"fps":20.0,"long_side":160,"sigma_s":0.3,"cross_eps_px":0.04,"min_swing_pct":0.8,)"
                            R"("min_crossings":2.5,"window_seconds":3})";
  // An empty object and an empty array both give the defaults, and a short array fills members
  // from the front: [0.5,0.2] sets black_ratio and black_pixel_threshold and leaves the other six.
  // Too many elements still fail. Integers that are too large fail in two ways:
  // 9223372036854775808 is still held as an integer and is out of range for i64, while
  // 18446744073709551616 exceeds 64 bits, becomes a float and is refused for its type. 1e3 is a
  // float too, whatever its value.
  const Row rows[] = {
      {*to_json(TemporalOptions{}), temporal},
      {*to_json(QualityOptions{}), quality},
      {*to_json(AudioOptions{}), audio},
      {*to_json(PersonOptions{}), person},
      {*to_json(ShakeOptions{}), shake},
      {via_value<TemporalOptions>("{}"), temporal},
      {via_value<TemporalOptions>("[]"), temporal},
      {via_value<QualityOptions>("{}"), quality},
      {via_value<AudioOptions>("[]"), audio},
      {via_value<PersonOptions>("{}"), person},
      {via_value<ShakeOptions>("{}"), shake},
      {via_value<TemporalOptions>(R"({"scene_threshold":10})"), temporal},
      {via_value<TemporalOptions>(R"({"scene_threshold":150,"x":1})"), R"({"scene_threshold":150.0})"},
      {via_value<QualityOptions>(R"([0.5,0.2])"),
       R"({"black_ratio":0.5,"black_pixel_threshold":0.2,"black_min_seconds":0.5,"freeze_noise":0.001,)"
       R"("freeze_min_seconds":2.0,"blur_threshold":7.5,"dark_luma":24.0,"bright_luma":232.0})"},
      {via_value<ShakeOptions>(R"({"window_seconds":4})"),
       R"({"fps":20.0,"long_side":160,"sigma_s":0.3,"cross_eps_px":0.04,"min_swing_pct":0.8,"min_crossings":2.5,)"
       R"("window_seconds":4})"},
      {via_value<AudioOptions>(R"([1,2,3])"), "invalid length 3, expected fewer elements in array"},
      {via_value<PersonOptions>(R"({"interval_us":1.5})"), "invalid type: floating point `1.5`, expected i64"},
      {via_value<PersonOptions>(R"({"interval_us":10.0})"), "invalid type: floating point `10.0`, expected i64"},
      {via_value<PersonOptions>(R"({"interval_us":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {via_value<PersonOptions>(R"({"interval_us":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {via_value<PersonOptions>(R"({"max_width":-1})"), "invalid value: integer `-1`, expected u32"},
      {via_value<PersonOptions>(R"({"max_width":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {via_value<PersonOptions>(R"({"max_height":1e3})"), "invalid type: floating point `1000.0`, expected u32"},
      {via_value<PersonOptions>(R"({"score_threshold":null})"), "invalid type: null, expected f32"},
      {via_value<ShakeOptions>(R"({"fps":null})"), "invalid type: null, expected f64"},
      {via_value<TemporalOptions>(R"(null)"), "invalid type: null, expected struct TemporalOptions"},
      {via_value<QualityOptions>(R"(1)"), "invalid type: integer `1`, expected struct QualityOptions"},
      {via_value<AudioOptions>(R"("x")"), "invalid type: string \"x\", expected struct AudioOptions"},
      {via_value<PersonOptions>(R"(true)"), "invalid type: boolean `true`, expected struct PersonOptions"},
      {via_value<ShakeOptions>(R"(2.5)"), "invalid type: floating point `2.5`, expected struct ShakeOptions"},
      {zo_test::via_text<ShakeOptions>(R"({"fps":1,"fps":2})"), "duplicate field `fps` at line 1 column 14"},
  };
  for (const auto& r : rows) {
    // Rows have no label, so the expected text identifies the one that failed.
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(r.got, r.expected);
  }
}

// A 32-bit float: the shortest text of its own width in JSON text, its 64-bit widening once the
// record is a generic value; both read back to the same 32-bit value.
TEST(AnalysisOptions, F32GoldenValues) {
  // The defaults are compared with float literals first, because the digits expected below are the
  // widened forms of exactly these three numbers.
  PersonOptions o;
  EXPECT_EQ(o.score_threshold, 0.9f);
  EXPECT_EQ(o.nms_threshold, 0.3f);
  EXPECT_EQ(o.similarity_threshold, 0.363f);
  auto v = to_json_value(o);
  ASSERT_TRUE(v);
  // Once in a generic value, 0.9f has become the double nearest to it and is written with all its
  // digits. The keys also come out in alphabetical order here, max_height before max_width, unlike
  // in the record's own text.
  EXPECT_EQ(*json::write_value(*v),
            R"({"interval_us":1000000,"max_height":640,"max_width":640,"nms_threshold":0.30000001192092896,)"
            R"("score_threshold":0.8999999761581421,"similarity_threshold":0.3630000054836273})");
  // Narrowing the widened number gives back the same 32-bit float, so equality holds without a
  // tolerance. The next two lines repeat this through the value's text and through the record's
  // text.
  EXPECT_EQ(*from_json_value<PersonOptions>(*v), o);
  EXPECT_EQ(*from_json<PersonOptions>(*json::write_value(*v)), o);
  EXPECT_EQ(*from_json<PersonOptions>(*to_json(o)), o);
  // The two generic values differ although they read back to the same record.
  EXPECT_NE(*v, *json::parse_value(*to_json(o)));
  // A trip through the generic value leaves no trace in the record's text: the short spelling
  // returns.
  EXPECT_EQ(*to_json(*from_json_value<PersonOptions>(*v)), *to_json(o));
}

// Pins the accepted ranges from both sides, with values on a limit and just beyond it.
TEST(AnalysisOptions, Validation) {
  auto temporal = [](double t) { return TemporalOptions{t}.validate(); };
  // Starts from the defaults and lets the caller change some fields. As the defaults are valid by
  // themselves, a refusal comes from the changed field. The person and shake helpers work the same
  // way.
  auto quality = [](auto set) {
    QualityOptions o;
    set(o);
    return o.validate();
  };
  auto person = [](auto set) {
    PersonOptions o;
    set(o);
    return o.validate();
  };
  auto shake = [](auto set) {
    ShakeOptions o;
    set(o);
    return o.validate();
  };
  // The result is stored when the row is built, so the loop needs no knowledge of the option type.
  struct Row {
    const char* label;
    Result<void> got;
    const char* message;  // nullptr: accepted
  };
  // There is one message per option type here, whichever field is at fault. A row therefore proves
  // that the record was refused, and the label tells which field was meant.
  const char* kT = "镜头变化阈值必须在 0 到 100 之间";
  const char* kQ = "画质阈值无效";
  const char* kP = "人物分析采样与阈值无效";
  const char* kS = "抖动检测参数无效";
  // NaN needs its own rows because it is neither below nor above a limit, so a check that only
  // looks for values outside the range would let it pass. Some limits are open: black_ratio may be
  // 0 but black_min_seconds may not, and dark_luma has to be strictly below bright_luma, so 100
  // for both is refused.
  const Row rows[] = {
      {"temporal default", TemporalOptions{}.validate(), nullptr},
      {"temporal 0", temporal(0), nullptr},
      {"temporal 100", temporal(100), nullptr},
      {"temporal 100.0001", temporal(100.0001), kT},
      {"temporal -0.5", temporal(-0.5), kT},
      {"temporal 150", temporal(150), kT},
      {"temporal NaN", temporal(kNaN), kT},
      {"temporal inf", temporal(kInf), kT},
      {"quality default", QualityOptions{}.validate(), nullptr},
      {"quality bounds", quality([](QualityOptions& o) {
         // Several limits are set at once: if any of them were exclusive, the row would fail. 255
         // is accepted here and 255.5 refused below.
         o.black_ratio = 1;
         o.dark_luma = 0;
         o.bright_luma = 255;
         o.blur_threshold = 0;
       }),
       nullptr},
      {"black_ratio 0", quality([](QualityOptions& o) { o.black_ratio = 0; }), nullptr},
      {"black_min_seconds 0", quality([](QualityOptions& o) { o.black_min_seconds = 0; }), kQ},
      {"dark = bright", quality([](QualityOptions& o) { o.dark_luma = o.bright_luma = 100; }), kQ},
      {"freeze_noise 1.0000001", quality([](QualityOptions& o) { o.freeze_noise = 1.0000001; }), kQ},
      {"bright 255.5", quality([](QualityOptions& o) { o.bright_luma = 255.5; }), kQ},
      {"blur NaN", quality([](QualityOptions& o) { o.blur_threshold = kNaN; }), kQ},
      {"black_pixel -0.1", quality([](QualityOptions& o) { o.black_pixel_threshold = -0.1; }), kQ},
      {"freeze_min inf", quality([](QualityOptions& o) { o.freeze_min_seconds = kInf; }), kQ},
      {"person default", PersonOptions{}.validate(), nullptr},
      {"score -0.0, similarity -1", person([](PersonOptions& o) {
         // Negative zero compares equal to zero, so it passes a lower limit of 0. The similarity
         // may go down to -1, unlike the score, and -1.5 is refused below.
         o.score_threshold = -0.0f;
         o.similarity_threshold = -1;
       }),
       nullptr},
      {"interval 0", person([](PersonOptions& o) { o.interval_us = 0; }), kP},
      {"max_height 0", person([](PersonOptions& o) { o.max_height = 0; }), kP},
      {"max_width 0", person([](PersonOptions& o) { o.max_width = 0; }), kP},
      {"score 1.0000001", person([](PersonOptions& o) { o.score_threshold = 1.0000001f; }), kP},
      {"nms NaN", person([](PersonOptions& o) { o.nms_threshold = std::nanf(""); }), kP},
      {"similarity -1.5", person([](PersonOptions& o) { o.similarity_threshold = -1.5f; }), kP},
      {"shake default", ShakeOptions{}.validate(), nullptr},
      {"shake bounds", shake([](ShakeOptions& o) {
         // The largest fps and long_side used here pass, and 641 is refused below. A window of 101
         // passes while 4 fails, so size is not the reason: 101 and the default 3 are odd, 4 is
         // even.
         o.fps = 60;
         o.long_side = 640;
         o.sigma_s = 0.05;
         o.cross_eps_px = 0;
         o.min_crossings = 0;
         o.window_seconds = 101;
       }),
       nullptr},
      {"fps 4.9", shake([](ShakeOptions& o) { o.fps = 4.9; }), kS},
      {"long_side 63", shake([](ShakeOptions& o) { o.long_side = 63; }), kS},
      {"long_side 641", shake([](ShakeOptions& o) { o.long_side = 641; }), kS},
      {"sigma 2.01", shake([](ShakeOptions& o) { o.sigma_s = 2.01; }), kS},
      {"cross_eps -0.1", shake([](ShakeOptions& o) { o.cross_eps_px = -0.1; }), kS},
      {"min_swing 0", shake([](ShakeOptions& o) { o.min_swing_pct = 0; }), kS},
      {"min_crossings NaN", shake([](ShakeOptions& o) { o.min_crossings = kNaN; }), kS},
      {"window 4", shake([](ShakeOptions& o) { o.window_seconds = 4; }), kS},
      {"window 0", shake([](ShakeOptions& o) { o.window_seconds = 0; }), kS},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Rows without a message have no error to inspect, so the loop moves on before error() is
    // called.
    if (!r.message) {
      EXPECT_TRUE(r.got.has_value());
      continue;
    }
    ASSERT_FALSE(r.got.has_value());
    // The comparison covers the code and the message together. The code is the same for the four
    // option types.
    EXPECT_EQ(r.got.error(), ToolError("invalid_analysis", r.message));
  }

  // validate_similarity is a separate check with its own message, so a caller can tell it from the
  // general refusal of the person options.
  PersonOptions o;
  EXPECT_TRUE(o.validate_similarity());
  // 1.5 lies above the upper end, complementing the -1.5 in the table, which went through
  // validate.
  o.similarity_threshold = 1.5f;
  ASSERT_FALSE(o.validate_similarity());
  EXPECT_EQ(o.validate_similarity().error(), ToolError("invalid_analysis", "人物相似度阈值无效"));
  // Infinity has to be refused like any other value that is too large.
  o.similarity_threshold = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(o.validate_similarity());
}

}  // namespace
