/*
 * Pins down how PlanRecord is read from JSON and how it is written back. Short builders produce an
 * input with few keys and the full text expected from it, and a table hands such pairs to
 * check_forms, where the second entry is either the written text or the exact error message. A
 * separate test sends a record through an in-memory JSON value and back. The builders share one
 * brief constant, so a change to the brief's keys or defaults shows up in most of the accepted
 * rows.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/plan.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_test::check_forms;

// The inputs give the brief as an empty object, so this text is made up of defaults. Unset
// optional values are written as null here, not left out.
const std::string kBrief =
    R"({"intent":"","target_duration_us":null,"feedback":null,"previous_plan":null,"skip_understanding":false,)"
    R"("story_kind":null,"aspect":null,"audio_mode":null,"allow_external_material":null,"clarifications":[],)"
    R"("bgm":null,"requirements":null,"planner":null,"from_scratch":false})";

// The written form of a minimal record whose `visual_runs` and `status` vary.
std::string written(std::string_view status = "draft", std::string_view visual_runs = "{}",
                    std::string_view extra_after_brief = "", std::string_view tail = "") {
  // The first extra text goes in right after status, where plan_path is written, and the tail goes
  // before the closing brace, where repair is written. Both are empty by default because those two
  // keys are left out when unset, while script_path, fill_path and review_path are still written
  // as null.
  return std::string(R"({"run_id":"r1","brief":)") + kBrief + R"(,"status":")" + std::string(status) + "\"" +
         std::string(extra_after_brief) +
         R"(,"script_path":null,"fill_path":null,"questions":[],"visual_runs":)" + std::string(visual_runs) +
         R"(,"prompt_version":"p1","applied_timeline_version":null,"review_path":null,"created_at_ms":null)" +
         std::string(tail) + "}";
}

// The fields text must start with a comma or be empty. It does not add visual_runs, which is
// required, so an accepted row has to pass it in.
std::string input(std::string_view fields) {
  return std::string(R"({"run_id":"r1","brief":{},"status":"draft","prompt_version":"p1")") + std::string(fields) + "}";
}

// Array input follows field order and may stop early: 11 elements pass because the last three can
// be absent, 10 fail, and 15 exceed the 14 fields. The u32 rows sit on the limit, with 4294967295
// accepted and 4294967296 refused.
TEST(PlanRecord, Forms) {
  const std::string all_keys = "one of `needs_answers`, `draft`, `confirmed`, `superseded`";
  // The strings behind c_str() are temporaries that live until this whole call ends, so the rows
  // must stay inside the call. A row with several expectations lists different outcomes for one
  // input: a repeated status is either an error or resolves to the last value, "confirmed". A
  // repeated key inside visual_runs is no error at all; the last value is kept and keys come out
  // sorted.
  check_forms<PlanRecord>({
      {input(R"(,"visual_runs":{})").c_str(), written()},
      {input(R"(,"visual_runs":{},"plan_path":null)").c_str(), written()},
      {input(R"(,"visual_runs":{},"plan_path":"plans/r1/plan.json")").c_str(),
       written("draft", "{}", R"(,"plan_path":"plans/r1/plan.json")")},
      {input(R"(,"visual_runs":{"b":"1","a":"2"})").c_str(), written("draft", R"({"a":"2","b":"1"})")},
      {input(R"(,"visual_runs":{"a":"1","a":"2"})").c_str(), written("draft", R"({"a":"2"})")},
      {input("").c_str(), "missing field `visual_runs`"},
      {R"({"brief":{},"status":"draft","visual_runs":{},"prompt_version":"p"})", "missing field `run_id`"},
      {input(R"(,"visual_runs":{"a":1})").c_str(), "invalid type: integer `1`, expected a string"},
      {input(R"(,"visual_runs":null)").c_str(), "invalid type: null, expected a map"},
      {input(R"(,"visual_runs":{},"questions":null)").c_str(), "invalid type: null, expected a sequence"},
      {input(R"(,"visual_runs":{},"applied_timeline_version":4294967295)").c_str(),
       R"({"run_id":"r1","brief":)" + kBrief +
           R"(,"status":"draft","script_path":null,"fill_path":null,"questions":[],"visual_runs":{},)"
           R"("prompt_version":"p1","applied_timeline_version":4294967295,"review_path":null,"created_at_ms":null})"},
      {input(R"(,"visual_runs":{},"applied_timeline_version":4294967296)").c_str(),
       "invalid value: integer `4294967296`, expected u32"},
      {input(R"(,"visual_runs":{},"applied_timeline_version":-1)").c_str(),
       "invalid value: integer `-1`, expected u32"},
      {input(R"(,"visual_runs":{},"created_at_ms":1.5)").c_str(), "invalid type: floating point `1.5`, expected u64"},
      {input(R"(,"visual_runs":{},"created_at_ms":-1)").c_str(), "invalid value: integer `-1`, expected u64"},
      {R"({"run_id":"r1","brief":{},"status":{"confirmed":null},"visual_runs":{},"prompt_version":"p1"})",
       written("confirmed")},
      {R"({"run_id":"r1","brief":{},"status":"Draft","visual_runs":{},"prompt_version":"p1"})",
       "unknown variant `Draft`, expected " + all_keys},
      {R"({"run_id":"r1","brief":{},"status":{"draft":1},"visual_runs":{},"prompt_version":"p1"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"run_id":"r1","brief":{},"status":"draft","status":"confirmed","visual_runs":{},"prompt_version":"p1"})",
       "duplicate field `status`", written("confirmed")},
      {input(R"(,"visual_runs":{},"whatever":[1,2],"repair":null)").c_str(), written()},
      {input(R"(,"visual_runs":{},"plan_path":"p.json","repair":{"source_run":"r0","comment_ids":["c1"]})").c_str(),
       written("draft", "{}", R"(,"plan_path":"p.json")",
               R"(,"repair":{"source_run":"r0","comment_ids":["c1"],"summary":""})")},
      {R"(["r1",{},"draft",null,null,null,[],{},"p1",null,null])", written()},
      {R"(["r1",{},"draft",null,"plans/r1/script.json",null,[],{},"p1",7,null,12])",
       R"({"run_id":"r1","brief":)" + kBrief +
           R"(,"status":"draft","script_path":"plans/r1/script.json","fill_path":null,"questions":[],)"
           R"("visual_runs":{},"prompt_version":"p1","applied_timeline_version":7,"review_path":null,)"
           R"("created_at_ms":12})"},
      {R"(["r1",{},"draft",null,null,null,[],{},"p1",null])",
       "invalid length 10, expected struct PlanRecord with 14 elements"},
      {R"(["r1",{},"draft",null,null,null,[],{},"p1",null,null,null,null,null,1])", "trailing characters",
       "invalid length 15, expected fewer elements in array", "invalid length 15, expected 14 elements in sequence"},
  });
}

TEST(PlanRecord, RoundTripsThroughAValueInByteOrder) {
  auto r = from_json<PlanRecord>(input(R"(,"visual_runs":{"z":"v9","a":"v1"},"questions":["q?"])"));
  // An ASSERT leaves the test here on failure, so the dereferences below never touch an empty
  // result.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->questions.size() == 1 && r->visual_runs.size() == 2);
  auto v = to_json_value(*r);
  ASSERT_TRUE(v);
  const auto& obj = v->as_object();
  // Eleven keys remain because plan_path and repair are unset and therefore absent from the value
  // too.
  ASSERT_EQ(obj.size(), 11u);
  // The value holds its keys in byte order, unlike the written text, which starts with run_id.
  EXPECT_EQ(obj.front().first, "applied_timeline_version");
  EXPECT_EQ(obj.back().first, "visual_runs");
  auto back = from_json_value<PlanRecord>(*v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
}

}  // namespace
