// The planning run over lavfi-made footage with a fake provider worker and a scripted agent: a
// second-generation brief to a saved plan and on into the timeline, resuming after the agent gave
// up (also after the run understood new footage), a comment written during the run left open, the
// reorder-only script edit that needs no agent, and the refusals of an edited script.
// Then whole runs where a scripted chat model drives the real second-generation planner: straight
// through to a confirmed timeline, and a refused script corrected on the planner's answer.
// Also the configured provider and model read from the worker's status.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "zo_test/env.hpp"
#include "zo_test/fake_provider_worker.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_test/planning_resources.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/planning.hpp"
#include "zo_workflows/progress.hpp"
#include "zo_workflows/repair/comments.hpp"
#include "zo_workflows/resume.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
namespace cr = zo_contracts::creative;
namespace agent = zo_creative_agent;
namespace creative = zo_workflows::creative;
using zo_contracts::Result;
using zo_contracts::memory::InteractionKind;
namespace planning = zo_test::planning;

constexpr const char* kStatusOk =
    R"({"status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {"provider": "p", "model": "m"}}}]}})";

// One understood 10 s lavfi video "a1" (windows w1, w2), the resources and a fake worker.
struct PlanningStudio : zo_test::workflows::PlanStudio {
  zo_test::ScopedEnv no_geocode{"ZO_NO_GEOCODE", "1"};

  PlanningStudio() {
    const fs::path clip = media / "a1.mp4";
    zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=2:duration=10", "-pix_fmt", "yuv420p",
                               "-c:v", "libx264", clip.string()});
    // The fixture's asset now points at real footage, understood again for that file.
    auto sig = zo_search::catalog::source_on_disk(clip.string());
    EXPECT_TRUE(sig.has_value());
    video.source_path = clip.string();
    video.name = "a1.mp4";
    video.source_size = sig->size;
    video.source_modified_ms = sig->modified_ms;
    change([&](zo_contracts::Project& p) { p.assets = {video}; });
    zo_contracts::visual::VisualResult result;
    result.segments = {zo_test::workflows::segment("w1", 0, 5'000'000),
                       zo_test::workflows::segment("w2", 5'000'000, 10'000'000)};
    zo_test::workflows::understand(*this, video, "v1", result);
    zo_test::planning::write_planning_resources(root);
    zo_test::planning::write_planning_worker(root, kStatusOk);
  }

  cr::CreativeBrief brief(cr::PlannerVersion planner = cr::PlannerVersion::v2) const {
    cr::CreativeBrief b;
    b.intent = "海边一日";
    b.planner = planner;
    b.story_kind = cr::StoryKind::travel;
    b.skip_understanding = true;  // the footage is understood already
    return b;
  }
};

// Stands in for the creative agent: records what it was given and answers as told.
struct ScriptedAgent {
  std::vector<agent::AgentOptions> options;
  std::vector<agent::AgentInput> inputs;
  std::function<Result<agent::AgentOutcome>(agent::AgentProgress&)> answer = [](agent::AgentProgress&) {
    return Result<agent::AgentOutcome>(
        agent::Finished{zo_test::workflows::two_beat_script(), zo_test::workflows::two_beat_fill().beats, {"guide-1"}});
  };

  creative::PlanHooks hooks() {
    creative::PlanHooks h;
    h.run_agent = [this](const auto& model, const agent::AgentOptions& o, const agent::AgentInput& in, const auto&,
                         std::vector<json::Value>& transcript, agent::AgentProgress& progress) {
      EXPECT_NE(model, nullptr);
      options.push_back(o);
      inputs.push_back(in);
      transcript.push_back(json::parse_value(R"({"role": "user"})").value());
      transcript.push_back(json::parse_value(R"({"text": "好"})").value());
      return answer(progress);
    };
    return h;
  }
};

Result<cr::PlanRecord> plan(const PlanningStudio& s, const std::string& run, cr::CreativeBrief brief,
                            std::optional<cr::CreativeScript> edited, const creative::PlanHooks& hooks,
                            std::shared_ptr<zo_search::SearchBackend> search = nullptr,
                            const creative::PlanUnderstanding* understanding = nullptr) {
  const creative::LocalUnderstanding local(s.backend);
  auto log = s.run(run);
  return creative::plan_with(s.editor(), s.backend, std::move(search), understanding ? *understanding : local,
                             s.project_id, brief, std::move(edited), log, hooks);
}

// Stands in for the visual model: each asset it is given is understood as run "u-<id>" with
// windows w1 and w2 and the wanted options, so nothing is left to understand afterwards.
struct FakeUnderstanding final : creative::PlanUnderstanding {
  explicit FakeUnderstanding(const PlanningStudio& studio) : s(studio) {}

  Result<zo_contracts::analysis::AnalysisSummary> understand(const zo_editor::project::Editor&, std::string_view,
                                                             const std::vector<std::string>& asset_ids,
                                                             const zo_contracts::analysis::AnalysisRequest& request,
                                                             const zo_observability::RunLog&) const override {
    auto wanted = json::to_value(request.visual);
    zo_contracts::visual::VisualResult result;
    result.segments = {zo_test::workflows::segment("w1", 0, 5'000'000),
                       zo_test::workflows::segment("w2", 5'000'000, 10'000'000)};
    for (const auto& asset : s.project().assets)
      if (std::find(asset_ids.begin(), asset_ids.end(), asset.id) != asset_ids.end()) {
        zo_test::workflows::understand(s, asset, "u-" + asset.id, result, wanted ? *wanted : json::Value::object());
        understood.push_back(asset.id);
      }
    return zo_contracts::analysis::AnalysisSummary{};
  }

  const PlanningStudio& s;
  mutable std::vector<std::string> understood;
};

std::vector<InteractionKind> kinds_of(const PlanningStudio& s) {
  std::vector<InteractionKind> out;
  for (const auto& e : s.interactions()) out.push_back(e.kind);
  return out;
}

TEST(PlanningRun, SecondGenerationBriefBecomesASavedPlanThenTheTimeline) {
  PlanningStudio s;
  ScriptedAgent scripted;
  auto record = plan(s, "run1", s.brief(), std::nullopt, scripted.hooks());
  ASSERT_TRUE(record) << record.error().to_string();

  // The agent ran once as the second generation with the skill's turn limit.
  ASSERT_EQ(scripted.options.size(), 1u);
  EXPECT_TRUE(scripted.options[0].second_generation);
  EXPECT_EQ(scripted.options[0].max_turns, 20u);
  EXPECT_EQ(scripted.options[0].max_refusals, 6u);
  EXPECT_EQ(scripted.options[0].provider, "p");
  EXPECT_EQ(scripted.options[0].model, "m");
  EXPECT_FALSE(scripted.inputs[0].fixed_script);

  EXPECT_EQ(record->run_id, "run1");
  EXPECT_EQ(record->status, cr::PlanStatus::draft);
  EXPECT_EQ(record->brief.clip_speed, std::optional<bool>(false));
  EXPECT_EQ(record->visual_runs, (std::map<std::string, std::string>{{"a1", "v1"}}));
  for (const char* name : {"agent-transcript.jsonl", "effect-report.json", "brief.json", "script.json", "fill.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(s.folder("run1") / name));
  }
  EXPECT_EQ(zo_test::read_text(s.folder("run1") / "agent-transcript.jsonl"), "{\"role\":\"user\"}\n{\"text\":\"好\"}\n");
  EXPECT_EQ(s.fill_on_disk("run1"), zo_test::workflows::two_beat_fill());
  EXPECT_EQ(kinds_of(s), (std::vector{InteractionKind::brief_submitted, InteractionKind::plan_generated}));

  // Confirmed, the plan is the project's timeline.
  auto project = creative::confirm_plan(s.editor(), s.backend, s.project_id, "run1", 0);
  ASSERT_TRUE(project) << project.error().to_string();
  EXPECT_EQ(project->timeline.clips.size(), 2u);
  EXPECT_EQ(project->plans.back().status, cr::PlanStatus::confirmed);
}

// A style file that cannot be read is left out and the planning goes on: the run's record names it
// as a warning (from which the finished run's result takes it), not only its events.
TEST(PlanningRun, AnIgnoredStyleFileIsAWarningOfTheRun) {
  PlanningStudio s;
  zo_test::write_text(s.root / "skills" / "styles" / "bad.md", "no header");
  ScriptedAgent scripted;
  auto record = plan(s, "run1", s.brief(), std::nullopt, scripted.hooks());
  ASSERT_TRUE(record) << record.error().to_string();
  const auto warned = s.run_warnings("run1");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].first, "creative_styles_ignored");
  EXPECT_EQ(json::write_value(warned[0].second).value_or(""),
            R"({"problems":["风格文件 bad.md 无效，已忽略：缺少文件头"]})");
}

// An agent that accepts the two-beat script, fills its first beat with `fill[0]` and gives up.
auto gives_up_after_the_first_beat(const std::vector<cr::BeatFill>& fill) {
  return [fill](agent::AgentProgress& progress) -> Result<agent::AgentOutcome> {
    progress.script = zo_test::workflows::two_beat_script();
    progress.fills = {fill[0]};
    return std::unexpected(zo_contracts::ToolError("agent_incomplete", "回合用完了"));
  };
}

TEST(PlanningRun, ProgressSavedWhenTheAgentGivesUpIsTakenUpByTheNextRun) {
  PlanningStudio s;
  ScriptedAgent scripted;
  const auto fill = zo_test::workflows::two_beat_fill().beats;
  scripted.answer = gives_up_after_the_first_beat(fill);
  // First generation: its saved script needs no cut plan or story to be taken up.
  const cr::CreativeBrief brief = s.brief(cr::PlannerVersion::v1);
  auto stopped = plan(s, "run1", brief, std::nullopt, scripted.hooks());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "agent_incomplete");
  EXPECT_EQ(stopped.error().message,
            "回合用完了（已保存已通过的脚本和 1 个镜头位，需求不变时再次生成会接着做；要从头开始请勾选“从头重新规划”）");
  const fs::path partial = s.folder("run1") / zo_workflows::resume::kPartialFile;
  ASSERT_TRUE(fs::is_regular_file(partial));
  EXPECT_TRUE(fs::is_regular_file(s.folder("run1") / "agent-transcript.jsonl"));

  // The same brief again: the accepted script is fixed, b1 kept, only b2 is left to fill.
  scripted.answer = [&](agent::AgentProgress&) -> Result<agent::AgentOutcome> {
    return agent::Finished{zo_test::workflows::two_beat_script(), fill, {}};
  };
  auto resumed = plan(s, "run2", brief, std::nullopt, scripted.hooks());
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  ASSERT_EQ(scripted.inputs.size(), 2u);
  EXPECT_TRUE(scripted.inputs[1].resumed);
  EXPECT_EQ(scripted.inputs[1].fixed_script, std::optional(zo_test::workflows::two_beat_script()));
  EXPECT_EQ(scripted.inputs[1].kept_fills, std::vector{fill[0]});
  EXPECT_FALSE(fs::exists(partial)) << "progress taken up is removed once the plan is saved";
  EXPECT_EQ(s.fill_on_disk("run2").beats, fill);
}

// Fault: the progress of a run that understood new footage was saved with the visual runs from
// before the understanding, so no later run ever matched it.
TEST(PlanningRun, ProgressOfARunThatUnderstoodNewFootageIsTakenUpByTheNextRun) {
  PlanningStudio s;
  const fs::path clip = s.media / "a2.mp4";
  zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=2:duration=10", "-pix_fmt", "yuv420p",
                             "-c:v", "libx264", clip.string()});
  zo_test::workflows::add_asset(s, "a2", zo_contracts::MediaKind::video, 10'000'000, clip);
  FakeUnderstanding understanding(s);
  ScriptedAgent scripted;
  const auto fill = zo_test::workflows::two_beat_fill().beats;
  scripted.answer = gives_up_after_the_first_beat(fill);
  cr::CreativeBrief brief = s.brief(cr::PlannerVersion::v1);
  brief.skip_understanding = false;

  auto stopped = plan(s, "run1", brief, std::nullopt, scripted.hooks(), nullptr, &understanding);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "agent_incomplete");
  EXPECT_NE(std::find(understanding.understood.begin(), understanding.understood.end(), "a2"),
            understanding.understood.end());
  const fs::path partial = s.folder("run1") / zo_workflows::resume::kPartialFile;
  ASSERT_TRUE(fs::is_regular_file(partial));

  scripted.answer = [&](agent::AgentProgress&) -> Result<agent::AgentOutcome> {
    return agent::Finished{zo_test::workflows::two_beat_script(), fill, {}};
  };
  auto resumed = plan(s, "run2", brief, std::nullopt, scripted.hooks(), nullptr, &understanding);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  ASSERT_EQ(scripted.inputs.size(), 2u);
  EXPECT_TRUE(scripted.inputs[1].resumed);
  EXPECT_EQ(scripted.inputs[1].fixed_script, std::optional(zo_test::workflows::two_beat_script()));
  EXPECT_FALSE(fs::exists(partial)) << "progress taken up is removed once the plan is saved";
}

// Fault: a plan left with no understood footage because the understanding failed said only
// "no_understood_assets", with the cause in the run's events alone. Its details now name the
// understanding's first failure, whether the whole call failed or one asset did.
TEST(PlanningRun, NoUnderstoodFootageNamesTheUnderstandingsFailure) {
  struct FailingUnderstanding final : creative::PlanUnderstanding {
    Result<zo_contracts::analysis::AnalysisSummary> answer;
    Result<zo_contracts::analysis::AnalysisSummary> understand(const zo_editor::project::Editor&, std::string_view,
                                                               const std::vector<std::string>&,
                                                               const zo_contracts::analysis::AnalysisRequest&,
                                                               const zo_observability::RunLog&) const override {
      return answer;
    }
  };
  zo_contracts::analysis::AnalysisSummary one_failed;
  one_failed.failures.push_back({"a2", zo_contracts::analysis::AnalysisTool::visual,
                                 zo_contracts::ToolError("tool_unavailable", "模型请求失败").with_details("worker gone")});
  struct Row {
    const char* name;
    Result<zo_contracts::analysis::AnalysisSummary> answer;
    std::string details;
  } rows[] = {
      {"the whole call", std::unexpected(zo_contracts::ToolError("skill_missing", "找不到 skill：material-understanding v1")),
       "understanding failed: skill_missing \"找不到 skill：material-understanding v1\""},
      {"one asset", one_failed, "understanding failed: tool_unavailable \"模型请求失败\", details: worker gone"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanningStudio s;
    // Only footage nobody has understood yet.
    zo_test::workflows::add_asset(s, "a2", zo_contracts::MediaKind::video, 10'000'000, s.media / "a1.mp4");
    s.change([](zo_contracts::Project& p) { std::erase_if(p.assets, [](const auto& a) { return a.id != "a2"; }); });
    FailingUnderstanding understanding;
    understanding.answer = row.answer;
    ScriptedAgent scripted;
    cr::CreativeBrief brief = s.brief();
    brief.skip_understanding = false;
    auto planned = plan(s, "run1", brief, std::nullopt, scripted.hooks(), nullptr, &understanding);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().code, "no_understood_assets");
    EXPECT_EQ(planned.error().message, "没有可用于规划的已理解素材");
    EXPECT_EQ(planned.error().details, std::optional(row.details));
    EXPECT_TRUE(scripted.inputs.empty());
  }
}

// The comment a revision reads: "k1" on the earlier plan's b2, written before the run.
void write_read_comment(PlanningStudio& s, const cr::PlanRecord& earlier) {
  zo_contracts::repair::ShotComment read;
  read.id = "k1";
  read.beat_id = "b2";
  read.slot = 0;
  read.text = "换一个更亮的镜头";
  read.created_at_ms = 1;
  ASSERT_TRUE(zo_workflows::plans::write_comments(s.data(), s.project_id, earlier, {read}));
}

// An agent that, while it works, writes a comment on p1's b1 (its id into `late`), then ends with
// `outcome`.
auto comments_while_it_works(PlanningStudio& s, std::string& late, agent::AgentOutcome outcome) {
  return [&s, &late, outcome](agent::AgentProgress&) -> Result<agent::AgentOutcome> {
    auto added = zo_workflows::repair::add_comment(s.editor(), s.project_id, "p1", "b1", 0, "开头太暗");
    EXPECT_TRUE(added.has_value());
    if (added) late = added->comments.back().id;
    return outcome;
  };
}

// Faults: a comment written on the earlier plan while the agent worked was settled by the run that
// never read it; then it stayed open on the draft the run superseded, where it could no longer be
// deleted. It moves to the new draft, open, and can be deleted there.
TEST(PlanningRun, ACommentWrittenDuringTheRunMovesOpenToTheNewDraft) {
  PlanningStudio s;
  const cr::PlanRecord earlier = s.plan("p1");
  write_read_comment(s, earlier);
  ScriptedAgent scripted;
  std::string late;
  scripted.answer = comments_while_it_works(s, late, agent::Finished{zo_test::workflows::two_beat_script(), zo_test::workflows::two_beat_fill().beats, {}});
  cr::CreativeBrief brief = s.brief();
  brief.previous_plan = "p1";

  auto record = plan(s, "run2", brief, std::nullopt, scripted.hooks());
  ASSERT_TRUE(record) << record.error().to_string();
  const auto on_earlier = zo_workflows::plans::read_comments(s.data(), s.project_id, earlier);
  ASSERT_EQ(on_earlier.size(), 1u);
  EXPECT_EQ(on_earlier[0].id, "k1");
  EXPECT_EQ(on_earlier[0].status, zo_contracts::repair::CommentStatus::applied);
  EXPECT_EQ(on_earlier[0].applied_in, std::optional<std::string>("run2"));
  const auto on_new = zo_workflows::plans::read_comments(s.data(), s.project_id, *record);
  ASSERT_EQ(on_new.size(), 2u);
  EXPECT_EQ(on_new[0].id, "k1");
  EXPECT_EQ(on_new[1].id, late);
  EXPECT_EQ(on_new[1].status, zo_contracts::repair::CommentStatus::open);
  EXPECT_EQ(on_new[1].beat_id, "b1");
  EXPECT_EQ(on_new[1].slot, std::optional<std::uint32_t>(0));
  EXPECT_EQ(on_new[1].written_on, std::nullopt);

  const auto events = s.interactions();
  ASSERT_FALSE(events.empty());
  const auto moved = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.kind == InteractionKind::comment_added && e.run_id == std::optional<std::string>("run2");
  });
  ASSERT_NE(moved, events.end());
  EXPECT_EQ(moved->summary, "评论从方案 p1 移到新方案：b1 镜头位 0");
  EXPECT_EQ(json::write(moved->data).value(),
            R"({"beat_id":"b1","comment_id":")" + late + R"(","moved_from":"p1","slot":0})");

  auto deleted = zo_workflows::repair::delete_comment(s.editor(), s.project_id, "run2", late);
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  ASSERT_EQ(deleted->comments.size(), 1u);
  EXPECT_EQ(deleted->comments[0].id, "k1");
}

// A revision that ends with questions leaves the draft it revised, with every comment on it,
// read or written while the run worked: each can still be deleted there (or repaired).
TEST(PlanningRun, ARevisionEndingWithQuestionsLeavesTheDraftAndItsComments) {
  PlanningStudio s;
  const cr::PlanRecord earlier = s.plan("p1");
  write_read_comment(s, earlier);
  ScriptedAgent scripted;
  std::string late;
  scripted.answer = comments_while_it_works(s, late, agent::Questions{{"想要更亮的开头吗？"}});
  cr::CreativeBrief brief = s.brief();
  brief.previous_plan = "p1";

  auto record = plan(s, "run2", brief, std::nullopt, scripted.hooks());
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->status, cr::PlanStatus::needs_answers);
  std::vector<std::pair<std::string, cr::PlanStatus>> statuses;
  for (const auto& p : s.project().plans) statuses.emplace_back(p.run_id, p.status);
  EXPECT_EQ(statuses, (std::vector<std::pair<std::string, cr::PlanStatus>>{{"p1", cr::PlanStatus::draft},
                                                                            {"run2", cr::PlanStatus::needs_answers}}));
  const auto on_earlier = zo_workflows::plans::read_comments(s.data(), s.project_id, earlier);
  ASSERT_EQ(on_earlier.size(), 2u);
  EXPECT_EQ(on_earlier[0].status, zo_contracts::repair::CommentStatus::open);
  EXPECT_EQ(on_earlier[1].id, late);
  EXPECT_EQ(on_earlier[1].status, zo_contracts::repair::CommentStatus::open);

  for (const std::string& id : {late, std::string("k1")}) {
    SCOPED_TRACE(id);
    auto deleted = zo_workflows::repair::delete_comment(s.editor(), s.project_id, "p1", id);
    ASSERT_TRUE(deleted) << deleted.error().to_string();
  }
  EXPECT_TRUE(zo_workflows::plans::read_comments(s.data(), s.project_id, earlier).empty());
}

TEST(PlanningRun, ReorderOnlyEditKeepsTheFillsWithoutAnAgent) {
  PlanningStudio s;
  s.plan("p1");
  cr::CreativeScript edited = zo_test::workflows::two_beat_script();
  std::swap(edited.beats[0], edited.beats[1]);
  cr::CreativeBrief brief = s.brief();
  brief.previous_plan = "p1";
  creative::PlanHooks no_agent;
  no_agent.start_provider = [](const fs::path&) -> Result<std::shared_ptr<zo_provider::ProviderProcess>> {
    ADD_FAILURE() << "no provider for a reorder-only edit";
    return std::unexpected(zo_contracts::ToolError("tool_unavailable", "x"));
  };
  no_agent.run_agent = [](const auto&, const auto&, const auto&, const auto&, auto&, auto&) -> Result<agent::AgentOutcome> {
    ADD_FAILURE() << "no agent for a reorder-only edit";
    return std::unexpected(zo_contracts::ToolError("agent_incomplete", "x"));
  };

  auto record = plan(s, "run2", brief, edited, no_agent);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_FALSE(fs::exists(s.folder("run2") / "agent-transcript.jsonl"));
  EXPECT_FALSE(fs::exists(s.folder("run2") / "effect-report.json"));
  const auto before = zo_test::workflows::two_beat_fill().beats;
  EXPECT_EQ(s.fill_on_disk("run2").beats, (std::vector{before[1], before[0]}));
  EXPECT_EQ(kinds_of(s), (std::vector{InteractionKind::script_edited, InteractionKind::plan_generated}));
}

// Fault: a run without a search backend crashed at the agent's first search.
TEST(PlanningRun, SearchWithoutABackendIsARefusedToolCall) {
  PlanningStudio s;
  std::optional<zo_contracts::ToolError> refused;
  creative::PlanHooks hooks;
  hooks.run_agent = [&](const auto&, const auto&, const auto&, const agent::ToolContext& tools, auto&,
                        auto&) -> Result<agent::AgentOutcome> {
    auto found = tools.search("海边", std::nullopt);
    if (!found) refused = found.error();
    return agent::Finished{zo_test::workflows::two_beat_script(), zo_test::workflows::two_beat_fill().beats, {}};
  };
  auto record = plan(s, "run1", s.brief(), std::nullopt, hooks, nullptr);
  ASSERT_TRUE(record) << record.error().to_string();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "search_unavailable");
}

// Fault: the clip-speed choice was stored into the project before the draft check refused.
TEST(PlanningRun, RefusedEditedScriptWritesNothing) {
  PlanningStudio s;
  s.plan("confirmed", cr::PlanStatus::confirmed);
  s.plan("draft");
  cr::CreativeScript unknown_source = zo_test::workflows::two_beat_script();
  unknown_source.beats[0].feasibility = {{"gone", "w1"}};
  struct Row {
    const char* name;
    std::optional<std::string> previous;
    cr::CreativeScript script;
    const char* code;
  };
  const Row rows[] = {
      {"no previous plan", std::nullopt, zo_test::workflows::two_beat_script(), "plan_not_draft"},
      {"confirmed plan", "confirmed", zo_test::workflows::two_beat_script(), "plan_not_draft"},
      {"script against the catalog", "draft", unknown_source, "invalid_script"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cr::CreativeBrief brief = s.brief();
    brief.previous_plan = row.previous;
    brief.clip_speed = true;
    auto out = plan(s, "edit1", brief, row.script, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, row.code) << out.error().to_string();
    EXPECT_FALSE(fs::exists(s.folder("edit1")));
    auto project = s.editor().load(s.project_id);
    ASSERT_TRUE(project);
    EXPECT_FALSE(project->clip_speed);
    EXPECT_TRUE(s.interactions().empty());
  }
}

// The texts of the tool answers in one chat request, in order.
std::vector<std::string> tool_answers(const json::Value& request) {
  std::vector<std::string> out;
  for (const auto& m : request["messages"].as_array())
    if (m["role"] == json::Value("tool")) out.push_back(m["name"].as_string() + " " + m["text"].as_string());
  return out;
}

// The model's own tool calls as they reached the planner, from the run's transcript.
std::vector<std::string> called_tools(const fs::path& transcript) {
  std::vector<std::string> out;
  std::istringstream in(zo_test::read_text(transcript));
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse_value(line);
    if (entry && (*entry)["role"] == json::Value("tool"))
      out.push_back((*entry)["name"].as_string() + ((*entry)["is_error"].as_bool() ? " refused" : ""));
  }
  return out;
}

// The scripted chat model drives the real second-generation planner: its tool calls go through
// the planner's tools over the lavfi footage, the run saves the draft, confirmation cuts it.
TEST(PlanningRunWithModel, ScriptedModelPlansThroughThePlannerIntoTheTimeline) {
  PlanningStudio s;
  const auto beats = planning::two_beats();
  planning::write_planning_worker(s.root, planning::planning_scenario(planning::planning_turns(beats)));
  auto record = plan(s, "run1", s.brief(), std::nullopt, {}, std::make_shared<planning::BeatSearch>(beats));
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->status, cr::PlanStatus::draft);
  EXPECT_EQ(record->prompt_version, std::string(planning::kSkillPromptVersion) + "+guide-travel");

  // The stored script is the submitted one with the sources the planner found for each need.
  auto script = zo_workflows::plans::read_script(s.data(), s.project_id, s.ref("run1", "script.json"));
  ASSERT_TRUE(script) << script.error().to_string();
  cr::CreativeScript expected = planning::script_for(beats);
  for (std::size_t i = 0; i < beats.size(); ++i) expected.beats[i].feasibility = {{"a1", beats[i].window_id}};
  EXPECT_EQ(*script, expected);
  EXPECT_EQ(s.fill_on_disk("run1"), planning::fill_for(beats));
  for (const char* name : {"agent-transcript.jsonl", "effect-report.json", "brief.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(s.folder("run1") / name));
  }
  EXPECT_EQ(called_tools(s.folder("run1") / "agent-transcript.jsonl"),
            (std::vector<std::string>{"get_story_guide", "list_styles", "submit_script", "submit_fill"}));

  // The effect report reads the real transcript: three turns with their usage, one fill call
  // whose two recommended shots start at their windows, the two searches of the script.
  auto report = json::parse_value(zo_test::read_text(s.folder("run1") / "effect-report.json"));
  ASSERT_TRUE(report);
  const json::Value& run = (*report)["run"];
  EXPECT_EQ(run["turns"], json::Value(3));
  EXPECT_EQ(run["submit_fill_calls"], json::Value(1));
  EXPECT_EQ(run["tokens_in"], json::Value(3 * planning::kTurnTokensIn));
  EXPECT_EQ(run["tokens_out"], json::Value(3 * planning::kTurnTokensOut));
  std::vector<std::string> searches;
  for (const auto& row : run["searches"].as_array())
    searches.push_back(row["tool"].as_string() + " " + row["need"].as_string());
  EXPECT_EQ(searches, (std::vector<std::string>{"submit_script 海边全景", "submit_script 日落"}));
  const json::Value& recommended = (*report)["chosen_this_run"]["recommended"];
  EXPECT_EQ(recommended["candidates"], json::Value(2));
  EXPECT_EQ(recommended["at_window_start"], json::Value(2));

  // Three chat requests: the script phase twice, then the fill phase with the candidate windows
  // the planner offered for the beats.
  const auto requests = planning::chat_requests(s.root);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["system"].as_string().find("<!-- version: plan-test-1 -->"), 0u);
  const auto answers = tool_answers(requests[2]);
  ASSERT_EQ(answers.size(), 3u);
  auto accepted = json::parse_value(answers[2].substr(answers[2].find(' ') + 1));
  ASSERT_TRUE(accepted) << answers[2];
  EXPECT_EQ((*accepted)["accepted"], json::Value(true));
  std::vector<std::string> offered;
  for (const auto& beat : (*accepted)["candidates"].as_array())
    for (const auto& w : beat["windows"].as_array())
      offered.push_back(beat["beat_id"].as_string() + " " + w["asset_id"].as_string() + "/" + w["window_id"].as_string());
  EXPECT_EQ(offered, (std::vector<std::string>{"b1 a1/w1", "b2 a1/w2"}));

  // Confirmed: one clip per beat, the shots the fill recommended, back to back.
  auto project = creative::confirm_plan(s.editor(), s.backend, s.project_id, "run1", 0);
  ASSERT_TRUE(project) << project.error().to_string();
  EXPECT_EQ(project->plans.back().status, cr::PlanStatus::confirmed);
  std::vector<std::string> clips;
  for (const auto& c : project->timeline.clips)
    clips.push_back(fmt::format("{} {}-{} at {} {}", c.asset_id, c.source_in_us, c.source_out_us, c.timeline_start_us,
                                c.plan_ref ? c.plan_ref->beat_id + "/" + c.plan_ref->candidate_id : "-"));
  EXPECT_EQ(clips, (std::vector<std::string>{"a1 0-2000000 at 0 b1/c1", "a1 5000000-7000000 at 2000000 b2/c2"}));
}

// The first script runs over the brief's length: the planner refuses it, the model reads why
// and submits the corrected one, which the run saves.
TEST(PlanningRunWithModel, RefusedScriptIsCorrectedThroughThePlanner) {
  PlanningStudio s;
  const auto beats = planning::two_beats();
  cr::CreativeScript too_long = planning::script_for(beats, true);
  for (auto& b : too_long.beats) b.target_duration_us = 5'000'000;
  auto turns = planning::planning_turns(beats, true);
  turns.insert(turns.begin() + 1, planning::Turn{{"submit_script", planning::value_of(too_long)}});
  planning::write_planning_worker(s.root, planning::planning_scenario(turns));
  cr::CreativeBrief brief = s.brief();
  brief.target_duration_us = 4'000'000;
  auto record = plan(s, "run1", brief, std::nullopt, {}, std::make_shared<planning::BeatSearch>(beats));
  ASSERT_TRUE(record) << record.error().to_string();

  EXPECT_EQ(called_tools(s.folder("run1") / "agent-transcript.jsonl"),
            (std::vector<std::string>{"get_story_guide", "list_styles", "submit_script refused", "submit_script",
                                      "submit_fill"}));
  const auto requests = planning::chat_requests(s.root);
  ASSERT_EQ(requests.size(), 4u);
  const auto answers = tool_answers(requests[2]);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_NE(answers[2].find("各段时长合计 10.0 秒，目标 4.0 秒"), std::string::npos) << answers[2];

  auto script = zo_workflows::plans::read_script(s.data(), s.project_id, s.ref("run1", "script.json"));
  ASSERT_TRUE(script) << script.error().to_string();
  std::vector<std::int64_t> lengths;
  for (const auto& b : script->beats) lengths.push_back(b.target_duration_us);
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{2'000'000, 2'000'000}));
  EXPECT_EQ(s.fill_on_disk("run1"), planning::fill_for(beats));
}

// A search whose models are not there, as the search service answers then.
class NoSearchModels final : public zo_search::SearchBackend {
 public:
  Result<zo_search::SearchResult> search(const fs::path&, const zo_contracts::Project&,
                                         const zo_media::files::MediaFiles&, std::string_view,
                                         std::optional<zo_contracts::MediaKind>) override {
    return std::unexpected(zo_contracts::ToolError("model_missing", "请先运行 python3 scripts/prepare_search_model.py")
                               .with_details("models/search-text"));
  }
};

// Fault: a run that gave up after a tool met a missing resource ended with no details, and one
// that saved a draft dropped the details when it added its note. Now both generations name the
// first resource failure any tool met, with its file, whether a draft was saved or not.
TEST(PlanningRunWithModel, AGiveUpNamesTheMissingResourceAToolMet) {
  struct Row {
    cr::PlannerVersion planner;
    const char* resource;  // "search" or "guide"
    bool draft;
  };
  std::vector<Row> rows;
  for (auto planner : {cr::PlannerVersion::v1, cr::PlannerVersion::v2})
    for (const char* resource : {"search", "guide"})
      for (bool draft : {false, true}) rows.push_back({planner, resource, draft});
  for (const Row& row : rows) {
    const bool v2 = row.planner == cr::PlannerVersion::v2;
    SCOPED_TRACE(fmt::format("{} {} {}", v2 ? "v2" : "v1", row.resource, row.draft ? "draft saved" : "nothing saved"));
    PlanningStudio s;
    const fs::path guide = v2 ? s.root / "skills" / "creative-planning" / "v2" / "kinds" / "event.md"
                              : s.root / "prompts" / "creative" / "kinds" / "event.md";
    // The first generation's kind prompt is gone; the second's is there, as its skill lists it, but
    // unusable (no version line).
    if (v2)
      zo_test::write_text(guide, "没有版本行\n");
    else
      fs::remove(guide);
    json::Value arguments = json::Value::object();
    const bool search = std::string_view(row.resource) == "search";
    arguments.set(search ? "query" : "kind", json::Value(search ? "海边" : "event"));
    std::vector<planning::Turn> turns{{{search ? "search_media" : "get_story_guide", arguments}}};
    if (row.draft) turns.push_back({{"submit_script", json::Value::object()}});
    turns.push_back({});
    turns.push_back({});
    planning::write_planning_worker(s.root, planning::planning_scenario(turns));

    auto planned = plan(s, "run1", s.brief(row.planner), std::nullopt, {}, std::make_shared<NoSearchModels>());
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().code, "agent_incomplete") << planned.error().to_string();
    EXPECT_EQ(fs::is_regular_file(s.folder("run1") / zo_workflows::resume::kPartialFile), row.draft);
    EXPECT_EQ(planned.error().message.find("脚本一直没有通过") != std::string::npos, row.draft)
        << planned.error().message;
    ASSERT_TRUE(planned.error().details) << planned.error().to_string();
    const std::string named =
        search ? "search_media failed: model_missing"
               : (v2 ? "get_story_guide failed: prompt_invalid" : "get_story_guide failed: prompt_missing");
    EXPECT_NE(planned.error().details->find(named), std::string::npos) << *planned.error().details;
    const std::string file = search ? "models/search-text" : guide.string();
    EXPECT_NE(planned.error().details->find(file), std::string::npos) << *planned.error().details;
  }
}

TEST(PlannerSlot, EmptySlotServesAFreshLocalPlanner) {
  namespace backend = zo_workflows::backend;
  auto a = backend::planner();
  auto b = backend::planner();
  EXPECT_NE(a, b);
  EXPECT_NE(dynamic_cast<backend::LocalPlanner*>(a.get()), nullptr);
  auto installed = std::make_shared<backend::LocalPlanner>();
  backend::use_planner(installed);
  EXPECT_EQ(backend::planner(), installed);
  backend::use_planner(nullptr);
  EXPECT_NE(backend::planner(), installed);

  // The local planner forwards: an unknown plan is the loader's refusal.
  PlanningStudio s;
  auto details = backend::planner()->load_plan(s.editor(), s.project_id, "nope");
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().code, "plan_not_found");
}

TEST(ConfiguredModel, StatusSettingsTable) {
  struct Row {
    const char* name;
    const char* settings;  // the "settings" member of the reply, JSON; null: left out
    const char* expected;  // "provider/model" or the error code
  };
  const Row rows[] = {
      {"both set", R"({"provider": "anthropic", "model": "sonnet"})", "anthropic/sonnet"},
      {"no settings", nullptr, "configuration"},
      {"model missing", R"({"provider": "anthropic"})", "configuration"},
      {"empty provider", R"({"provider": "", "model": "m"})", "configuration"},
      {"model not a text", R"({"provider": "p", "model": 3})", "configuration"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string event = row.settings ? fmt::format(R"({{"id": "$id", "event": "status", "settings": {}}})", row.settings)
                                           : std::string(R"({"id": "$id", "event": "status"})");
    zo_test::WorkerRoot worker(fmt::format(R"({{"status": {{"steps": [{{"send": {}}}]}}}})", event));
    auto provider = zo_provider::ProviderProcess::start(worker.path());
    ASSERT_TRUE(provider) << provider.error().to_string();
    auto got = zo_workflows::models::configured_model(**provider);
    const std::string text = got ? got->first + "/" + got->second : got.error().code;
    EXPECT_EQ(text, row.expected);
    if (!got && got.error().code == "configuration") {
      EXPECT_EQ(got.error().message, "请先配置模型");
      EXPECT_FALSE(got.error().details);
    }
  }
  // A failed call is passed on unchanged.
  zo_test::WorkerRoot failing(
      R"({"status": {"steps": [{"send": {"id": "$id", "event": "error"}}]}})");
  auto provider = zo_provider::ProviderProcess::start(failing.path());
  ASSERT_TRUE(provider);
  auto got = zo_workflows::models::configured_model(**provider);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "model_error");
}

}  // namespace
