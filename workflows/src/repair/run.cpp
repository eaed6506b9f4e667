#include "zo_workflows/repair/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "zo_basics/clock.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_creative_agent/prompts.hpp"
#include "zo_plan_repair/plan_repair.hpp"
#include "zo_search/catalog.hpp"
#include "zo_search/overview.hpp"
#include "zo_workflows/bgm/plan_song.hpp"
#include "zo_workflows/creative/context.hpp"
#include "zo_workflows/creative/interaction_log.hpp"
#include "zo_workflows/creative/swaps.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/progress.hpp"
#include "zo_workflows/repair/comments.hpp"
#include "zo_workflows/resume.hpp"

namespace zo_workflows::repair {

namespace fs = std::filesystem;
namespace agent = zo_creative_agent::repair;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_contracts::json::Value;
using zo_contracts::repair::CommentStatus;
using zo_contracts::repair::RepairKind;
using zo_contracts::repair::ShotComment;

namespace {

constexpr std::string_view kRepairing = "repairing";
constexpr std::string_view kSaving = "saving";

// Every message as one compact JSON value and a line feed.
Result<void> write_transcript(const fs::path& target, const std::vector<Value>& transcript) {
  std::string bytes;
  for (const auto& message : transcript) {
    auto line = zo_contracts::json::write_value(message);
    if (!line) return std::unexpected(zo_contracts::json_error(line.error()));
    bytes += *line;
    bytes += '\n';
  }
  return plans::write_plan_bytes(target, bytes);
}

Value text_list(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const auto& t : texts) out.push(t);
  return out;
}

}  // namespace

Result<PlanRecord> repair_comments(const zo_editor::project::Editor& store,
                                   std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id,
                                   std::string_view run_id, const zo_observability::RunLog& log,
                                   const RepairRunners& runners, const ModelStop& stop) {
  ZO_TRY(log.declare_step(kRepairing, "按评论修复镜头", 1));
  ZO_TRY(log.declare_step(kSaving, "保存新版本", 1));
  // The new plan's folder is named by this run's id: refused before any work is done.
  const std::string new_run = log.run_id();
  if (!zo_basics::is_plain_id(new_run)) return std::unexpected(zo_media::files::invalid_id());

  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  const auto source = ZO_TRY(plans::load_plan(store, project_id, run_id));
  if (source.record.status != PlanStatus::draft && source.record.status != PlanStatus::confirmed)
    return std::unexpected(ToolError("plan_not_commentable", "只能评论待确认或已确认的方案"));
  if (!source.script || !source.fill) return std::unexpected(ToolError("plan_legacy", "旧格式的方案不能评论"));

  // Working copies; a confirmed plan's fill follows the candidates swapped on the timeline since.
  auto script = *source.script;
  zo_contracts::creative::ScriptFill fill;
  {
    const auto project = ZO_TRY(store.load(project_id));
    fill.beats = plans::fill_following_timeline(project, source.record.run_id, source.fill->beats);
  }

  std::vector<ShotComment> open;
  for (auto& c : plans::read_comments(root, source.record))
    if (c.status == CommentStatus::open) open.push_back(std::move(c));
  if (open.empty()) return std::unexpected(ToolError("no_comments", "没有需要修复的评论"));
  ZO_TRY(zo_plan_repair::repair_targets(fill, open));

  auto provider = ZO_TRY(runners.start_provider(store.root()));
  if (stop.flag) provider->stop_with(stop.flag);
  install_quota_sink(*provider, log.quota_recorder());
  auto [provider_name, model_name] = ZO_TRY([&] {
    const std::shared_ptr<void> waiting = stop.wait();
    return models::configured_model(*provider);
  }());

  const auto project = ZO_TRY(store.load(project_id));
  const auto catalog = zo_search::catalog::build_catalog(project, root);
  if (catalog.assets.empty())
    return std::unexpected(ToolError("no_understood_assets", "没有可用于修复的已理解素材"));

  agent::SkillBundle bundle;
  bundle.skill = ZO_TRY(zo_creative_agent::load_repair_skill(store.root()));
  bundle.prompt_version = ZO_TRY(bundle.skill.prompt_version());
  bundle.submit_schema = ZO_TRY(agent::submission_tool_schema(store.root()));
  bundle.turns = ZO_TRY(bundle.skill.limit("turns"));
  bundle.refusals = ZO_TRY(bundle.skill.limit("refusals"));
  bundle.provider = std::move(provider_name);
  bundle.model = std::move(model_name);
  bundle.stop = stop.flag;

  // No capture times or places: the repair works on the plan's own material.
  const auto overview = zo_search::overview::build_overview(catalog, {});

  ZO_TRY(log.step_active(kRepairing, std::string("读取方案和评论"), std::nullopt));
  const std::map<std::string, zo_media::CaptureEntry> no_captures;
  const creative::PlanningContext context{
      .catalog = catalog, .project = project, .files = root, .root = store.root(), .captures = no_captures};
  models::ProgressReporter reporter(*provider, log, std::string(kRepairing), stop);
  const zo_creative_agent::ToolContext tools{
      .catalog = catalog,
      .overview = overview,
      .search = creative::search_callback(context, std::move(search)),
      .quality_issues = creative::quality_callback(context),
      .guide_source =
          [](zo_contracts::creative::StoryKind) -> Result<zo_creative_agent::StoryGuide> {
        return std::unexpected(ToolError("not_available", "修复不读取场景指南"));
      },
      .progress = [&reporter](std::string_view label) { reporter.doing(label); },
  };
  const agent::RepairInput input{
      .script = script, .fill = fill, .comments = open, .intent = source.record.brief.intent};
  std::vector<Value> transcript;
  auto repaired = runners.run_agent(reporter, bundle, input, tools, transcript);
  if (auto stopped = stop.stopped(); repaired && stopped) repaired = std::unexpected(std::move(*stopped));
  // The transcript is kept whatever became of the agent or of the run log.
  const auto marked = log.step_unit_done(kRepairing, repaired.has_value());
  const fs::path folder = ZO_TRY(plans::plan_folder(root, project_id, new_run));
  ZO_TRY(write_transcript(folder / "agent-transcript.jsonl", transcript));
  if (!marked) return std::unexpected(marked.error());
  if (!repaired) return std::unexpected(std::move(repaired).error());

  ZO_TRY(log.step_active(kSaving, std::nullopt, std::nullopt));
  script.revision_summary = fmt::format("按评论修复：{}", repaired->summary);
  auto brief = source.record.brief;
  brief.feedback.reset();
  brief.previous_plan = source.record.run_id;

  ZO_TRY(plans::write_brief(folder / "brief.json", brief));
  if (source.song) {
    ZO_TRY(plans::write_song(folder / "song.json", *source.song));
  } else {
    const auto now = ZO_TRY(store.load(project_id));
    ZO_TRY(zo_workflows::bgm::save_plan_song(now, folder, brief));
  }
  const auto script_file = folder / "script.json";
  const auto fill_file = folder / "fill.json";
  ZO_TRY(plans::write_script(script_file, script));
  ZO_TRY(plans::write_fill(fill_file, repaired->fill));

  std::vector<std::string> comment_ids;
  for (const auto& c : open) comment_ids.push_back(c.id);

  PlanRecord record;
  record.run_id = new_run;
  record.brief = std::move(brief);
  record.status = PlanStatus::draft;
  record.script_path = ZO_TRY(root.artifact_reference(script_file));
  record.fill_path = ZO_TRY(root.artifact_reference(fill_file));
  record.visual_runs = resume::visual_runs(catalog);
  record.prompt_version = source.record.prompt_version + "+" + bundle.prompt_version;
  record.created_at_ms = zo_basics::now_ms();
  record.repair = zo_contracts::repair::RepairInfo{source.record.run_id, comment_ids, repaired->summary};

  ZO_TRY(store.add_plan(project_id, record));
  ZO_TRY(plans::carry_comments(root, source.record, record, std::nullopt, comment_ids));
  // A draft repaired is superseded now: what was written on it while the run worked moves along.
  if (source.record.status == PlanStatus::draft)
    plans::record_moved_comments(store.root(), project_id, source.record, record,
                                 ZO_TRY(plans::move_unread_comments(root, source.record, record, comment_ids)));
  ZO_TRY(log.step_unit_done(kSaving, true));

  const auto changed = std::count_if(repaired->ops.begin(), repaired->ops.end(),
                                     [](const auto& op) { return op.op != RepairKind::keep; });
  Value data = zo_contracts::json::object_of({{"source_run", source.record.run_id},
                                              {"comment_ids", text_list(comment_ids)},
                                              {"changed", static_cast<std::uint64_t>(changed)}});
  creative::record_interaction(store.root(), project_id, zo_contracts::memory::InteractionKind::repair_applied,
                               record.run_id, fmt::format("按 {} 条评论修复：{}", open.size(), repaired->summary),
                               std::move(data));
  return record;
}

}  // namespace zo_workflows::repair
