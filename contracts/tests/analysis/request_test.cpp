/*
 * Checks that an AnalysisRequest can be given in part, with left-out options taking their
 * defaults, and that bad input is refused with a fixed message. kDefault is the full written form
 * of an untouched request, and the rows derive their expected text from it through with(), so a
 * changed default also affects any row that searches for the old text. The second test ties the
 * same text to a default-constructed request, then checks the tool list rule and a round trip
 * through a generic value.
 */
#include <gtest/gtest.h>

#include "zo_contracts/analysis/request.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;
using zo_test::via_value;

// Fields stand in the order they are written. Some rows replace text that spans neighbouring
// fields, so the order matters as much as the values.
const std::string kDefault =
    R"({"tools":["temporal","quality","person","shake"],"temporal":{"scene_threshold":10.0},)"
    R"("quality":{"black_ratio":0.98,"black_pixel_threshold":0.1,"black_min_seconds":0.5,"freeze_noise":0.001,)"
    R"("freeze_min_seconds":2.0,"blur_threshold":7.5,"dark_luma":24.0,"bright_luma":232.0},)"
    R"("audio":{"silence_db":-50.0,"silence_min_seconds":0.5},)"
    R"("person":{"interval_us":1000000,"max_width":640,"max_height":640,"score_threshold":0.9,)"
    R"("nms_threshold":0.3,"similarity_threshold":0.363},)"
    R"("shake":{"fps":20.0,"long_side":160,"sigma_s":0.3,"cross_eps_px":0.04,"min_swing_pct":0.8,)"
    R"("min_crossings":2.5,"window_seconds":3},)"
    R"("visual":{"provider":"","model":"","interval_us":5000000,"window_us":30000000,"max_dimension":720,)"
    R"("window_strategy":"scenes","min_window_us":2000000,"movement_from_us":10000000,"movement_travel_pct":50.0,)"
    R"("min_interval_us":2000000,"max_interval_us":8000000},"force_visual":false})";

// kDefault with one piece of text replaced.
std::string with(std::string_view from, std::string_view to) {
  // Only the first match is replaced, so the searched text has to be specific enough to land on
  // the right field. A missing match is reported without stopping, hence the guard: replace() at
  // npos would throw.
  std::string s = kDefault;
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

const char* const kTools = "one of `temporal`, `quality`, `audio`, `person`, `person_groups`, `visual`, `shake`";

TEST(AnalysisRequest, Forms) {
  struct Row {
    const char* input;
    std::string expected;
  };
  // Arrays fill fields from the left and leave the rest at their defaults: [0.5] for quality sets
  // just black_ratio. A left-out section is fine, but null in its place is refused. Reading takes
  // a scene_threshold of 150 as it is, and tool lists keep their duplicates. 4294967296 is 2^32,
  // one too many for u32.
  const Row rows[] = {
      {"{}", kDefault},
      {"[]", kDefault},
      {R"({"quality":{"blur_threshold":9}})", with(R"("blur_threshold":7.5)", R"("blur_threshold":9.0)")},
      {R"({"temporal":{"scene_threshold":10}})", kDefault},
      {R"({"temporal":{"scene_threshold":150}})", with("10.0}", "150.0}")},
      {R"({"shake":{"window_seconds":4}})", with(R"("window_seconds":3)", R"("window_seconds":4)")},
      {R"({"tools":["visual"]})", with(R"(["temporal","quality","person","shake"])", R"(["visual"])")},
      {R"({"tools":[]})", with(R"(["temporal","quality","person","shake"])", "[]")},
      {R"({"tools":["shake","shake",{"temporal":null}]})",
       with(R"(["temporal","quality","person","shake"])", R"(["shake","shake","temporal"])")},
      {R"({"force_visual":true,"unknown":{"a":1},"quality":{"x":1}})",
       with(R"("force_visual":false)", R"("force_visual":true)")},
      {R"({"visual":{"window_strategy":{"fixed":null},"model":"m"}})",
       with(R"("model":"","interval_us":5000000,"window_us":30000000,"max_dimension":720,"window_strategy":"scenes")",
            R"("model":"m","interval_us":5000000,"window_us":30000000,"max_dimension":720,"window_strategy":"fixed")")},
      {R"([["audio"],{"scene_threshold":1},[0.5]])",
       with(R"(["temporal","quality","person","shake"],"temporal":{"scene_threshold":10.0},"quality":{"black_ratio":0.98)",
            R"(["audio"],"temporal":{"scene_threshold":1.0},"quality":{"black_ratio":0.5)")},
      {R"([[],{},{},{},{},{},{},false,1])", "invalid length 9, expected fewer elements in array"},
      {R"({"tools":["Temporal"]})", std::string("unknown variant `Temporal`, expected ") + kTools},
      {R"({"tools":[1]})", "invalid type: integer `1`, expected string or map"},
      {R"({"tools":[{}]})", "invalid value: map, expected map with a single key"},
      {R"({"tools":[{"shake":1}]})", "invalid type: integer `1`, expected unit"},
      {R"({"tools":"shake"})", "invalid type: string \"shake\", expected a sequence"},
      {R"({"tools":null})", "invalid type: null, expected a sequence"},
      {R"({"temporal":null})", "invalid type: null, expected struct TemporalOptions"},
      {R"({"force_visual":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"person":{"interval_us":1.5}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"person":{"max_width":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"person":{"max_width":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"visual":{"window_strategy":"windows"}})", "unknown variant `windows`, expected `scenes` or `fixed`"},
      {R"("request")", "invalid type: string \"request\", expected struct AnalysisRequest"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    // via_value gives the written JSON on success and the error text on failure, so a single
    // comparison covers both kinds of row.
    EXPECT_EQ(via_value<AnalysisRequest>(r.input), r.expected);
  }
  // A key given twice in the text of the merged value counts with its last occurrence.
  EXPECT_EQ(via_value<AnalysisRequest>(R"({"force_visual":true,"force_visual":false})"), kDefault);
}

TEST(AnalysisRequest, DefaultsAndTools) {
  AnalysisRequest d;
  EXPECT_EQ(d.tools, (std::vector{AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::person,
                                  AnalysisTool::shake}));
  EXPECT_EQ(d.temporal, TemporalOptions{});
  EXPECT_EQ(d.person, PersonOptions{});
  EXPECT_FALSE(d.force_visual);
  EXPECT_EQ(*to_json(d), kDefault);
  EXPECT_TRUE(d.has_tool(AnalysisTool::shake));
  EXPECT_FALSE(d.has_tool(AnalysisTool::audio));
  EXPECT_TRUE(d.check_tools());

  // Reading accepts an empty tool list as given instead of filling in the default; the refusal
  // comes later, from check_tools().
  auto empty = from_json_value<AnalysisRequest>(*json::parse_value(R"({"tools":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tools.empty());
  ASSERT_FALSE(empty->check_tools());
  EXPECT_EQ(empty->check_tools().error(), ToolError("invalid_analysis", "请至少选择一个分析工具"));

  // Through a generic value (as the merge of overrides does) the f32 thresholds are widened.
  auto v = to_json_value(d);
  ASSERT_TRUE(v);
  auto text = json::write_value((*v)["person"]);
  // Keys are sorted here, unlike in kDefault. 0.3 as f32 is not exactly 0.3, and widening to f64
  // brings out the difference as 0.30000001192092896.
  EXPECT_EQ(*text, R"({"interval_us":1000000,"max_height":640,"max_width":640,"nms_threshold":0.30000001192092896,)"
                   R"("score_threshold":0.8999999761581421,"similarity_threshold":0.3630000054836273})");
  // Every finite f32 fits f64 exactly, so narrowing on the way back restores the same thresholds
  // and the requests compare equal.
  EXPECT_EQ(*from_json_value<AnalysisRequest>(*v), d);
}

}  // namespace
