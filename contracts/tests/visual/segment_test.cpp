/*
 * Tests how a VisualSegment is read when its own keys (`id`, `range`, `search_terms`) share one
 * JSON object with the keys of its window output. The reader handles its own keys as it meets them
 * and holds the others back until `id` and `range` are known to be there, which decides the error
 * that wins when several apply. The tables run the same input as text, as a generic value and as
 * buffered content. Small fragments are joined into whole objects, so key order and missing parts
 * can be varied.
 */
#include <string>

#include <gtest/gtest.h>

#include "zo_contracts/visual/segment.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;
using zo_test::check_forms;
using zo_test::FormCase;

const std::string kScene =
    R"({"weather":"unknown","time_of_day":"unknown","setting":"unknown","people":"unknown","camera":"unknown",)"
    R"("shot_size":"unknown","camera_angle":"unknown","subject":"unknown","subject_detail":"",)"
    R"("shot_function":"unknown","light":{"direction":"unknown","quality":"unknown","look":"unknown"},)"
    R"("mood":[],"composition":[],"depth_of_field":"unknown",)"
    R"("subject_motion":{"direction":"unknown","speed":"unknown"},"visible_text":[],"events":[],)"
    R"("highlight":null,"highlight_reason":"","best_moments":[]})";
// The 20 characters cut off are `{"weather":"unknown"`, so the remainder starts at the comma
// before `time_of_day`.
const std::string kRainScene = R"({"weather":"rain")" + kScene.substr(20);

// This and kBody carry no outer braces, so the rows can join them in either order or add keys
// between them.
const std::string kHead = R"("id":"window-000000","range":{"start_us":0,"end_us":5})";
const std::string kBody = R"("title":"t","description":"d","claims":[],"uncertainties":[])";
const std::string kMinimal = "{" + kHead + "," + kBody + "}";
// What kMinimal turns into when written: the default scene is spelled out, while an absent
// `search_terms` is left out.
const std::string kWritten = "{" + kHead + "," + kBody + R"(,"scene":)" + kScene + "}";

// Errors come in a fixed precedence: the segment's own keys as met, then a missing `id`, then a
// missing `range`, and only then anything of the window output.
TEST(VisualSegment, ErrorPrecedence) {
  struct Row {
    const char* label;
    std::string input;
    std::string error;  // without position
  };
  // In the row with title 5 and no id, the bad title is held back unread, the range is read, and
  // the end of the object then reports the missing `id`. Once the head is complete, the held
  // values are read before absent ones are named, so a bad description wins over a missing title.
  // The array row shows that a segment has no positional form, although its range does.
  const Row rows[] = {
      {"empty object", "{}", "missing field `id`"},
      {"id alone", R"({"id":"w"})", "missing field `range`"},
      {"id and range alone", "{" + kHead + "}", "missing field `title`"},
      {"title and description too", "{" + kHead + R"(,"title":"t","description":"d"})", "missing field `claims`"},
      {"claims too", "{" + kHead + R"(,"title":"t","description":"d","claims":[]})", "missing field `uncertainties`"},
      {"missing id beats a bad title", R"({"title":5,"range":[0,1]})", "missing field `id`"},
      {"missing range beats a bad scene", R"({"scene":null,"id":"w"})", "missing field `range`"},
      {"missing id beats a repeated output key", R"({"title":"a","title":"b"})", "missing field `id`"},
      {"bad id value fails as met", R"({"id":1,"title":5})", "invalid type: integer `1`, expected a string"},
      {"bad range fails as met", R"({"id":"w","range":[0]})", "invalid length 1, expected struct TimeRange with 2 elements"},
      // Output values are read as they were met; missing output keys are named after them.
      {"a bad description beats a missing title", "{" + kHead + R"(,"description":5})",
       "invalid type: integer `5`, expected a string"},
      {"bad title after the head checks", "{" + kHead + R"(,"title":5,"description":"d"})",
       "invalid type: integer `5`, expected a string"},
      {"null scene", "{" + kHead + "," + kBody + R"(,"scene":null})", "invalid type: null, expected struct SceneFacts"},
      {"null claims", "{" + kHead + R"(,"title":"t","description":"d","claims":null,"uncertainties":[]})",
       "invalid type: null, expected a sequence"},
      {"null uncertainties", "{" + kHead + R"(,"title":"t","description":"d","claims":[],"uncertainties":null})",
       "invalid type: null, expected a sequence"},
      {"search terms as a list", "{" + kHead + "," + kBody + R"(,"search_terms":["a"]})",
       "invalid type: sequence, expected a string"},
      {"strict claim inside", "{" + kHead + R"(,"title":"t","description":"d","uncertainties":[],)"
                                            R"("claims":[{"text":"x","kind":"observation","evidence_ids":[],"x":1}]})",
       "unknown field `x`, expected one of `text`, `kind`, `evidence_ids`, `person_group_refs`"},
      {"array", R"(["w",[0,1],"t","d",[],[]])", "invalid type: sequence, expected struct VisualSegment"},
      {"string", R"("w")", "invalid type: string \"w\", expected struct VisualSegment"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The text path adds a line and column to its message; removing them lets one expected string
    // serve all three sources.
    EXPECT_EQ(zo_test::strip_position(zo_test::via_text<VisualSegment>(r.input)), r.error) << "from text";
    EXPECT_EQ(zo_test::via_value<VisualSegment>(r.input), r.error) << "from a value";
    EXPECT_EQ(zo_test::via_content<VisualSegment>(r.input), r.error) << "from content";
  }
}

TEST(VisualSegment, RepeatedSegmentKeysFailOnlyWhereTheyCanBeSeen) {
  // A parsed value keeps the later of repeated keys; text and buffered content still see both.
  const std::string twice_id = R"({"id":"a","id":"b","title":5})";
  EXPECT_EQ(zo_test::strip_position(zo_test::via_text<VisualSegment>(twice_id)), "duplicate field `id`");
  EXPECT_EQ(zo_test::via_content<VisualSegment>(twice_id), "duplicate field `id`");
  // A null still counts as having seen the key, so the check for repeats cannot rest on whether a
  // value was stored.
  const std::string null_twice = "{" + kHead + "," + kBody + R"(,"search_terms":null,"search_terms":"x"})";
  EXPECT_EQ(zo_test::via_content<VisualSegment>(null_twice), "duplicate field `search_terms`");
  // An output key repeated is seen only once the head has been checked.
  const std::string twice_title = "{" + kHead + R"(,"title":"t",)" + kBody + "}";
  EXPECT_EQ(zo_test::strip_position(zo_test::via_text<VisualSegment>(twice_title)), "duplicate field `title`");
  EXPECT_EQ(zo_test::via_content<VisualSegment>(twice_title), "duplicate field `title`");
  // Here the head is incomplete, so the missing `range` is reported and the repeated title is not
  // reached.
  EXPECT_EQ(zo_test::via_content<VisualSegment>(R"({"title":"a","title":"b","id":"w"})"), "missing field `range`");
}

TEST(VisualSegment, Forms) {
  // Keys that belong to neither part are ignored, and names are case-sensitive, so `Title` is such
  // a key. A null `search_terms` equals an absent one. When set, it is written last, after the
  // scene, so that row cuts the closing brace off kWritten and appends the key. The scene itself
  // may be given as an array.
  const FormCase cases[] = {
      {kMinimal, kWritten},
      {"{" + kBody + "," + kHead + "}", kWritten},
      {"{" + kHead + "," + kBody + R"(,"notes":{"x":[1]},"Title":null})", kWritten},
      {"{" + kHead + "," + kBody + R"(,"search_terms":null})", kWritten},
      {"{" + kHead + "," + kBody + R"(,"search_terms":"桥 夜景"})", kWritten.substr(0, kWritten.size() - 1) +
                                                                  R"(,"search_terms":"桥 夜景"})"},
      {"{" + kHead + "," + kBody + R"(,"scene":["rain"]})", "{" + kHead + "," + kBody + R"(,"scene":)" + kRainScene + "}"},
  };
  for (const auto& c : cases) check_forms<VisualSegment>(c);
}

// Window-output values are read as buffered content whatever the segment came from, so an empty
// object in place of null is taken in the one-key form of a vocabulary value on every path.
TEST(VisualSegment, OutputValuesReadAsBufferedContent) {
  const std::string braces = "{" + kHead + "," + kBody + R"(,"scene":{"weather":{"rain":{}}}})";
  const std::string expected = "{" + kHead + "," + kBody + R"(,"scene":)" + kRainScene + "}";
  check_forms<VisualSegment>({braces, expected});
  // An empty list in the same place is refused, so the empty object is a special allowance and not
  // a sign that the content goes unchecked.
  const std::string list = "{" + kHead + "," + kBody + R"(,"scene":{"weather":{"rain":[]}}})";
  for (const auto& got : {zo_test::strip_position(zo_test::via_text<VisualSegment>(list)),
                          zo_test::via_value<VisualSegment>(list), zo_test::via_content<VisualSegment>(list)})
    EXPECT_EQ(got, "invalid type: sequence, expected unit");
  const std::string kind = "{" + kHead + R"(,"title":"t","description":"d","uncertainties":[],)"
                                         R"("claims":[{"text":"x","kind":{"inference":{}},"evidence_ids":[]}]})";
  // Looks for the plain string form in the written text, which shows that the allowance also
  // reaches values nested inside claims.
  EXPECT_NE(zo_test::via_value<VisualSegment>(kind).find(R"("kind":"inference")"), std::string::npos);
}

TEST(VisualSegment, WritesInFixedOrderAndRoundTrips) {
  VisualSegment s;
  s.id = "window-000002";
  s.range = {1'000'000, 6'000'000};
  s.output.title = "夜景";
  s.output.claims = {{"桥", VisualClaimKind::observation, {"frame-000000"}, {}}};
  s.output.uncertainties = {"人数"};
  s.output.scene.time_of_day = TimeOfDay::night;
  // An empty string is still a value: it must be written and read back as empty, unlike an absent
  // one, which is left out.
  s.search_terms = "";
  auto pretty = to_json_pretty(s);
  ASSERT_TRUE(pretty.has_value());
  // The pretty text starts with the segment's own keys, `id` then `range`, ahead of the output
  // keys; the generic value below sorts both groups together.
  EXPECT_TRUE(pretty->starts_with("{\n  \"id\": \"window-000002\",\n  \"range\": {\n    \"start_us\": 1000000,\n"));
  EXPECT_NE(pretty->find("\"search_terms\": \"\""), std::string::npos);
  EXPECT_EQ(from_json<VisualSegment>(*pretty), s);
  auto v = to_json_value(s);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(from_json_value<VisualSegment>(*v), s);
  std::string keys;
  for (const auto& [k, _] : v->as_object()) keys += k + ",";
  EXPECT_EQ(keys, "claims,description,id,range,scene,search_terms,title,uncertainties,");
  EXPECT_EQ(json::parse<std::vector<VisualSegment>>("[]")->size(), 0u);
}

}  // namespace
