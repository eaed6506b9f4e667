/*
 * Turns a draft plan into the project's timeline, and brings an earlier plan back, with its saved
 * timeline if asked. Both paths load the plan, copy the present timeline into the current plan's
 * folder before the store replaces it, and log the interaction last. Confirming also writes two
 * timeline copies during the store's write and reviews the result afterwards; a failed review does
 * not take the confirmation back. Restoring reads those same copies through saved_timeline.
 */
#include "zo_workflows/creative/confirm.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/diagnostic.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/creative/interaction_log.hpp"
#include "zo_workflows/review/run.hpp"

namespace zo_workflows::creative {
namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::Timeline;
using zo_contracts::ToolError;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_contracts::memory::InteractionKind;

namespace {

// A sibling of the plan's script in the project's own folder that is a regular file.
std::optional<fs::path> readable_sibling(const DataRoot& root, std::string_view project_id, const PlanRecord& record,
                                         std::string_view name) {
  auto sibling = plans::sibling_file(record, name);
  if (!sibling) return std::nullopt;
  auto path = root.project_file(project_id, *sibling);
  if (!path) return std::nullopt;
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined reads as no file.
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  return *path;
}

// The rule review of a confirmed plan, its file and its reference on the plan: the project as then
// stored, and the review's number of issues.
Result<std::pair<Project, std::size_t>> review_confirmed(const zo_editor::project::Editor& store,
                                                         const zo_media::FfmpegBackend& backend, const DataRoot& root,
                                                         std::string_view project_id, const Project& project,
                                                         const PlanRecord& record,
                                                         const zo_contracts::creative::PlanDetails& details,
                                                         const fs::path& folder) {
  const review::CaptureTimes capture = ZO_TRY(review::capture_times(backend, project, root, *details.script));
  // Points into the record's own brief, so the record has to outlive the review call; null stands
  // for a brief without music.
  const zo_contracts::bgm::BriefBgm* music = record.brief.bgm ? &*record.brief.bgm : nullptr;
  auto review =
      ZO_TRY(review::reviewer()->rules(project, root, record.brief.target_duration_us,
                                       review::ScriptAndFill{*details.script, *details.fill}, capture, music));
  // Stamped before the write below, so the stored file carries the time.
  review.reviewed_at_ms = zo_basics::now_ms();
  const fs::path review_file = folder / "review.json";
  // The file is written before the plan refers to it: a failed write returns here and leaves no
  // reference to it on the plan.
  ZO_TRY(plans::write_review(review_file, review));
  std::string reference = ZO_TRY(root.artifact_reference(review_file));
  return std::pair(ZO_TRY(store.set_plan_review(project_id, record.run_id, std::move(reference))),
                   review.issues.size());
}

}  // namespace

// Prefers current-timeline.json, which mirror_active_timeline refreshes after confirmation, over
// applied-timeline.json, which confirm_plan writes once with the same content. Null when neither
// is a regular file.
std::optional<fs::path> saved_timeline(const DataRoot& root, std::string_view project_id, const PlanRecord& record) {
  if (auto current = readable_sibling(root, project_id, record, "current-timeline.json")) return current;
  return readable_sibling(root, project_id, record, "applied-timeline.json");
}

// Answers the run id of the plan whose copy was written. No current plan, no usable path and a
// failed write all give null, and the callers here discard the answer, so a failed mirror stops
// neither a confirm nor a restore.
std::optional<std::string> mirror_active_timeline(const DataRoot& root, const Project& project) {
  const PlanRecord* active = zo_contracts::creative::current_plan(project.plans);
  if (!active) return std::nullopt;
  auto sibling = plans::sibling_file(*active, "current-timeline.json");
  if (!sibling) return std::nullopt;
  auto path = root.project_file(project.id, *sibling);
  if (!path || !plans::write_timeline(*path, project.timeline)) return std::nullopt;
  return active->run_id;
}

Result<Project> confirm_plan(const zo_editor::project::Editor& store, const zo_media::FfmpegBackend& backend,
                             std::string_view project_id, std::string_view run_id, std::uint32_t version) {
  const auto details = ZO_TRY(plans::load_plan(store, project_id, run_id));
  // A plan that has left draft is refused here, before a file or the project is touched.
  if (details.record.status != PlanStatus::draft)
    return std::unexpected(ToolError("plan_not_draft", "只有待确认的方案可以确认"));
  // Script and fill are dereferenced below with no further test, so this check has to stay ahead
  // of those uses.
  if (!details.script || !details.fill)
    return std::unexpected(ToolError("plan_legacy", "这是旧格式的方案，只能查看，请重新生成"));
  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  const auto before_record = ZO_TRY(store.load_shared(project_id));
  // A reference into the shared record, which before_record keeps alive for the rest of the
  // function.
  const zo_contracts::Project& before = *before_record;

  // The catalog is built from the project as it stands now, so a fill that was valid when planned
  // can fail here and is refused as plan_stale.
  const auto catalog = zo_search::catalog::build_catalog(before, root);
  if (auto valid = zo_creative_tools::validate_fill(*details.fill, *details.script, catalog); !valid)
    return std::unexpected(ToolError("plan_stale", "方案已过期，请重新生成：" + valid.error().message));

  // Has to run before apply_script, while the project still holds the outgoing timeline. With
  // version 7 from the caller and 8 in the project the copy is skipped, and apply_script receives
  // the 7 to judge.
  if (before.timeline.version == version) (void)mirror_active_timeline(root, before);
  // The project's own write is the one commit point: the plan folder's timeline copies go first,
  // and a failure of either leaves the project and the folder as they were.
  const fs::path folder = ZO_TRY(plans::plan_folder(root, project_id, run_id));
  plans::FileRewrites copies;
  auto applied = store.apply_script(project_id, run_id, version, *details.script, *details.fill,
                                    [&](const Timeline& timeline) -> Result<void> {
                                      for (const char* name : {"applied-timeline.json", "current-timeline.json"}) {
                                        // Kept before the write, so that undo has the earlier
                                        // state of the file to put back.
                                        ZO_TRY(copies.keep(folder / name));
                                        ZO_TRY(plans::write_timeline(folder / name, timeline));
                                      }
                                      return {};
                                    });
  if (!applied) {
    copies.undo();
    return std::unexpected(std::move(applied).error());
  }
  Project project = std::move(*applied);

  // The plan is confirmed now: a review that fails is the review's failure, noted on the plan.
  auto confirmed = std::find_if(project.plans.begin(), project.plans.end(),
                                [&](const PlanRecord& r) { return r.run_id == run_id; });
  // A copy, since project is assigned anew below and a reference into its plans would dangle. The
  // record loaded at the start serves when the run id is not in the list.
  const PlanRecord record = confirmed != project.plans.end() ? *confirmed : details.record;
  // Stays null when the review fails, which keeps "not reviewed" apart from a count of 0 in the
  // logged data.
  zo_contracts::json::Value issues;
  if (auto reviewed = review_confirmed(store, backend, root, project_id, project, record, details, folder)) {
    project = std::move(reviewed->first);
    issues = zo_contracts::json::Value(static_cast<std::uint64_t>(reviewed->second));
  } else {
    ToolError failure = std::move(reviewed).error();
    // Storing the failure yields a newer project, which becomes the one returned. If that fails
    // too, the error is set only on the copy in memory: the caller sees it, the stored plan does
    // not have it.
    if (auto noted = store.set_plan_review_error(project_id, run_id, failure)) {
      project = std::move(*noted);
    } else {
      zo_basics::diagnostic("review failure of plan {} not recorded: {}\n", run_id, noted.error().to_string());
      for (PlanRecord& r : project.plans)
        if (r.run_id == run_id) r.review_error = failure;
    }
  }

  zo_contracts::json::Value data =
      zo_contracts::json::object_of({{"issues", std::move(issues)}, {"timeline_version", project.timeline.version}});
  record_interaction(store.root(), project_id, InteractionKind::plan_confirmed, std::string(run_id),
                     fmt::format("确认方案《{}》，生成 {} 个镜头", details.script->title, project.timeline.clips.size()),
                     std::move(data));
  return project;
}

// Without with_timeline the store gets no timeline and the files in the plan folder are not read.
// With it, each failure up to the store call returns before the project is changed.
Result<Project> restore_plan(const zo_editor::project::Editor& store, std::string_view project_id,
                             std::string_view run_id, std::uint32_t version, bool with_timeline) {
  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  const auto details = ZO_TRY(plans::load_plan(store, project_id, run_id));

  std::optional<Timeline> saved;
  if (with_timeline) {
    if (!details.record.script_path)
      return std::unexpected(ToolError("plan_legacy", "旧格式的方案只能查看，不能恢复"));
    auto path = saved_timeline(root, project_id, details.record);
    if (!path)
      return std::unexpected(ToolError("no_saved_timeline", "这个方案没有保存过时间线，只能恢复方案本身"));
    // Read before the mirror below: if the plan being restored is also the current one, both use
    // the same current-timeline.json, and mirroring first would hand back the present timeline in
    // place of the saved one.
    std::string bytes = ZO_TRY(plans::read_record_file(*path));
    saved = ZO_TRY(zo_contracts::from_json<Timeline>(bytes));
    const auto current_record = ZO_TRY(store.load_shared(project_id));
    const zo_contracts::Project& current = *current_record;
    // The same version rule as in confirm_plan: only a caller who saw the present timeline has it
    // copied.
    if (current.timeline.version == version) (void)mirror_active_timeline(root, current);
  }
  Project project = ZO_TRY(store.restore_plan(project_id, run_id, version, std::move(saved)));

  zo_contracts::json::Value data = zo_contracts::json::object_of({{"with_timeline", with_timeline}});
  record_interaction(store.root(), project_id, InteractionKind::plan_restored, std::string(run_id),
                     with_timeline ? "恢复历史方案和当时的时间线" : "恢复历史方案为待确认", std::move(data));
  return project;
}

}  // namespace zo_workflows::creative
