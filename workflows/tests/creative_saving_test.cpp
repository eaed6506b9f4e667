// Plan saving: the plan folder's files, the record, the registration, the comment hand-over and
// the interaction of a finished planning run.
#include <gtest/gtest.h>

#include "zo_test/plan_studio.hpp"
#include "zo_workflows/creative/saving.hpp"

namespace {

namespace fs = std::filesystem;

using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_contracts::creative::StoryKind;
using zo_workflows::creative::PlannedScript;
using zo_workflows::creative::PlanQuestions;
using zo_workflows::creative::SaveInput;
using zo_test::workflows::PlanStudio;
namespace cr = zo_contracts::creative;
namespace creative = zo_workflows::creative;

// Adds a save step to the studio, so each test fills in only the input fields it is about and
// still has the studio's project, folders and interactions to check.
struct Saving : PlanStudio {
  // Takes the input by value because it completes the folder field and then moves the whole input
  // into save_plan.
  zo_contracts::Result<PlanRecord> save(const std::string& run_id, SaveInput input) const {
    auto log = run(run_id);
    // Declares the step on the run's log before save_plan gets that log.
    EXPECT_TRUE(log.declare_step("saving", "保存方案", 1));
    // The folder is derived from run_id, so the log and the files belong to the same run. A folder
    // set by the test would be overwritten.
    input.folder = folder(run_id);
    fs::create_directories(input.folder);
    return creative::save_plan(editor(), project_id, data(), log, std::move(input));
  }
};

// Only the id varies between calls. Tests compare whole requirements to see whether saving kept
// them or changed them.
cr::PlanRequirement requirement(std::string id) {
  cr::PlanRequirement r;
  r.id = std::move(id);
  r.text = "多拍海";
  r.edit_plan = "加一段海景";
  return r;
}

TEST(SavePlan, QuestionsWriteOnlyTheBrief) {
  Saving s;
  SaveInput input;
  input.brief.intent = "海边旅行";
  input.system_prompt_version = "p1";
  input.outcome = PlanQuestions{{"几分钟？", "要配乐吗？"}};
  auto record = s.save("r1", std::move(input));
  ASSERT_TRUE(record) << record.error().to_string();

  EXPECT_EQ(record->status, PlanStatus::needs_answers);
  EXPECT_EQ(record->questions.size(), 2u);
  // Neither path may be set, since a questions outcome has no script or fill to point to.
  EXPECT_FALSE(record->script_path || record->fill_path);
  EXPECT_EQ(record->prompt_version, "p1");
  EXPECT_TRUE(fs::exists(s.folder("r1") / "brief.json"));
  for (const char* name : {"script.json", "fill.json", "song.json"}) EXPECT_FALSE(fs::exists(s.folder("r1") / name));
  // Compares the whole list, which shows both that the returned record equals the stored one and
  // that it was added once.
  EXPECT_EQ(s.project().plans, std::vector<PlanRecord>{*record});

  auto events = s.interactions();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, zo_contracts::memory::InteractionKind::plan_generated);
  EXPECT_EQ(events[0].summary, "助手提出 2 个问题，等待回答");
  EXPECT_EQ(zo_contracts::to_json(events[0].data).value(), R"({"status":"needs_answers"})");
}

TEST(SavePlan, ScriptWithFillResumedFromProgress) {
  Saving s;
  cr::CreativeScript script = zo_test::workflows::two_beat_script();
  // Shows up in the summary as 生活记录. The beats are then padded to 8 by repeating the last one, so
  // the summary's 8 comes from the script while the fill still covers 2.
  script.story_kind = StoryKind::daily;
  while (script.beats.size() < 8) script.beats.push_back(script.beats.back());
  script.requirements = {requirement("mine")};
  cr::ScriptFill fill = zo_test::workflows::two_beat_fill();
  // Both fill beats get a gap, and the second also loses its recommendation. The summary therefore
  // counts 2 beats with a gap and 1 without usable footage.
  fill.beats[0].gap = cr::PlanGap{"日落", "素材里没有", ""};
  fill.beats[1].gap = cr::PlanGap{"人物", "素材里没有", ""};
  fill.beats[1].recommended.reset();
  // Lies in another run's folder, as progress taken over from an interrupted run would. It is
  // listed in consumed and must be gone after the save.
  const fs::path partial = s.folder("old") / "partial.json";
  zo_test::write_text(partial, "{}");

  SaveInput input;
  // Adds the closing remark about resumed progress to the summary.
  input.resumed = true;
  input.consumed = {partial};
  input.system_prompt_version = "p2";
  // The third member lists further versions, which are joined to the system prompt version with
  // "+": "p2" with "a" and "b" gives "p2+a+b".
  input.outcome = PlannedScript{script, fill, {"a", "b"}};
  auto record = s.save("r1", std::move(input));
  ASSERT_TRUE(record) << record.error().to_string();

  EXPECT_EQ(record->status, PlanStatus::draft);
  EXPECT_EQ(record->script_path, s.ref("r1", "script.json"));
  EXPECT_EQ(record->fill_path, s.ref("r1", "fill.json"));
  EXPECT_EQ(record->prompt_version, "p2+a+b");
  EXPECT_EQ(record->visual_runs, (std::map<std::string, std::string>{{"a1", "v1"}}));
  EXPECT_TRUE(record->created_at_ms.has_value());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(s.fill_on_disk("r1"), fill);
  // Reads the script through the path in the record, so the check also covers that the stored path
  // resolves.
  auto saved = zo_workflows::plans::read_script(s.data(), s.project_id, *record->script_path);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_NE(saved->requirements, script.requirements);  // finished with the run's ids

  auto events = s.interactions();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary, "方案《海边一日》（生活记录）：8 段，2 段有素材缺口，1 段没有可用素材（沿用上次中断的进度）");
  EXPECT_EQ(zo_contracts::to_json(events[0].data).value(), R"({"status":"draft"})");

  // Other lines may stand in the run's event log, so one line with the saving stage is enough.
  bool saving_event = false;
  for (const auto& line : s.event_lines("r1"))
    if (line["stage"].as_string() == "creative_saving") saving_event = true;
  EXPECT_TRUE(saving_event);
}

TEST(SavePlan, EditedScriptKeepsRequirementsAndHandsOverComments) {
  Saving s;
  PlanRecord previous = s.plan("r0");
  cr::CreativeScript script = zo_test::workflows::two_beat_script();
  script.requirements = {requirement("mine")};

  // Holds copies of what the callback received, because its arguments are references that need not
  // outlive the call.
  struct Carried {
    std::string from, to;
    std::optional<std::vector<std::string>> beats;
    std::vector<std::string> read;
  };
  std::vector<Carried> carried;
  // Captures carried by reference, so every copy of the callback adds to the same list. Returning
  // {} reports success.
  auto carry = [&](const auto&, std::string_view, const PlanRecord& earlier, const PlanRecord& fresh,
                   const std::optional<std::vector<std::string>>& beats,
                   const std::vector<std::string>& read) -> zo_contracts::Result<void> {
    carried.push_back({earlier.run_id, fresh.run_id, beats, read});
    return {};
  };

  SaveInput edited;
  edited.edited_script = true;
  edited.previous = previous;
  // Expected to reach the callback unchanged as its beats argument, just as comments_read arrives
  // as the last one.
  edited.unfilled_beats = std::vector<std::string>{"b2"};
  edited.outcome = PlannedScript{script, zo_test::workflows::two_beat_fill(), {}};
  // Copied rather than moved, because the questions case below uses the callback again.
  edited.carry_comments = carry;
  edited.comments_read = {"k1"};
  auto record = s.save("r1", std::move(edited));
  ASSERT_TRUE(record) << record.error().to_string();
  auto saved = zo_workflows::plans::read_script(s.data(), s.project_id, *record->script_path);
  ASSERT_TRUE(saved);
  // With edited_script set the requirements are stored as given, unlike in the resumed run above,
  // where they change.
  EXPECT_EQ(saved->requirements, script.requirements);
  EXPECT_EQ(record->prompt_version, "");  // no agent ran, the previous plan had none
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].from, "r0");
  EXPECT_EQ(carried[0].to, "r1");
  EXPECT_EQ(carried[0].beats, std::vector<std::string>{"b2"});
  EXPECT_EQ(carried[0].read, std::vector<std::string>{"k1"});

  // Questions: nothing is handed over.
  SaveInput asked;
  // A previous plan and a callback are both present again, so a missing one cannot be the reason
  // that no comments are handed over.
  asked.previous = previous;
  asked.outcome = PlanQuestions{{"?"}};
  asked.carry_comments = carry;
  ASSERT_TRUE(s.save("r2", std::move(asked)));
  // Still the one call from r1.
  EXPECT_EQ(carried.size(), 1u);
}

// Fault: a plan saved into the project whose comments then failed to carry along ended the run with
// that failure, though the plan was listed. The run answers the saved plan; the comments stay.
TEST(SavePlan, CommentsThatCannotBeCarriedDoNotFailTheSavedPlan) {
  Saving s;
  PlanRecord previous = s.plan("r0");
  SaveInput input;
  // Previous plan, script outcome and callback are all set, the combination that triggers the
  // hand-over in the test above.
  input.previous = previous;
  input.outcome = PlannedScript{zo_test::workflows::two_beat_script(), zo_test::workflows::two_beat_fill(), {}};
  input.carry_comments = [](const auto&, std::string_view, const PlanRecord&, const PlanRecord&, const auto&,
                            const auto&) -> zo_contracts::Result<void> {
    return std::unexpected(zo_contracts::ToolError("io_error", "文件读取或写入失败"));
  };
  auto record = s.save("r1", std::move(input));
  ASSERT_TRUE(record) << record.error().to_string();
  // Keeps the list in a local so that begin and end below belong to the same container.
  const auto listed = s.project().plans;
  // Searches by run id because r0 is in the list too.
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const PlanRecord& p) { return p.run_id == "r1"; }));
}

}  // namespace
