/*
 * Turns the open comments on a saved plan into a new draft version of that plan. The entry point
 * declares the two log steps, reads the plan with its comments, starts a model, lets the agent
 * repair the fill, saves the result and records the interaction; a failing ZO_TRY ends the run at
 * that stage. Each stage takes the same RepairRun, while the Commented value is lent to the agent
 * stage and then moved into the save. Files are written before the record that points to them is
 * registered, and comments are passed on only after that.
 */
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
#include "zo_creative_agent/repair/submit.hpp"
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
  // The text is gathered in full before the write, so a message that cannot be serialised returns
  // its error without touching the target file.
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

// What every stage of one repair run is given.
struct RepairRun {
  // Apart from new_run, these members are references and views, so a RepairRun must not outlive
  // the arguments and the local DataRoot of repair_comments.
  const zo_editor::project::Editor& store;
  const DataRoot& root;
  std::string_view project_id;
  std::string new_run;
  const zo_observability::RunLog& log;
  const ModelStop& stop;
};

// The plan commented on, working copies of its script and fill, and its open comments.
struct Commented {
  zo_contracts::creative::PlanDetails source;
  zo_contracts::creative::CreativeScript script;
  zo_contracts::creative::ScriptFill fill;
  std::vector<ShotComment> open;
  // Open comments on the whole plan (moved there when their beat left the plan): no target the
  // agent could change, so they are left open and named in the run's log, never a refusal.
  std::vector<ShotComment> whole_plan;
};

// Collects all that the repair needs and refuses early: wrong status, a plan without script or
// fill, no open comment on a beat, or comments that repair_targets rejects. It runs before a
// provider is started, so such a refusal costs no model work.
Result<Commented> read_commented(const RepairRun& run, std::string_view run_id) {
  auto source = ZO_TRY(plans::load_plan(run.store, run.project_id, run_id));
  if (source.record.status != PlanStatus::draft && source.record.status != PlanStatus::confirmed)
    return std::unexpected(ToolError("plan_not_commentable", "只能评论待确认或已确认的方案"));
  if (!source.script || !source.fill) return std::unexpected(ToolError("plan_legacy", "旧格式的方案不能评论"));

  // A confirmed plan's fill follows the candidates swapped on the timeline since.
  Commented out;
  // A copy, because the source is moved out whole at the end and save_repair later changes the
  // summary of this working script only.
  out.script = *source.script;
  {
    // The named record keeps the loaded project alive while the reference below is in use; binding
    // the reference straight to the temporary would leave it dangling.
    const auto project_record = ZO_TRY(run.store.load_shared(run.project_id));
    const zo_contracts::Project& project = *project_record;
    out.fill.beats = plans::fill_following_timeline(project, source.record.run_id, source.fill->beats);
  }
  for (auto& c : plans::read_comments(run.root, run.project_id, source.record)) {
    if (c.status != CommentStatus::open) continue;
    (c.beat_id.empty() ? out.whole_plan : out.open).push_back(std::move(c));
  }
  // Only comments tied to a beat count here. A plan whose open comments are all on the whole plan
  // is refused too, since the agent would have nothing to work on.
  if (out.open.empty()) return std::unexpected(ToolError("no_comments", "没有需要修复的评论"));
  // Called as a check: its value is not used, but an error from it ends the run before the agent
  // sees the comments.
  ZO_TRY(zo_plan_repair::repair_targets(out.fill, out.open));
  out.source = std::move(source);
  return out;
}

// The run's own model provider, ended with the run, and the provider and model it is set to.
struct RepairModel {
  std::shared_ptr<zo_provider::ProviderProcess> provider;
  std::string provider_name;
  std::string model_name;
};

Result<RepairModel> start_repair_model(const RepairRun& run, const RepairRunners& runners) {
  auto provider = ZO_TRY(runners.start_provider(run.store.root()));
  // The stop flag is optional; without one the provider is not tied to a stop.
  if (run.stop.flag) provider->stop_with(run.stop.flag);
  install_quota_sink(*provider, run.log.quota_recorder());
  // The lambda limits how long the waiting handle lives: it is held during the model lookup and
  // released as soon as that returns, whether with a value or an error.
  auto [provider_name, model_name] = ZO_TRY([&] {
    const std::shared_ptr<void> waiting = run.stop.wait();
    return models::configured_model(*provider);
  }());
  return RepairModel{std::move(provider), std::move(provider_name), std::move(model_name)};
}

// Gathers the agent's fixed settings. The turn and refusal limits come from the skill itself, so a
// skill that yields no such limit fails here, before the agent runs.
Result<agent::SkillBundle> skill_bundle(const RepairRun& run, std::string provider_name, std::string model_name) {
  agent::SkillBundle bundle;
  bundle.skill = ZO_TRY(zo_creative_agent::load_repair_skill(run.store.root()));
  bundle.prompt_version = ZO_TRY(bundle.skill.prompt_version());
  bundle.submit_schema = ZO_TRY(agent::submission_tool_schema(run.store.root()));
  bundle.turns = ZO_TRY(bundle.skill.limit("turns"));
  bundle.refusals = ZO_TRY(bundle.skill.limit("refusals"));
  bundle.provider = std::move(provider_name);
  bundle.model = std::move(model_name);
  bundle.stop = run.stop.flag;
  return bundle;
}

// The repair the agent settled on, and the new plan's folder that holds its transcript.
struct Repaired {
  fs::path folder;
  agent::AcceptedRepair accepted;
};

// The agent at work on the plan's own material: no capture times or places. The transcript is kept
// whatever became of the agent or of the run log.
Result<Repaired> repair_with_agent(const RepairRun& run, const RepairRunners& runners,
                                   zo_provider::ProviderProcess& provider,
                                   std::shared_ptr<zo_search::SearchBackend> search,
                                   const zo_contracts::Project& project,
                                   const zo_contracts::creative::PlanCatalog& catalog,
                                   const agent::SkillBundle& bundle, const Commented& commented) {
  const auto overview = zo_search::overview::build_overview(catalog, {});

  ZO_TRY(run.log.step_active(kRepairing, std::string("读取方案和评论"), std::nullopt));
  const std::map<std::string, zo_media::CaptureEntry> no_captures;
  const creative::PlanningContext context{
      .catalog = catalog, .project = project, .files = run.root, .root = run.store.root(), .captures = no_captures};
  models::ProgressReporter reporter(provider, run.log, std::string(kRepairing), run.stop);
  // The progress callback holds the reporter by reference, so these tools must not be used after
  // this function returns.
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
  const agent::RepairInput input{.script = commented.script,
                                 .fill = commented.fill,
                                 .comments = commented.open,
                                 .intent = commented.source.record.brief.intent};
  // Filled by the runner through a reference rather than returned, so the messages are still at
  // hand when the agent ends with an error.
  std::vector<Value> transcript;
  auto repaired = runners.run_agent(reporter, bundle, input, tools, transcript);
  // A stop request turns a finished repair into the stop error, so nothing is saved after a stop.
  // If the agent had already failed, its own error is kept.
  if (auto stopped = run.stop.stopped(); repaired && stopped) repaired = std::unexpected(std::move(*stopped));
  // Not wrapped in ZO_TRY on purpose of order: a log error returned here would skip the
  // transcript, so it is held back and looked at after the write. The errors therefore rank as
  // folder or transcript first, then log, then agent; if both log and agent failed, the caller
  // gets the log's error.
  const auto marked = run.log.step_unit_done(kRepairing, repaired.has_value());
  fs::path folder = ZO_TRY(plans::plan_folder(run.root, run.project_id, run.new_run));
  ZO_TRY(write_transcript(folder / "agent-transcript.jsonl", transcript));
  if (!marked) return std::unexpected(marked.error());
  if (!repaired) return std::unexpected(std::move(repaired).error());
  return Repaired{std::move(folder), std::move(*repaired)};
}

// The new version's brief, song, script and fill in its folder; its record, registered, takes the
// comments it answers along.
Result<PlanRecord> save_repair(const RepairRun& run, Commented commented, const Repaired& repaired,
                               const zo_contracts::creative::PlanCatalog& catalog, std::string_view prompt_version) {
  // A reference into the by-value parameter, so commented.source must not be moved from while the
  // rest of this function still reads it.
  const PlanRecord& source = commented.source.record;
  ZO_TRY(run.log.step_active(kSaving, std::nullopt, std::nullopt));
  commented.script.revision_summary = fmt::format("按评论修复：{}", repaired.accepted.summary);
  // The new brief starts as a copy of the old one. Its feedback is cleared and previous_plan names
  // the plan just repaired, which links the versions into a chain.
  auto brief = source.brief;
  brief.feedback.reset();
  brief.previous_plan = source.run_id;

  const fs::path& folder = repaired.folder;
  ZO_TRY(plans::write_brief(folder / "brief.json", brief));
  // A song already planned is written again unchanged. Only without one is a song worked out, from
  // the project as it stands now and not from the copy loaded before the agent ran.
  if (commented.source.song) {
    ZO_TRY(plans::write_song(folder / "song.json", *commented.source.song));
  } else {
    const auto now_record = ZO_TRY(run.store.load_shared(run.project_id));
    const zo_contracts::Project& now = *now_record;
    ZO_TRY(zo_workflows::bgm::save_plan_song(now, folder, brief));
  }
  const auto script_file = folder / "script.json";
  const auto fill_file = folder / "fill.json";
  ZO_TRY(plans::write_script(script_file, commented.script));
  // The fill comes from the agent's accepted result, whereas the script is the source's own with a
  // new revision summary: a repair changes the fill, not the script's beats.
  ZO_TRY(plans::write_fill(fill_file, repaired.accepted.fill));

  std::vector<std::string> comment_ids;
  // Only the beat comments given to the agent are claimed as answered; those on the whole plan are
  // left out and so stay open.
  for (const auto& c : commented.open) comment_ids.push_back(c.id);

  PlanRecord record;
  record.run_id = run.new_run;
  record.brief = std::move(brief);
  record.status = PlanStatus::draft;
  record.script_path = ZO_TRY(run.root.artifact_reference(script_file));
  record.fill_path = ZO_TRY(run.root.artifact_reference(fill_file));
  record.visual_runs = resume::visual_runs(catalog);
  // The versions are joined, so each repair adds one part: a source at "a" repaired with "b"
  // becomes "a+b", and repairing that result with "b" gives "a+b+b".
  record.prompt_version = source.prompt_version + "+" + std::string(prompt_version);
  record.created_at_ms = zo_basics::now_ms();
  record.repair = zo_contracts::repair::RepairInfo{source.run_id, comment_ids, repaired.accepted.summary};

  // Registration comes after all four writes, so the record never names a file that was not
  // written. A failure before this point leaves files in the folder but no new plan in the
  // project.
  ZO_TRY(run.store.add_plan(run.project_id, record));
  // The new version is saved now: comments that cannot be carried along stay open where they were.
  plans::pass_comments_on(run.store, run.root, run.project_id, source, record, std::nullopt, comment_ids,
                          plans::carry_comments);
  ZO_TRY(run.log.step_unit_done(kSaving, true));
  return record;
}

// Needs a record whose repair info is set, as save_repair does before returning it; the optional
// is read without a check.
void record_repair(const RepairRun& run, const PlanRecord& record, std::size_t comments,
                   const agent::AcceptedRepair& accepted) {
  // Operations of kind keep are not counted as changes: five operations with two keeps are
  // recorded as 3.
  const auto changed = std::count_if(accepted.ops.begin(), accepted.ops.end(),
                                     [](const auto& op) { return op.op != RepairKind::keep; });
  Value data = zo_contracts::json::object_of({{"source_run", record.repair->source_run},
                                              {"comment_ids", text_list(record.repair->comment_ids)},
                                              {"changed", static_cast<std::uint64_t>(changed)}});
  creative::record_interaction(run.store.root(), run.project_id, zo_contracts::memory::InteractionKind::repair_applied,
                               record.run_id, fmt::format("按 {} 条评论修复：{}", comments, accepted.summary),
                               std::move(data));
}

}  // namespace

Result<PlanRecord> repair_comments(const zo_editor::project::Editor& store,
                                   std::shared_ptr<zo_search::SearchBackend> search, std::string_view project_id,
                                   std::string_view run_id, const zo_observability::RunLog& log,
                                   const RepairRunners& runners, const ModelStop& stop) {
  // Both steps are declared with one unit, matching the single step_unit_done that each receives
  // later.
  ZO_TRY(log.declare_step(kRepairing, "按评论修复镜头", 1));
  ZO_TRY(log.declare_step(kSaving, "保存新版本", 1));
  // The new plan's folder is named by this run's id: refused before any work is done.
  const std::string new_run = log.run_id();
  if (!zo_basics::is_plain_id(new_run)) return std::unexpected(zo_media::files::invalid_id());

  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  const RepairRun run{store, root, project_id, new_run, log, stop};
  Commented commented = ZO_TRY(read_commented(run, run_id));
  // The ids are logged before the agent starts, so the log names the comments left open even when
  // the repair later fails.
  if (!commented.whole_plan.empty()) {
    std::vector<std::string> left;
    for (const auto& c : commented.whole_plan) left.push_back(c.id);
    ZO_TRY(log.warning("comments_left", 0.0, zo_contracts::json::object_of({{"comment_ids", text_list(left)}})));
  }
  RepairModel model = ZO_TRY(start_repair_model(run, runners));

  // This record is held until the function ends, so the agent stage works on one loaded project
  // throughout.
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const auto catalog = zo_search::catalog::build_catalog(project, root);
  if (catalog.assets.empty())
    return std::unexpected(ToolError("no_understood_assets", "没有可用于修复的已理解素材"));
  const agent::SkillBundle bundle =
      ZO_TRY(skill_bundle(run, std::move(model.provider_name), std::move(model.model_name)));

  // Only the two names were moved out of the model; it still owns the provider, which is lent by
  // reference here and has to stay alive for the whole call.
  const Repaired repaired =
      ZO_TRY(repair_with_agent(run, runners, *model.provider, std::move(search), project, catalog, bundle, commented));
  // Counted before the next line moves the comments away.
  const std::size_t comments = commented.open.size();
  const PlanRecord record = ZO_TRY(save_repair(run, std::move(commented), repaired, catalog, bundle.prompt_version));
  record_repair(run, record, comments, repaired.accepted);
  return record;
}

}  // namespace zo_workflows::repair
