/*
 * Checks the tagged union that carries an analysis result: a kind name beside a result whose type
 * depends on it. The two members may come in either order. With the kind first the result can be
 * read straight from the text; with the result first it has to be buffered until the kind is
 * known, and the tests pin where the two routes differ in wording, position and strictness.
 * Writing puts the kind first, which is checked for one value of each kind together with the way
 * back.
 */
#include <gtest/gtest.h>

#include "zo_contracts/analysis/envelope.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;
using zo_test::check_forms;
using zo_test::FormCase;

// The names stand in the order of the AnalysisTool values, and the error messages repeat them in
// exactly this order. A new kind changes this text and the messages built from it.
const char* const kKinds = "one of `temporal`, `quality`, `audio`, `person`, `person_groups`, `visual`, `shake`";
// The range is given as a pair on purpose. The reader takes it, but the writer produces an object
// with start_us and end_us, so input and expected output differ.
const std::string kTemporal = R"({"applicable":true,"changes":[],"shots":[{"range":[0,5],"representative_time_us":2}]})";
const std::string kTemporalOut =
    R"({"kind":"temporal","result":{"applicable":true,"changes":[],"shots":[{"range":{"start_us":0,"end_us":5},"representative_time_us":2}]}})";
const std::string kAudioOut = R"({"kind":"audio","result":{"applicable":false,"metrics":[],"silence":[]}})";
// The float fields are given as integers here; the one row that writes this result back expects
// 20.0 and 0.0. The text is 154 characters long, which the duplicate rows rely on: 25 before it,
// 154, then 9 for the comma and the second result key make column 188.
const std::string kShake = R"({"applicable":false,"algorithm":"a","sample_fps":20,"analysis_width":0,)"
                           R"("analysis_height":0,"seconds":[],"segments":[],"shaking_ratio":0,"max_swing_pct":0})";

// Gives the message without a position. Rows that read from text append their own line and column.
std::string unknown(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected {}", name, kKinds);
}

// Covers the order of the two members, ignored extra keys, the positional form, repeats and wrong
// types. The kind may also be an object with a single key and a null value, which reads like the
// plain name.
TEST(AnalysisData, KindAndResultOrder) {
  // With the result first, its errors appear only when the kind has been read, so they point there
  // and not into the result. For the temporal result under the kind shake, 10 characters precede
  // it, the result takes 85 and the kind member 15, so the report names column 110, the closing
  // quote of the kind. On duplicates, text and buffered content stop at the second key, while a
  // parsed value keeps the last one: with the result given as 1 and then 2, the error from a value
  // is about the 2.
  const std::string rows[][4] = {
      // input, from text, from a value (empty: as text), from content (empty: as text)
      {R"({"kind":"temporal","result":)" + kTemporal + "}", kTemporalOut, "", ""},
      {R"({"result":)" + kTemporal + R"(,"kind":"temporal"})", kTemporalOut, "", ""},
      {R"(["temporal",)" + kTemporal + "]", kTemporalOut, "", ""},
      {R"({"kind":{"temporal":null},"result":)" + kTemporal + "}", kTemporalOut, "", ""},
      {R"({"a":1,"kind":"audio","b":[1,{"c":2}],"result":{"applicable":false,"metrics":[],"silence":[]},"d":{}})",
       kAudioOut, "", ""},
      {R"({"result":{"applicable":false,"metrics":[],"silence":[]},"x":null,"kind":"audio","y":3})", kAudioOut, "", ""},
      {"{}", "missing field `kind` at line 1 column 2", "", ""},
      {R"({"result":{}})", "missing field `kind` at line 1 column 13", "", ""},
      {R"({"kind":"shake"})", "missing field `result` at line 1 column 16", "", ""},
      {R"({"kind":"shake","result":null})", "invalid type: null, expected struct ShakeResult at line 1 column 29", "",
       ""},
      {R"({"kind":"shake","kind":"shake","result":1})", "duplicate field `kind` at line 1 column 22",
       "invalid type: integer `1`, expected struct ShakeResult", ""},
      {R"({"kind":"shake","result":)" + kShake + R"(,"result":1})", "duplicate field `result` at line 1 column 188",
       "invalid type: integer `1`, expected struct ShakeResult", ""},
      {R"({"result":1,"result":2,"kind":"shake"})", "duplicate field `result` at line 1 column 20",
       "invalid type: integer `2`, expected struct ShakeResult", ""},
      {R"({"kind":"shake","result":)" + kShake + R"(,"kind":"shake"})", "duplicate field `kind` at line 1 column 186",
       R"({"kind":"shake","result":{"applicable":false,"algorithm":"a","sample_fps":20.0,"analysis_width":0,)"
       R"("analysis_height":0,"seconds":[],"segments":[],"shaking_ratio":0.0,"max_swing_pct":0.0}})",
       "duplicate field `kind`"},
      {R"({"kind":"Shake","result":{}})", unknown("Shake") + " at line 1 column 15", "", ""},
      // A result that is wrong for its kind fails once the kind is known.
      {R"({"result":)" + kTemporal + R"(,"kind":"shake"})",
       "missing field `algorithm` at line 1 column 110", "", ""},
      {R"({"result":)" + kTemporal + R"(,"kind":"Shake"})", unknown("Shake") + " at line 1 column 110", "", ""},
      {R"(["shake"])", "invalid length 1, expected adjacently tagged enum AnalysisData at line 1 column 9", "", ""},
      {"[]", "invalid length 0, expected adjacently tagged enum AnalysisData at line 1 column 2", "", ""},
      {R"(["audio",{"applicable":false,"metrics":[],"silence":[]},1])", "trailing characters at line 1 column 57",
       "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
      {R"([{"audio":null},{}])", "invalid type: map, expected variant identifier at line 1 column 2", "", ""},
      {R"(["Audio",{}])", unknown("Audio") + " at line 1 column 8", "", ""},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum AnalysisData at line 1 column 1", "", ""},
      {"null", "invalid type: null, expected adjacently tagged enum AnalysisData at line 1 column 4", "", ""},
      {R"({"kind":5,"result":{}})", "expected value at line 1 column 9",
       "invalid type: integer `5`, expected string or map", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":{},"result":{}})", "expected value at line 1 column 10",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"audio":null,"shake":null},"result":{}})", "expected value at line 1 column 22",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"audio":1},"result":{}})", "invalid type: integer `1`, expected unit at line 1 column 18", "", ""},
      // A buffered result keeps 5.0 a float: an integer field refuses it as from text.
      {R"({"result":{"applicable":true,"changes":[],"shots":[{"range":[0,5.0],"representative_time_us":2}]},"kind":"temporal"})",
       "invalid type: floating point `5.0`, expected i64 at line 1 column 115", "", ""},
      {R"({"kind":"temporal","result":{"applicable":true,"changes":[],"shots":[{"range":[0,5.0],"representative_time_us":2}]}})",
       "invalid type: floating point `5.0`, expected i64 at line 1 column 84", "", ""},
      // Over-long arrays inside the result: read from text when the kind came first, else buffered.
      {R"({"kind":"audio","result":{"applicable":true,"metrics":[],"silence":[[1,2,3]]}})",
       "trailing characters at line 1 column 74", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"result":{"applicable":true,"metrics":[],"silence":[[1,2,3]]},"kind":"audio"})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 77",
       "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& r : rows) {
    check_forms<AnalysisData>({r[0].c_str(), r[1], r[2], r[3]});
  }
}

// Pins a difference between the two routes. Buffered content accepts an empty object where a unit
// is expected, while reading straight from text accepts only null, so the same issue passes or
// fails depending on which member comes first.
TEST(AnalysisData, BufferedSeverityTakesEmptyObjectAsUnit) {
  const std::string issue = R"({"kind":"b","range":[0,1],"value":null,"threshold":1,"severity":{"soft":{}}})";
  const std::string result_first = R"({"result":{"metrics":[],"issues":[)" + issue + R"(]},"kind":"quality"})";
  const std::string kind_first = R"({"kind":"quality","result":{"metrics":[],"issues":[)" + issue + "]}}";
  // The result comes before the kind, so it is buffered and the severity written as soft with an
  // empty object is accepted.
  auto buffered = json::parse<AnalysisData>(result_first);
  ASSERT_TRUE(buffered) << buffered.error().text();
  // Guards the dereference on the next line, as get gives null for another kind.
  ASSERT_TRUE(buffered->get<QualityResult>());
  EXPECT_EQ(buffered->get<QualityResult>()->issues.at(0).severity, IssueSeverity::soft);
  // With the kind known in advance the same result is read directly and refused.
  auto direct = json::parse<AnalysisData>(kind_first);
  ASSERT_FALSE(direct);
  // The message member holds the reason alone, without line and column.
  EXPECT_EQ(direct.error().message, "invalid type: map, expected unit");
}

// Takes one value of each kind through text and through a generic value and compares the result
// with the start.
TEST(AnalysisData, WritesKindFirstAndReadsBack) {
  ShakeResult shake;
  shake.algorithm = "lucas-kanade-translation";
  shake.sample_fps = 20;
  // The order matters: the loop compares the position in this array with the numeric value of the
  // kind. A new kind has to be inserted at the place its enumerator has.
  const AnalysisData all[] = {
      TemporalResult{true, {MetricPoint{1, {{"lavfi.scd.score", 41.5}}}}, {Shot{{0, 5}, 1}}},
      QualityResult{{}, {QualityIssue{"black", {0, 1}, std::nullopt, 0.98, IssueSeverity::hard}}},
      AudioResult{true, {}, {TimeRange{0, 1500000}}},
      PersonResult{},
      PersonGroupsResult{{}, {"a"}, 0.363f},
      visual::VisualResult{},
      shake,
  };
  for (std::size_t i = 0; i < std::size(all); ++i) {
    const AnalysisData& d = all[i];
    SCOPED_TRACE(tool_name(d.kind()));
    // Ties the enumerator values to the order of the array, so moving an enumerator fails here.
    EXPECT_EQ(static_cast<std::size_t>(d.kind()), i);
    auto text = to_json(d);
    ASSERT_TRUE(text) << text.error().to_string();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The doubled brace is how fmt writes a single one; for the first entry the prefix is
    // {"kind":"temporal","result": and nothing may stand before it.
    EXPECT_EQ(text->rfind(fmt::format(R"({{"kind":"{}","result":)", tool_name(d.kind())), 0), 0u) << *text;
    EXPECT_EQ(*from_json<AnalysisData>(*text), d);
    auto v = to_json_value(d);
    ASSERT_TRUE(v);
    // In the generic value the kind has to be a plain string, not the object form that the reader
    // also accepts.
    EXPECT_EQ((*v)["kind"], json::Value(std::string(tool_name(d.kind()))));
    EXPECT_EQ(*from_json_value<AnalysisData>(*v), d);
  }
}

}  // namespace
