/*
 * Checks the plan summary in two ways: as a JSON record with exact texts and errors, and as the
 * result of summarize_plan. That function combines a plan record, the list of plans, an optional
 * script and a flag for a timeline found. The list matters because the revision number comes from
 * following previous_plan links through it, which plan_revision is also tested for alone. The
 * later tests build records with the plan helper and then set the fields whose effect they look
 * for.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/summary.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_test::check_forms;

// What a summary looks like when just the five required keys are given. It must end in `false}`,
// because the duplicate-key row cuts those six characters and appends `true}`.
const std::string kNullSummary =
    R"({"run_id":"r1","status":"draft","title":null,"story_kind":null,"beats":0,"intent":null,)"
    R"("target_duration_us":null,"style_id":null,"previous_plan":null,"new_feedback":null,"requirements_count":0,)"
    R"("revision_summary":null,"revision":0,"repaired_from_comments":false,"created_at_ms":null,"has_timeline":false,)"
    R"("legacy":false})";

TEST(PlanSummary, Forms) {
  // has_timeline and legacy are required, while revision, requirements_count and
  // repaired_from_comments fall back to 0 or false. As legacy is also last in order, the array
  // form needs all 17 positions. The duplicate row's third string holds the later value, true,
  // which is what a generic value keeps for a repeated key.
  check_forms<PlanSummary>({
      {R"({"run_id":"r1","status":"draft","beats":0,"has_timeline":false,"legacy":false,"x":1})", kNullSummary},
      {R"({"run_id":"r1","status":"draft","beats":0,"legacy":false})", "missing field `has_timeline`"},
      {R"({"run_id":"r1","status":"draft","beats":0,"has_timeline":false})", "missing field `legacy`"},
      {R"({"run_id":"r1","status":"draft","beats":-1,"has_timeline":false,"legacy":false})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"run_id":"r1","status":"draft","beats":0,"revision":4294967296,"has_timeline":false,"legacy":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"run_id":"r1","status":"draft","beats":0,"has_timeline":null,"legacy":false})",
       "invalid type: null, expected a boolean"},
      {R"({"run_id":"r1","status":"draft","beats":0,"has_timeline":false,"legacy":false,"legacy":true})",
       "duplicate field `legacy`", kNullSummary.substr(0, kNullSummary.size() - 6) + "true}"},
      {R"(["r1","draft",null,null,0,null,null,null,null,null,0,null,0,false,null,false,false])", kNullSummary},
      {R"(["r1","draft",null,null,0,null,null,null,null,null,0,null,0,false,null,false])",
       "invalid length 16, expected struct PlanSummary with 17 elements"},
      {R"({"run_id":"r1","status":"draft","story_kind":"Travel","beats":0,"has_timeline":false,"legacy":false})",
       "unknown variant `Travel`, expected one of `travel`, `daily`, `event`"},
  });
}

// Leaving out the second argument makes a plan with no predecessor, where a chain of revisions
// starts.
PlanRecord plan(std::string id, std::optional<std::string> previous = std::nullopt) {
  PlanRecord p;
  p.run_id = std::move(id);
  p.brief.previous_plan = std::move(previous);
  p.prompt_version = "v";
  return p;
}

TEST(PlanSummary, Revision) {
  // The revision is one plus the number of listed predecessors: C leads to B and then A, giving 3.
  // D names a plan that is not in the list, so it stays at 1. X and Y name each other, and the
  // walk must still end; it gives 7, one more than the six plans listed.
  const std::vector<PlanRecord> plans = {plan("A"), plan("B", "A"), plan("C", "B"), plan("D", "gone"),
                                         plan("X", "Y"), plan("Y", "X")};
  struct Row {
    const char* run;
    std::uint32_t want;
  } rows[] = {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 1}, {"not listed", 1}, {"X", 7}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.run);
    EXPECT_EQ(plan_revision(r.run, plans), r.want);
  }
}

TEST(PlanSummary, FromRecordAndScript) {
  auto rec = plan("B", "A");
  rec.status = PlanStatus::confirmed;
  rec.brief.intent = "  a trip  ";
  rec.brief.feedback = " ok ";
  rec.brief.target_duration_us = 60'000'000;
  rec.script_path = "plans/B/script.json";
  rec.created_at_ms = 42;
  rec.repair = repair::RepairInfo{"A", {"c1"}, ""};
  // The vector takes a copy of rec, so fields set on rec after this line would not be in the list.
  // Plan A has to be present for B to come out as revision 2.
  const std::vector<PlanRecord> plans = {plan("A"), rec};
  CreativeScript script;
  script.title = "T";
  script.story_kind = StoryKind::event;
  script.beats.resize(3);
  script.style = ScriptStyle{"calm", "r", {}, std::nullopt};
  script.revision_summary = "\u3000changed the ending ";
  // Two of the three entries have a true last flag, and the summary counts those two. The summary
  // text above starts with an ideographic space, so trimming has to cover more than ASCII blanks.
  script.requirements = {{"q1", "t", "e", {}, {}, "", true}, {"q2", "t", "e", {}, {}, "", false},
                         {"q3", "t", "e", {}, {}, "", true}};
  auto s = summarize_plan(rec, plans, &script, true);
  // The intent keeps its outer spaces while the feedback is trimmed to `ok`.
  EXPECT_EQ(*to_json(s),
            R"({"run_id":"B","status":"confirmed","title":"T","story_kind":"event","beats":3,"intent":"  a trip  ",)"
            R"("target_duration_us":60000000,"style_id":"calm","previous_plan":"A","new_feedback":"ok",)"
            R"("requirements_count":2,"revision_summary":"changed the ending","revision":2,)"
            R"("repaired_from_comments":true,"created_at_ms":42,"has_timeline":true,"legacy":false})");
}

TEST(PlanSummary, WithoutScript) {
  auto legacy = plan("L");
  legacy.plan_path = "plans/L/plan.json";
  // Text of blanks alone counts as no intent, although a non-blank intent keeps its spaces.
  legacy.brief.intent = " \t";
  legacy.brief.feedback = "   ";
  auto s = summarize_plan(legacy, std::vector<PlanRecord>{legacy}, nullptr, true);
  EXPECT_FALSE(s.title || s.story_kind || s.style_id || s.revision_summary || s.intent || s.new_feedback);
  EXPECT_EQ(s.beats, 0u);
  EXPECT_EQ(s.requirements_count, 0u);
  EXPECT_FALSE(s.has_timeline);  // no script path, no timeline beside it
  EXPECT_TRUE(s.legacy);
  EXPECT_EQ(s.revision, 1u);

  // A script path whose file did not read: script fields empty, not legacy, timeline as found.
  auto broken = plan("M");
  broken.script_path = "plans/M/script.json";
  // With both paths set, the script path decides: the plan is not legacy even though plan_path is
  // filled.
  broken.plan_path = "plans/M/plan.json";
  auto t = summarize_plan(broken, std::vector<PlanRecord>{broken}, nullptr, true);
  EXPECT_FALSE(t.title);
  EXPECT_FALSE(t.legacy);
  EXPECT_TRUE(t.has_timeline);
}

}  // namespace
