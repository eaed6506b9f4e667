/*
 * Checks the window context: how it is read and written as JSON, how it is slimmed, how a tool's
 * result is summed up as a dependency status, and how a list of contexts becomes a file and is
 * read back. The reading tests build many inputs by cutting and extending one bare context string.
 * Later tests share sample_context, whose two dependencies carry the same parameters, so a
 * difference between them after slimming comes from the tool.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zo_contracts/visual/context.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;
using analysis::AnalysisTool;
using zo_test::check_forms;
using zo_test::FormCase;

// Strings at namespace scope in one file are initialised from top to bottom, so this and kRange
// must stay above kBare, which joins them in.
const std::string kSource = R"({"size":10,"modified_ms":5})";
const std::string kRange = R"({"start_us":0,"end_us":5000000})";
// A context without frames or evidence, written as text (declaration order).
const std::string kBare = R"({"asset_id":"a","kind":"video","source":)" + kSource +
                          R"(,"duration_us":9000000,"width":1920,"height":1080,"window_id":"window-000000","range":)" +
                          kRange + R"(,"frames":[],"local_evidence":[],"dependencies":[],"location":null})";
// The same context as an array of eleven elements in declaration order. The last one, location, is
// left out; source is size then modified_ms.
const std::string kBareArray = R"(["a","video",[10,5],9000000,1920,1080,"window-000000",[0,5000000],[],[],[]])";

// Cuts the 17 characters of ,"location":null} and closes the object again, so the string must end
// in exactly that text. It fits kBare but not a context that has a place.
std::string without_location(const std::string& s) { return s.substr(0, s.size() - 17) + "}"; }

TEST(VisualContext, Forms) {
  // Drops the last five characters, null}, and puts a location object and a new closing brace in
  // their place.
  const std::string with_place =
      kBare.substr(0, kBare.size() - 5) +
      R"({"id":"metadata-location","latitude":45.0,"longitude":7.5,"source_tag":"location-eng"}})";
  // Location may be missing or null, and both are written as null. Unknown keys are skipped,
  // unlike in VisualClaim. The array form takes 11 or 12 elements; 10 and 13 are refused. Cutting
  // 19 characters removes ,"dependencies":[] and the brace, which leaves a required field missing.
  // Width must fit u32, so -1 and 4294967296, one above the largest value, are refused, while
  // duration_us is signed and -5 passes.
  const FormCase cases[] = {
      {kBare, kBare},
      {without_location(kBare), kBare},
      {without_location(kBare).substr(0, without_location(kBare).size() - 1) + R"(,"confidence":0.5})", kBare},
      {with_place, with_place},
      {kBareArray, kBare},
      {kBareArray.substr(0, kBareArray.size() - 1) + ",null]", kBare},
      {R"(["a","video",[10,5],9000000,1920,1080,"window-000000",[0,5000000],[],[]])",
       "invalid length 10, expected struct VisualContext with 12 elements at line 1 column 72"},
      {kBareArray.substr(0, kBareArray.size() - 1) + ",null,1]", "trailing characters at line 1 column 81",
       "invalid length 13, expected fewer elements in array", "invalid length 13, expected 12 elements in sequence"},
      {R"({})", "missing field `asset_id` at line 1 column 2"},
      {without_location(kBare).substr(0, without_location(kBare).size() - 19) + "}",
       "missing field `dependencies` at line 1 column 217"},
      {without_location(kBare).substr(0, without_location(kBare).size() - 1) + R"(,"location":null,"location":null})",
       "duplicate field `location` at line 1 column 261", kBare, "duplicate field `location`"},
      {R"(["a","photo",[10,5],0,1,1,"w",[0,0],[],[],[]])",
       "unknown variant `photo`, expected `video` or `image` at line 1 column 12"},
      {R"(["a","video",[10,5],1.5,1,1,"w",[0,0],[],[],[]])",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 23"},
      {R"(["a","video",[10,5],-5,-1,1,"w",[0,0],[],[],[]])",
       "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"(["a","video",[10,5],-5,4294967296,1,"w",[0,0],[],[],[]])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"(["a","image",[10,5],-5,1,1,"w",[0,0],[],[],[]])",
       R"({"asset_id":"a","kind":"image","source":)" + kSource +
           R"(,"duration_us":-5,"width":1,"height":1,"window_id":"w","range":{"start_us":0,"end_us":0},)"
           R"("frames":[],"local_evidence":[],"dependencies":[],"location":null})"},
  };
  // A repeated location is refused when the text is read directly, but a value tree holds one
  // entry per key, so there the duplicate is gone before the fields are read.
  for (const auto& c : cases) check_forms<VisualContext>(c);
}

TEST(VisualDependency, Forms) {
  const std::string statuses = "one of `available`, `not_detected`, `not_run`, `failed`, `not_applicable`";
  // A status is accepted as a string or as a map from its name to null; content such as 1 is
  // refused. Unknown keys are skipped, but references must be present as a list, and null does not
  // stand for an empty one.
  const FormCase cases[] = {
      {R"({"tool":"person_groups","status":{"not_run":null},"references":[]})",
       R"({"tool":"person_groups","status":"not_run","references":[]})"},
      {R"(["shake","failed",[]])", R"({"tool":"shake","status":"failed","references":[]})"},
      {R"({"tool":"shake","status":"failed","references":[],"confidence":1})",
       R"({"tool":"shake","status":"failed","references":[]})"},
      {R"({"tool":"shake","status":"unknown","references":[]})",
       "unknown variant `unknown`, expected " + statuses + " at line 1 column 34"},
      {R"({"tool":"shake","status":{"not_run":1},"references":[]})",
       "invalid type: integer `1`, expected unit at line 1 column 37"},
      {R"({"tool":"shake","status":"failed","references":null})",
       "invalid type: null, expected a sequence at line 1 column 51"},
      {R"({})", "missing field `tool` at line 1 column 2"},
      {R"(["shake","failed"])",
       "invalid length 2, expected struct VisualDependency with 3 elements at line 1 column 18"},
  };
  for (const auto& c : cases) check_forms<VisualDependency>(c);
  check_forms<VisualDependencyStatus>({R"({"failed":null})", R"("failed")"});
}

// Kind is left unset and appears as video in the expected text, so the tests also rest on its
// default.
VisualContext sample_context() {
  VisualContext c;
  c.asset_id = "a";
  c.source = {10, 5};
  c.duration_us = 9'000'000;
  c.width = 1920;
  c.height = 1080;
  c.window_id = "window-000000";
  // Must be set before local_evidence, which takes its range from here.
  c.range = {0, 5'000'000};
  c.frames = {{"frame-000000", {"a", 0, 40, "frames/a/0.jpg", 720, 405}}};
  c.local_evidence = {{"local-shake", AnalysisTool::shake, "r1", "artifacts/shake/r1/result.json", c.range,
                       json::Value(json::Object{{"segments", json::Value::array()}})}};
  // Both references get these parameters, including inputs, which lets the slimming test show that
  // the tool decides whether inputs is dropped. similarity_threshold is set first but printed
  // second, because keys are sorted.
  json::Value params;
  params.set("similarity_threshold", 0.5);
  params.set("inputs", json::Value(json::Array{json::Value("a"), json::Value("b")}));
  c.dependencies = {
      {AnalysisTool::shake, VisualDependencyStatus::not_detected,
       {{AnalysisTool::shake, "r1", "artifacts/shake/r1/result.json", analysis::SourceSignature{10, 5}, params}}},
      {AnalysisTool::person_groups, VisualDependencyStatus::available,
       {{AnalysisTool::person_groups, "g1", "artifacts/person_groups/g1/result.json", std::nullopt, params}}},
  };
  c.location = VisualLocation{"metadata-location", 35.5, 139.25, "com.apple.quicktime.location.ISO6709"};
  return c;
}

TEST(VisualContext, ValueHasSortedKeysAndTextHasDeclarationOrder) {
  const VisualContext c = sample_context();
  auto v = to_json_value(c);
  ASSERT_TRUE(v.has_value());
  auto printed = json::write_value(*v);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(*printed,
            R"({"asset_id":"a","dependencies":[)"
            R"({"references":[{"parameters":{"inputs":["a","b"],"similarity_threshold":0.5},)"
            R"("result_path":"artifacts/shake/r1/result.json","run_id":"r1","source":{"modified_ms":5,"size":10},)"
            R"("tool":"shake"}],"status":"not_detected","tool":"shake"},)"
            R"({"references":[{"parameters":{"inputs":["a","b"],"similarity_threshold":0.5},)"
            R"("result_path":"artifacts/person_groups/g1/result.json","run_id":"g1","source":null,)"
            R"("tool":"person_groups"}],"status":"available","tool":"person_groups"}],)"
            R"("duration_us":9000000,"frames":[{"id":"frame-000000","sample":{"asset_id":"a","height":405,)"
            R"("image_path":"frames/a/0.jpg","requested_time_us":0,"source_time_us":40,"width":720}}],)"
            R"("height":1080,"kind":"video","local_evidence":[{"id":"local-shake",)"
            R"("range":{"end_us":5000000,"start_us":0},"result_path":"artifacts/shake/r1/result.json",)"
            R"("run_id":"r1","tool":"shake","values":{"segments":[]}}],)"
            R"("location":{"id":"metadata-location","latitude":35.5,"longitude":139.25,)"
            R"("source_tag":"com.apple.quicktime.location.ISO6709"},)"
            R"("range":{"end_us":5000000,"start_us":0},"source":{"modified_ms":5,"size":10},"width":1920,)"
            R"("window_id":"window-000000"})");
  EXPECT_EQ(from_json_value<VisualContext>(*v), c);

  auto text = to_json(c);
  ASSERT_TRUE(text.has_value());
  // Collects the top-level keys in the order they have in the text; parse_content keeps that
  // order, which a value tree would lose by sorting. A comma follows each key, so the expected
  // string ends in one.
  std::string order;
  auto top = json::parse_content(*text);
  for (const auto& [k, _] : top->as_object()) order += k + ",";
  EXPECT_EQ(order, "asset_id,kind,source,duration_us,width,height,window_id,range,frames,local_evidence,dependencies,"
                   "location,");
  EXPECT_EQ(from_json<VisualContext>(*text), c);
}

TEST(VisualContext, SlimmingDropsOnlyPersonGroupInputs) {
  const VisualContext c = sample_context();
  const VisualContext slim = slim_for_keeping(c);
  EXPECT_EQ(slim.dependencies[0].references[0].parameters, c.dependencies[0].references[0].parameters);
  EXPECT_EQ(slim.dependencies[1].references[0].parameters.find("inputs"), nullptr);
  EXPECT_EQ(slim.dependencies[1].references[0].parameters["similarity_threshold"], json::Value(0.5));
  // Erasing the one key from a copy and comparing whole contexts catches any other change that
  // slimming might make.
  VisualContext expected = c;
  expected.dependencies[1].references[0].parameters.erase("inputs");
  EXPECT_EQ(slim, expected);

  // Parameters that are not an object are left as they are.
  VisualContext odd = c;
  // Here inputs is an element of an array, not a key, so there is nothing to drop.
  odd.dependencies[1].references[0].parameters = json::Value(json::Array{json::Value("inputs")});
  EXPECT_EQ(slim_for_keeping(odd), odd);
}

TEST(VisualContext, SummarisedStatus) {
  struct Row {
    AnalysisTool tool;
    const char* values;
    VisualDependencyStatus status;
  };
  // A result counts as not_detected when the list that belongs to its tool is present and empty,
  // for example cuts_us for temporal or segments for shake. The other rows are available: temporal
  // with only issues, segments as an empty object instead of an array, a top level that is not an
  // object, and the visual tool even with an empty segments list.
  const Row rows[] = {
      {AnalysisTool::temporal, R"({"cuts_us":[]})", VisualDependencyStatus::not_detected},
      {AnalysisTool::temporal, R"({"cuts_us":[1]})", VisualDependencyStatus::available},
      {AnalysisTool::temporal, R"({"issues":[]})", VisualDependencyStatus::available},
      {AnalysisTool::quality, R"({"issues":[]})", VisualDependencyStatus::not_detected},
      {AnalysisTool::audio, R"({"silence":[]})", VisualDependencyStatus::not_detected},
      {AnalysisTool::person, R"({"observations":[]})", VisualDependencyStatus::not_detected},
      {AnalysisTool::person_groups, R"({"groups":[]})", VisualDependencyStatus::not_detected},
      {AnalysisTool::shake, R"({"segments":[]})", VisualDependencyStatus::not_detected},
      {AnalysisTool::shake, R"({"segments":{}})", VisualDependencyStatus::available},
      {AnalysisTool::shake, R"([])", VisualDependencyStatus::available},
      {AnalysisTool::visual, R"({"segments":[]})", VisualDependencyStatus::available},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.values);
    EXPECT_EQ(summarised_status(r.tool, *json::parse_value(r.values)), r.status);
  }
}

TEST(VisualContext, ContextFile) {
  const std::vector<VisualContext> contexts = {sample_context(), slim_for_keeping(sample_context())};
  auto text = context_file_text(contexts);
  ASSERT_TRUE(text.has_value());
  // The file is indented by two spaces per level and keeps declaration order.
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"asset_id\": \"a\",\n    \"kind\": \"video\","));
  EXPECT_EQ(read_context_file(*text), contexts);
  // Blank space around the list is allowed, and an empty list is a valid file with no contexts.
  // Other text after the closing bracket is an error: in []x the x is character 3.
  EXPECT_EQ(read_context_file(" [] \n")->size(), 0u);
  auto trailing = read_context_file("[]x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().code, "invalid_json");
  EXPECT_EQ(trailing.error().details, "trailing characters at line 1 column 3");
  // One bad window refuses the whole file.
  auto bad = read_context_file("[" + kBare + ",{}]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().details->starts_with("missing field `asset_id`"));

  // JSON has no way to write NaN, so the writer must report failure instead of returning text that
  // could not be read back.
  VisualContext nan = sample_context();
  nan.location->longitude = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(context_file_text({nan}).has_value());
}

}  // namespace
