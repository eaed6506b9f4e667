/*
 * Pins the JSON forms of the analysis reference types and the behaviour of their helpers. The form
 * tables feed check_forms, which compares either the written JSON or the error text, so field
 * order, number style and message wording are all fixed here. AnalysisTool and SourceSignature are
 * tested alone first and then inside AnalysisReference, whose rows reuse the same tool list. The
 * remaining tests cover time ranges, including their half-open arithmetic, and the turning of file
 * paths into storable UTF-8.
 */
#include <gtest/gtest.h>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/text.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;
using zo_test::check_forms;
using zo_test::FormCase;

// Variants stand in the order the error message prints them, so adding or reordering a tool
// changes this text and the rows built from it.
const char* const kTools = "one of `temporal`, `quality`, `audio`, `person`, `person_groups`, `visual`, `shake`";

TEST(AnalysisTool, Forms) {
  const std::string unknown = std::string("unknown variant `Temporal`, expected ") + kTools;
  // A tool reads from a plain string or from an object with that one key and null as its value; it
  // is written as the string. Matching is case-sensitive, so Temporal is refused at its closing
  // quote: column 10 as a bare string, column 11 after an opening brace.
  const FormCase cases[] = {
      {R"("temporal")", R"("temporal")"},
      {R"("person_groups")", R"("person_groups")"},
      {R"({"shake":null})", R"("shake")"},
      {R"("Temporal")", unknown + " at line 1 column 10"},
      {R"({"Temporal":null})", unknown + " at line 1 column 11"},
      {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map",
       "invalid type: integer `5`, expected string or map"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"shake":null,"visual":null})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"shake":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
  };
  for (const auto& c : cases) check_forms<AnalysisTool>(c);
  EXPECT_EQ(tool_name(AnalysisTool::person_groups), "person_groups");
  EXPECT_EQ(tool_name(AnalysisTool::shake), "shake");
}

TEST(SourceSignature, Forms) {
  // Keys may come in any order and unknown ones are skipped, but output is size and then
  // modified_ms. size reaches the u64 maximum 18446744073709551615 without loss. A number with a
  // point or exponent counts as floating point even when whole, so 1e2 is refused as 100.0.
  const FormCase cases[] = {
      {R"({"size":10,"modified_ms":5})", R"({"size":10,"modified_ms":5})"},
      {R"([10,5])", R"({"size":10,"modified_ms":5})"},
      {R"({"modified_ms":5,"x":[1,{"a":2}],"size":10})", R"({"size":10,"modified_ms":5})"},
      {R"({"size":18446744073709551615,"modified_ms":0})", R"({"size":18446744073709551615,"modified_ms":0})"},
      {R"({"size":10})", "missing field `modified_ms` at line 1 column 11"},
      {R"({"modified_ms":5})", "missing field `size` at line 1 column 17"},
      {R"({})", "missing field `size` at line 1 column 2"},
      {R"({"size":-1,"modified_ms":5})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"size":1.5,"modified_ms":5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {R"({"size":1e2,"modified_ms":5})", "invalid type: floating point `100.0`, expected u64 at line 1 column 11"},
      {R"({"size":1,"size":2,"modified_ms":5})", "duplicate field `size` at line 1 column 16",
       R"({"size":2,"modified_ms":5})"},
      {R"([10])", "invalid length 1, expected struct SourceSignature with 2 elements at line 1 column 4"},
      {R"([10,5,1])", "trailing characters at line 1 column 7", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct SourceSignature at line 1 column 3"},
  };
  for (const auto& c : cases) check_forms<SourceSignature>(c);
}

TEST(AnalysisReference, Forms) {
  // The parameters object is written with sorted keys: the first row gives z before a and gets a
  // before z, with 2.0 and 1 keeping their number kinds.
  const std::string full =
      R"({"tool":"quality","run_id":"r1","result_path":"artifacts/p/quality/a/r1/result.json",)"
      R"("source":{"size":10,"modified_ms":5},"parameters":{"a":2.0,"z":1}})";
  // source may be left out of an object and is then written as null, yet the array form needs its
  // place filled: four elements are refused. parameters accepts null or a bare 1 but must be
  // present. When several fields are missing, the message names the first in declaration order, so
  // {"parameters":1} reports tool.
  const FormCase cases[] = {
      {R"({"tool":"quality","run_id":"r1","result_path":"artifacts/p/quality/a/r1/result.json",)"
       R"("source":{"size":10,"modified_ms":5},"parameters":{"z":1,"a":2.0}})",
       full},
      {R"({"tool":"person_groups","run_id":"r","result_path":"p","parameters":{}})",
       R"({"tool":"person_groups","run_id":"r","result_path":"p","source":null,"parameters":{}})"},
      {R"({"tool":"visual","run_id":"r","result_path":"p","source":null,"parameters":null})",
       R"({"tool":"visual","run_id":"r","result_path":"p","source":null,"parameters":null})"},
      {R"(["shake","r","p",null,{}])",
       R"({"tool":"shake","run_id":"r","result_path":"p","source":null,"parameters":{}})"},
      {R"(["shake","r","p",null])", "invalid length 4, expected struct AnalysisReference with 5 elements at line 1 column 22"},
      {R"({"tool":"shake","run_id":"r","result_path":"p"})", "missing field `parameters` at line 1 column 47"},
      {R"({"parameters":1})", "missing field `tool` at line 1 column 16"},
      {R"({"tool":"shake","parameters":1})", "missing field `run_id` at line 1 column 31"},
      {R"({"tool":"shake","run_id":"r","parameters":1})", "missing field `result_path` at line 1 column 44"},
      {R"({"tool":"shake","run_id":"r","result_path":"p","source":null,"source":null,"parameters":1})",
       "duplicate field `source` at line 1 column 69",
       R"({"tool":"shake","run_id":"r","result_path":"p","source":null,"parameters":1})"},
      {R"({"tool":"Shake","run_id":"r","result_path":"p","parameters":1})",
       std::string("unknown variant `Shake`, expected ") + kTools + " at line 1 column 15"},
      {R"(true)", "invalid type: boolean `true`, expected struct AnalysisReference at line 1 column 4"},
  };
  for (const auto& c : cases) check_forms<AnalysisReference>(c);
}

TEST(TimeRange, Forms) {
  // Reading checks types and i64 limits but not the order of the ends, so 10 to 5 is kept as
  // given. 9223372036854775808 is one past the largest i64 and is refused.
  const FormCase cases[] = {
      {R"({"end_us":2000000,"start_us":1000000})", R"({"start_us":1000000,"end_us":2000000})"},
      {R"({"start_us":0,"end_us":5,"x":{"a":[1,2,{"b":null}]}})", R"({"start_us":0,"end_us":5})"},
      {R"([7,9])", R"({"start_us":7,"end_us":9})"},
      {R"([-40,-10])", R"({"start_us":-40,"end_us":-10})"},
      {R"({"start_us":10,"end_us":5})", R"({"start_us":10,"end_us":5})"},
      {R"({"start_us":-9223372036854775808,"end_us":9223372036854775807})",
       R"({"start_us":-9223372036854775808,"end_us":9223372036854775807})"},
      {R"({})", "missing field `start_us` at line 1 column 2"},
      {R"({"start_us":1})", "missing field `end_us` at line 1 column 14"},
      {R"({"start_us":1,"start_us":2,"end_us":3})", "duplicate field `start_us` at line 1 column 24",
       R"({"start_us":2,"end_us":3})"},
      {R"([7])", "invalid length 1, expected struct TimeRange with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct TimeRange with 2 elements at line 1 column 2"},
      {R"([1,2,3])", "trailing characters at line 1 column 6", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"([1,2,])", "trailing comma at line 1 column 6", "bad test input: trailing comma at line 1 column 6",
       "bad test input: trailing comma at line 1 column 6"},
      {R"({"start_us":1.0,"end_us":2})", "invalid type: floating point `1.0`, expected i64 at line 1 column 15"},
      {R"({"start_us":9223372036854775808,"end_us":2})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
      {R"({"start_us":"1","end_us":2})", "invalid type: string \"1\", expected i64 at line 1 column 15"},
      {R"({"start_us":null,"end_us":2})", "invalid type: null, expected i64 at line 1 column 16"},
      {R"(null)", "invalid type: null, expected struct TimeRange at line 1 column 4"},
  };
  for (const auto& c : cases) check_forms<TimeRange>(c);
}

TEST(TimeRange, HalfOpenHelpers) {
  struct Row {
    TimeRange r;
    std::int64_t duration;
    bool empty;
  };
  // An inverted range has duration 0, not -5, and counts as empty. From the smallest to the
  // largest i64 the true difference is 2^64 - 1, which does not fit, so the duration stops at the
  // i64 maximum.
  const Row rows[] = {
      {{0, 0}, 0, true},
      {{10, 5}, 0, true},
      {{-40, -10}, 30, false},
      {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
       std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(*to_json(row.r));
    EXPECT_EQ(row.r.duration_us(), row.duration);
    EXPECT_EQ(row.r.empty(), row.empty);
  }
  TimeRange r{1000, 2000};
  EXPECT_TRUE(r.contains(1000));
  EXPECT_FALSE(r.contains(2000));
  EXPECT_FALSE(r.contains(999));
  // Both ranges contain 1999 here. A range starting at 2000 only touches the excluded end, and the
  // empty range at 1500 overlaps nothing although it lies inside.
  EXPECT_TRUE(r.overlaps({1999, 3000}));
  EXPECT_FALSE(r.overlaps({2000, 3000}));
  EXPECT_FALSE(r.overlaps({1500, 1500}));
  EXPECT_EQ(*to_json(TimeRange{-1, 0}), R"({"start_us":-1,"end_us":0})");
  auto v = to_json_value(TimeRange{-1, 7});
  ASSERT_TRUE(v);
  // Times stay integers in the generic value. That value also sorts its keys, so end_us is written
  // before start_us, while to_json above keeps declaration order.
  EXPECT_TRUE((*v)["start_us"].is_integer());
  EXPECT_EQ(*json::write_value(*v), R"({"end_us":7,"start_us":-1})");
}

TEST(AnalysisReference, FromPath) {
  auto ok = AnalysisReference::make(AnalysisTool::quality, "r1", "artifacts\\p/quality/a/r1/result.json",
                                    SourceSignature{10, 5}, json::Value::object());
  ASSERT_TRUE(ok);
  // Backslashes have become forward slashes in the stored path.
  EXPECT_EQ(ok->result_path, "artifacts/p/quality/a/r1/result.json");
  EXPECT_EQ(ok->source, (SourceSignature{10, 5}));

  // A path that is not UTF-8 could only be stored lossily: it is refused where the record is made.
  auto bad = AnalysisReference::make(AnalysisTool::quality, "r1", std::filesystem::path("artifacts/a\xff.json"),
                                     std::nullopt, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid_path");
  EXPECT_EQ(bad.error().message, "路径无效");
  // The byte FF is never valid in UTF-8 and shows up in the details as U+FFFD, encoded EF BF BD,
  // so the error itself can still be written as JSON.
  EXPECT_EQ(bad.error().details, "artifacts/a\xEF\xBF\xBD.json");
  EXPECT_TRUE(to_json(bad.error()));

  struct Row {
    const char* bytes;
    const char* lossy;
  };
  // Replacement goes by the longest valid beginning: E4 B8 could still start a character and gives
  // one mark, while A0 cannot follow ED and C0 can start nothing, so each of those bytes gets its
  // own.
  const Row rows[] = {
      {"plain", "plain"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"a\xe4\xb8", "a\xEF\xBF\xBD"},  // a cut-off sequence is one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(text::lossy_utf8(row.bytes), row.lossy);
    // path_text yields a value exactly when the lossy conversion changes nothing. The string_view
    // makes this a comparison of contents; two bare char pointers would compare addresses.
    EXPECT_EQ(path_text(row.bytes).has_value(), std::string_view(row.bytes) == row.lossy);
  }
}

}  // namespace
