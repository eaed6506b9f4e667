/*
 * Covers the JSON form of VisualResult and the summaries derived from its segments. The forms
 * table checks reading and writing of small inputs, while the round trip sends a filled result
 * through text, a generic value and buffered content. The summary tests build segments with
 * titled() and check which text and which segment ids video_summary and photo_summary take from
 * them.
 */
#include <string>

#include <gtest/gtest.h>

#include "zo_contracts/visual/result.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;
using zo_test::check_forms;
using zo_test::FormCase;

const std::string kEmpty =
    R"({"schema_version":1,"modality":"visual_only","asset_summary":"","summary_segment_ids":[],"segments":[],)"
    R"("evidence":[],"local_evidence":[],"context_reference":"c/context.json"})";

// Swaps the version in kEmpty. The first 19 characters are `{"schema_version":1`, so
// with_version("2") gives `{"schema_version":2` followed by the unchanged rest from the comma on.
std::string with_version(const std::string& v) { return R"({"schema_version":)" + v + kEmpty.substr(19); }

TEST(VisualResult, Forms) {
  // Where a row has three outcomes, they are for text, a generic value and buffered content. The
  // repeated `segments` shows why they differ: the value has merged the two keys, so its first
  // complaint is the missing `schema_version`. With nine elements, text stops at the extra `1` in
  // column 37, while the other two can report the length. Versions 0, 2 and 4294967295 are read
  // back unchanged, so the reader limits the number to u32 and does not demand version 1.
  const FormCase cases[] = {
      {kEmpty, kEmpty},
      {R"({"context_reference":"c/context.json","local_evidence":[],"evidence":[],"segments":[],)"
       R"("summary_segment_ids":[],"asset_summary":"","modality":"visual_only","schema_version":1,)"
       R"("x":"s","y":{"a":1},"z":[null]})",
       kEmpty},
      {R"([1,"visual_only","",[],[],[],[],"c/context.json"])", kEmpty},
      {R"([1,"visual_only","",[],[],[],[]])",
       "invalid length 7, expected struct VisualResult with 8 elements at line 1 column 32"},
      {R"([1,"visual_only","",[],[],[],[],"c",1])", "trailing characters at line 1 column 37",
       "invalid length 9, expected fewer elements in array", "invalid length 9, expected 8 elements in sequence"},
      {R"({"schema_version":1,"modality":"visual_only","asset_summary":"","summary_segment_ids":[],"segments":[],)"
       R"("evidence":[],"context_reference":"c"})",
       "missing field `local_evidence` at line 1 column 141"},
      {R"({"segments":[],"segments":[]})", "duplicate field `segments` at line 1 column 25",
       "missing field `schema_version`", "duplicate field `segments`"},
      {with_version("0"), with_version("0")},
      {with_version("2"), with_version("2")},
      {with_version("4294967295"), with_version("4294967295")},
      {with_version("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {with_version("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {with_version("1.5"), "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {with_version("\"1\""), "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {with_version("null"), "invalid type: null, expected u32 at line 1 column 22"},
      {R"({"schema_version":1,"modality":null})", "invalid type: null, expected a string at line 1 column 35"},
      {R"(true)", "invalid type: boolean `true`, expected struct VisualResult at line 1 column 4"},
  };
  for (const auto& c : cases) check_forms<VisualResult>(c);
}

TEST(VisualResult, RoundTripWithSegmentsAndEvidence) {
  VisualResult r;
  r.asset_summary = "海边；夜景";
  r.summary_segment_ids = {"window-000000", "window-000001"};
  VisualSegment s;
  s.id = "window-000000";
  s.range = {0, 5'000'000};
  s.output.title = "海边";
  // One scene value moved off its default, so a reader that dropped the scene would fail the
  // comparisons below.
  s.output.scene.weather = Weather::clear;
  r.segments = {s};
  r.evidence = {{"frame-000000", {"a", 0, 0, "frames/a/0.jpg", 720, 405}}};
  // The null at the end is a stored JSON value and has to come back as such, not as an error.
  r.local_evidence = {{"local-quality", analysis::AnalysisTool::quality, "r", "p", {0, 5}, json::Value(nullptr)}};
  r.context_reference = "artifacts/visual/a/context.json";
  auto pretty = to_json_pretty(r);
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(from_json<VisualResult>(*pretty), r);
  auto value = to_json_value(r);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(from_json_value<VisualResult>(*value), r);
  // Held back as buffered content (a result read before its kind).
  auto content = json::parse_content(*pretty);
  ASSERT_TRUE(content.has_value());
  // The source argument tells the reader that it is handling buffered content rather than a parsed
  // value.
  EXPECT_EQ(json::from_value<VisualResult>(*content, json::Src::content), r);
}

// Sets just the strings that the summaries use; the range and the rest of the output stay at their
// defaults.
VisualSegment titled(std::string id, std::string title, std::string description = {}) {
  VisualSegment s;
  s.id = std::move(id);
  s.output.title = std::move(title);
  s.output.description = std::move(description);
  return s;
}

TEST(VisualSummary, VideoTitlesTrimmedAndJoined) {
  struct Row {
    const char* label;
    std::vector<VisualSegment> segments;
    std::string summary;
  };
  // Trimming has to know white space outside ASCII, which takes several bytes, and must leave the
  // blank inside a title alone. A title that trims to nothing brings no separator with it: two
  // blank titles followed by `桥` give just `桥`.
  const Row rows[] = {
      {"none", {}, ""},
      {"one", {titled("w0", "海边")}, "海边"},
      {"two", {titled("w0", "海边"), titled("w1", "夜景")}, "海边\xEF\xBC\x9B夜景"},
      {"white space trimmed, inner kept",
       {titled("w0", " \t海 边\n"), titled("w1", "\xE3\x80\x80夜景\xE3\x80\x80"), titled("w2", "\xC2\xA0x\xE2\x80\x83")},
       "海 边\xEF\xBC\x9B夜景\xEF\xBC\x9Bx"},
      {"empty titles left out", {titled("w0", ""), titled("w1", "\xE3\x80\x80 "), titled("w2", "桥")}, "桥"},
      {"all empty", {titled("w0", " "), titled("w1", "")}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    VisualSummary s = video_summary(r.segments);
    EXPECT_EQ(s.asset_summary, r.summary);
    // The ids cover every segment, including those whose blank title added nothing to the text.
    // The size check has to stop the test on a mismatch, because the loop indexes both lists.
    ASSERT_EQ(s.summary_segment_ids.size(), r.segments.size());
    for (std::size_t i = 0; i < r.segments.size(); ++i) EXPECT_EQ(s.summary_segment_ids[i], r.segments[i].id);
  }
}

TEST(VisualSummary, PhotoTakesFirstDescription) {
  // The first description is taken as it stands, outer spaces included, unlike the trimmed video
  // titles. The second segment adds neither text nor id.
  VisualSummary s = photo_summary({titled("w0", "t", "  一张照片 "), titled("w1", "u", "另一张")});
  EXPECT_EQ(s.asset_summary, "  一张照片 ");
  EXPECT_EQ(s.summary_segment_ids, std::vector<std::string>{"w0"});
  EXPECT_EQ(photo_summary({}), VisualSummary{});
}

}  // namespace
