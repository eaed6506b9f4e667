/*
 * Turns the outcome of a planning run, either a script with its fill or a list of questions, into
 * a plan record stored in the project. The brief, song, script and fill are written into the run's
 * folder first, and the record that refers to them is added to the project afterwards. Once the
 * record is in, comments of the previous plan are carried over, consumed partial files are removed
 * and the interaction is recorded. An error before the record is added ends the call with no plan
 * stored, while a failure to carry comments is only reported.
 */
#include "zo_workflows/creative/saving.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_creative_tools/brief_ext.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zo_basics/clock.hpp"
#include "zo_basics/diagnostic.hpp"
#include "zo_creative_tools/revisions.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/bgm/plan_song.hpp"
#include "zo_workflows/creative/interaction_log.hpp"
#include "zo_workflows/repair/comments.hpp"
#include "zo_workflows/resume.hpp"

namespace zo_workflows::creative {
using zo_contracts::Result;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_contracts::creative::StoryKind;
using zo_contracts::json::Value;

Result<PlanRecord> save_plan(const zo_editor::project::Editor& store, std::string_view project_id,
                             const DataRoot& root, const zo_observability::RunLog& log, SaveInput input) {
  ZO_TRY(log.step_active("saving", std::nullopt, std::nullopt));
  ZO_TRY(plans::write_brief(input.folder / "brief.json", input.brief));
  {
    const auto project_record = ZO_TRY(store.load_shared(project_id));
    const zo_contracts::Project& project = *project_record;
    ZO_TRY(zo_workflows::bgm::save_plan_song(project, input.folder, input.brief));
  }
  // Loaded again after the song step instead of reusing the snapshot from the block above, so the
  // catalog and visual_runs come from the project as it loads at this point.
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const auto catalog = zo_search::catalog::build_catalog(project, root);

  PlanRecord record;
  record.run_id = log.run_id();
  record.brief = input.brief;
  record.status = PlanStatus::draft;
  record.visual_runs = resume::visual_runs(catalog);
  record.created_at_ms = zo_basics::now_ms();

  std::string summary;
  if (auto* planned = std::get_if<PlannedScript>(&input.outcome)) {
    auto& script = planned->script;
    // An edited script keeps its requirements as they came. Otherwise finish_requirements changes
    // the script in place, with the empty static list standing for a brief without requirements,
    // and this must happen before write_script so that the file holds the result.
    if (!input.edited_script) {
      static const std::vector<zo_contracts::creative::PlanRequirement> none;
      zo_creative_tools::CreativeScriptExt::finish_requirements(script, input.brief.requirements ? *input.brief.requirements : none,
                                             record.run_id);
    }
    Value details = zo_contracts::json::object_of({{"beats", script.beats.size()}});
    ZO_TRY(log.event("creative_saving", 0.95, std::move(details)));

    // The base is the system prompt version if given, else the previous plan's whole string, else
    // empty; each planner version is then appended. With a previous "s3+a1", no system version and
    // a planned "b2", the record gets "s3+a1+b2".
    record.prompt_version = input.system_prompt_version
                                ? *input.system_prompt_version
                                : (input.previous ? input.previous->prompt_version : std::string());
    for (const std::string& v : planned->prompt_versions) record.prompt_version += "+" + v;

    const auto script_file = input.folder / "script.json";
    const auto fill_file = input.folder / "fill.json";
    // Both files are written before their references go into the record, and a failed write
    // returns here, so no stored plan points at a file this run could not write.
    ZO_TRY(plans::write_script(script_file, script));
    ZO_TRY(plans::write_fill(fill_file, planned->fill));
    record.script_path = ZO_TRY(root.artifact_reference(script_file));
    record.fill_path = ZO_TRY(root.artifact_reference(fill_file));

    const auto& beats = planned->fill.beats;
    // The two counts are independent: an entry with a gap and no recommendation adds to both.
    // Three entries, one with only a gap, one with a gap and no recommendation, one complete, give
    // 2 and 1.
    const auto gaps = std::count_if(beats.begin(), beats.end(), [](const auto& b) { return b.gap.has_value(); });
    const auto empty = std::count_if(beats.begin(), beats.end(), [](const auto& b) { return !b.recommended; });
    summary = fmt::format("方案《{}》（{}）：{} 段，{} 段有素材缺口，{} 段没有可用素材{}", script.title,
                          zo_creative_tools::StoryKindExt::label(script.story_kind), script.beats.size(), gaps, empty,
                          input.resumed ? "（沿用上次中断的进度）" : "");
  } else {
    auto& questions = std::get<PlanQuestions>(input.outcome).questions;
    Value details = zo_contracts::json::object_of({{"questions", questions.size()}});
    ZO_TRY(log.event("creative_saving", 0.95, std::move(details)));
    record.prompt_version = input.system_prompt_version
                                ? *input.system_prompt_version
                                : (input.previous ? input.previous->prompt_version : std::string());
    // Replaces the draft status set above, which also keeps the comment step below from running
    // for a plan that only asks questions.
    record.status = PlanStatus::needs_answers;
    summary = fmt::format("助手提出 {} 个问题，等待回答", questions.size());
    // Moved last, because the event and the summary above still read the size.
    record.questions = std::move(questions);
  }

  ZO_TRY(store.add_plan(project_id, record));
  // The plan is saved now: comments that cannot be carried along stay open where they were.
  if (record.status == PlanStatus::draft && input.previous && input.carry_comments) {
    // The lambda gives ZO_TRY its own function to return from, so an error in here ends only the
    // carrying and not save_plan. The unfilled beats are passed on only when the script was
    // edited.
    auto carried = [&]() -> Result<void> {
      ZO_TRY(input.carry_comments(root, project_id, *input.previous, record,
                                  input.edited_script ? input.unfilled_beats : std::nullopt, input.comments_read));
      // A draft revised is superseded now: what was written on it while the run worked moves along.
      if (input.previous->status == PlanStatus::draft)
        plans::record_moved_comments(
            store.root(), project_id, *input.previous, record,
            ZO_TRY(plans::move_unread_comments(root, project_id, *input.previous, record, input.comments_read)));
      return {};
    }();
    if (!carried)
      zo_basics::diagnostic("comments of plan {} not carried to {}: {}\n", input.previous->run_id, record.run_id,
                            carried.error().to_string());
  }
  // Partial files go only after add_plan has succeeded; a run that fails earlier still has them.
  for (const auto& path : input.consumed) resume::remove_partial(path);
  ZO_TRY(log.step_unit_done("saving", true));

  Value data = zo_contracts::json::object_of({
      {"status", record.status == PlanStatus::draft ? "draft" : "needs_answers"}
  });
  record_interaction(store.root(), project_id, zo_contracts::memory::InteractionKind::plan_generated, record.run_id,
                     std::move(summary), std::move(data));
  return record;
}

}  // namespace zo_workflows::creative
