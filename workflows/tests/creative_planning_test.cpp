// The planning run over lavfi-made footage with a fake provider worker and a scripted agent: a
// second-generation brief to a saved plan and on into the timeline, resuming after the agent gave
// up, the reorder-only script edit that needs no agent, and the refusals of an edited script.
// Also the configured provider and model read from the worker's status.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "../../provider/tests/fake_worker.hpp"
#include "plan_fixtures.hpp"
#include "zo_test/env.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/planning.hpp"
#include "zo_workflows/progress.hpp"
#include "zo_workflows/resume.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
namespace cr = zo_contracts::creative;
namespace agent = zo_creative_agent;
namespace creative = zo_workflows::creative;
using zo_contracts::Result;
using zo_contracts::memory::InteractionKind;
using zo_workflows_test::write_text;

constexpr const char* kStatusOk =
    R"({"status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {"provider": "p", "model": "m"}}}]}})";

// The resources a run reads from its root: the contract file, both system prompts and the
// planning skill with its turn limit.
void write_resources(const fs::path& root) {
  write_text(root / "contracts" / "schema.json",
             R"({"definitions": {"CreativeScript": {"type": "object", "properties": {}}, "ScriptFill": {"type": "object"}}})");
  write_text(root / "prompts" / "creative" / "system.md", "<!-- version: sys1 -->\n剪辑助手\n");
  write_text(root / "pack" / "skills" / "creative-planning" / "v2" / "SKILL.md",
             "---\nid: creative-planning\nversion: v2\ntier: core\nagent: planner\nphases:\n  - name: script\n"
             "    tools: [submit_script]\nlimits: {turns: 20}\n---\n<!-- version: plan7 -->\n规划\n");
}

// One understood 10 s lavfi video "a1" (windows w1, w2), the resources and a fake worker.
struct PlanningStudio : zo_workflows_test::PlanStudio {
  zo_test::ScopedEnv no_geocode{"ZO_NO_GEOCODE", "1"};

  PlanningStudio() {
    const fs::path clip = media / "a1.mp4";
    zo_workflows_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=2:duration=10", "-pix_fmt", "yuv420p",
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
    result.segments = {zo_workflows_test::segment("w1", 0, 5'000'000),
                       zo_workflows_test::segment("w2", 5'000'000, 10'000'000)};
    zo_workflows_test::understand(*this, video, "v1", result);
    write_resources(root);
    write_text(root / "providers" / "pi-worker.mjs", zo_provider_test::kFakeWorker);
    write_text(root / "providers" / "scenario.json", kStatusOk);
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
        agent::Finished{zo_workflows_test::two_beat_script(), zo_workflows_test::two_beat_fill().beats, {"guide-1"}});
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
                            std::optional<cr::CreativeScript> edited, const creative::PlanHooks& hooks) {
  const creative::LocalUnderstanding understanding(s.backend);
  auto log = s.run(run);
  return creative::plan_with(s.editor(), s.backend, nullptr, understanding, s.project_id, brief, std::move(edited),
                             log, hooks);
}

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
  EXPECT_EQ(s.fill_on_disk("run1"), zo_workflows_test::two_beat_fill());
  EXPECT_EQ(kinds_of(s), (std::vector{InteractionKind::brief_submitted, InteractionKind::plan_generated}));

  // Confirmed, the plan is the project's timeline.
  auto project = creative::confirm_plan(s.editor(), s.backend, s.project_id, "run1", 0);
  ASSERT_TRUE(project) << project.error().to_string();
  EXPECT_EQ(project->timeline.clips.size(), 2u);
  EXPECT_EQ(project->plans.back().status, cr::PlanStatus::confirmed);
}

TEST(PlanningRun, ProgressSavedWhenTheAgentGivesUpIsTakenUpByTheNextRun) {
  PlanningStudio s;
  ScriptedAgent scripted;
  const auto fill = zo_workflows_test::two_beat_fill().beats;
  scripted.answer = [&](agent::AgentProgress& progress) -> Result<agent::AgentOutcome> {
    progress.script = zo_workflows_test::two_beat_script();
    progress.fills = {fill[0]};
    return std::unexpected(zo_contracts::ToolError("agent_incomplete", "回合用完了"));
  };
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
    return agent::Finished{zo_workflows_test::two_beat_script(), fill, {}};
  };
  auto resumed = plan(s, "run2", brief, std::nullopt, scripted.hooks());
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  ASSERT_EQ(scripted.inputs.size(), 2u);
  EXPECT_TRUE(scripted.inputs[1].resumed);
  EXPECT_EQ(scripted.inputs[1].fixed_script, std::optional(zo_workflows_test::two_beat_script()));
  EXPECT_EQ(scripted.inputs[1].kept_fills, std::vector{fill[0]});
  EXPECT_FALSE(fs::exists(partial)) << "progress taken up is removed once the plan is saved";
  EXPECT_EQ(s.fill_on_disk("run2").beats, fill);
}

TEST(PlanningRun, ReorderOnlyEditKeepsTheFillsWithoutAnAgent) {
  PlanningStudio s;
  s.plan("p1");
  cr::CreativeScript edited = zo_workflows_test::two_beat_script();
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
  const auto before = zo_workflows_test::two_beat_fill().beats;
  EXPECT_EQ(s.fill_on_disk("run2").beats, (std::vector{before[1], before[0]}));
  EXPECT_EQ(kinds_of(s), (std::vector{InteractionKind::script_edited, InteractionKind::plan_generated}));
}

// Fault: the clip-speed choice was stored into the project before the draft check refused.
TEST(PlanningRun, RefusedEditedScriptWritesNothing) {
  PlanningStudio s;
  s.plan("confirmed", cr::PlanStatus::confirmed);
  s.plan("draft");
  cr::CreativeScript unknown_source = zo_workflows_test::two_beat_script();
  unknown_source.beats[0].feasibility = {{"gone", "w1"}};
  struct Row {
    const char* name;
    std::optional<std::string> previous;
    cr::CreativeScript script;
    const char* code;
  };
  const Row rows[] = {
      {"no previous plan", std::nullopt, zo_workflows_test::two_beat_script(), "plan_not_draft"},
      {"confirmed plan", "confirmed", zo_workflows_test::two_beat_script(), "plan_not_draft"},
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
    zo_provider_test::WorkerRoot worker(fmt::format(R"({{"status": {{"steps": [{{"send": {}}}]}}}})", event));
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
  zo_provider_test::WorkerRoot failing(
      R"({"status": {"steps": [{"send": {"id": "$id", "event": "error"}}]}})");
  auto provider = zo_provider::ProviderProcess::start(failing.path());
  ASSERT_TRUE(provider);
  auto got = zo_workflows::models::configured_model(**provider);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "model_error");
}

}  // namespace
