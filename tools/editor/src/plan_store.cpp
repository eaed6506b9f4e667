// The plan list of a project and the timelines its plans give: adding, confirming, restoring,
// changing a plan's song or review, swapping a shot. Each is one read-change-write of
// "project.json" under the write lock; folders and settings are prepared before the lock.

#include <fmt/format.h>

#include <algorithm>

#include "zo_basics/ids.hpp"
#include "zo_basics/speed_config.hpp"
#include "zo_editor/plan.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_editor/timeline.hpp"

namespace zo_editor::project {
namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::Timeline;
using zo_contracts::ToolError;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;

namespace {

std::unexpected<ToolError> refuse(const char* code, const char* message) {
  return std::unexpected(ToolError(code, message));
}

// Answers an index rather than a pointer, valid until the plan list is changed; callers look it up
// again inside each project change.
Result<std::size_t> find_plan(const Project& project, std::string_view run_id) {
  for (std::size_t i = 0; i < project.plans.size(); ++i)
    if (project.plans[i].run_id == run_id) return i;
  return refuse("plan_not_found", "方案不存在");
}

// "plans/<run id>" of a plan the project has, created. The run id must be a plain id before it
// names a folder, and no folder is made for a plan that does not exist.
Result<fs::path> plan_folder(const Editor& store, std::string_view id, std::string_view run_id) {
  ZO_TRY(zo_basics::check_plain_id(run_id));
  // This look at the project happens outside the write lock, so it only decides whether to make
  // the folder. Callers must find the plan again in the locked change, as the list may differ by
  // then.
  const auto project_record = ZO_TRY(store.load_shared(id));
  const zo_contracts::Project& project = *project_record;
  ZO_TRY(find_plan(project, run_id));
  return store.artifact_dir(id, fs::path("plans") / std::string(run_id));
}

// A project change that answers the project as it was saved.
Result<Project> change_project(const Editor& store, std::string_view id,
                               const std::function<Result<void>(Project&)>& change) {
  Project saved;
  ZO_TRY(update_project(store, id, [&](Project& p) -> Result<void> {
    ZO_TRY(change(p));
    // Copied only once the change has succeeded, and answered only if the write after it succeeds
    // too.
    saved = p;
    return {};
  }));
  return saved;
}

}  // namespace

Result<Project> Editor::add_plan(std::string_view id, PlanRecord plan) const {
  return change_project(*this, id, [&](Project& p) -> Result<void> {
    // A draft is replaced only by a draft: a revision that ends with questions leaves it, and the
    // comments written on it, as they are.
    if (const auto& previous = plan.brief.previous_plan) {
      // Plans waiting for answers give way to any revision. With a draft as the previous plan, a
      // new draft supersedes it, while a new plan in needs_answers leaves it a draft; confirmed
      // plans are not touched here.
      for (PlanRecord& other : p.plans)
        if (other.run_id == *previous &&
            (other.status == PlanStatus::needs_answers ||
             (other.status == PlanStatus::draft && plan.status == PlanStatus::draft)))
          other.status = PlanStatus::superseded;
    }
    // Adding a run id again replaces its record and moves it to the end, so a run has one entry in
    // the list.
    std::erase_if(p.plans, [&](const PlanRecord& other) { return other.run_id == plan.run_id; });
    p.plans.push_back(std::move(plan));
    return {};
  });
}

Result<Project> Editor::apply_script(std::string_view id, std::string_view run_id, std::uint32_t expected_version,
                                     const zo_contracts::creative::CreativeScript& script,
                                     const zo_contracts::creative::ScriptFill& fill,
                                     const std::function<Result<void>(const Timeline&)>& before_commit) const {
  // Both the folder and the speed config are obtained before the lock is taken; a failure in
  // either leaves the project unread by the change and unwritten.
  const fs::path folder = ZO_TRY(plan_folder(*this, id, run_id));
  const zo_contracts::SpeedConfig speed = ZO_TRY(zo_basics::speed_config(root()));
  return change_project(*this, id, [&](Project& p) -> Result<void> {
    const std::size_t index = ZO_TRY(find_plan(p, run_id));
    // A copy, so the steps below read the plan as it was while the project's records change.
    const PlanRecord plan = p.plans[index];
    if (plan.status != PlanStatus::draft) return refuse("plan_not_draft", "只有待确认的方案可以确认");
    if (p.timeline.version != expected_version)
      return refuse("version_conflict", "时间线已更新，请重新加载后再确认");

    plan::SpeedOption option = plan.brief.clip_speed.value_or(false) ? &speed : nullptr;
    Timeline next =
        ZO_TRY(plan::script_to_timeline(run_id, script, fill, p.assets, p.timeline, plan.brief.bgm, option));
    const auto& music = plan.brief.bgm;
    // The staged song becomes the project's song only if the brief names no song or this very one;
    // another staged song stays staged. It must move before plan_bgm_clip, which is given the
    // project.
    if (music && p.staged_bgm && (music->song_id.empty() || music->song_id == p.staged_bgm->id)) {
      p.bgm = std::move(p.staged_bgm);
      p.staged_bgm.reset();
    }
    ZO_TRY(plan::plan_bgm_clip(next, p, plan, script));
    // Written while p.timeline is still the old one. If a later step fails, this file remains but
    // project.json is unchanged.
    ZO_TRY(write_json(folder / "previous-timeline.json", p.timeline));
    next.version = ZO_TRY(timeline::next_version(p.timeline.version));

    // At most one plan stays confirmed: the others that were become superseded, while drafts keep
    // their status.
    for (std::size_t i = 0; i < p.plans.size(); ++i)
      if (i != index && p.plans[i].status == PlanStatus::confirmed) p.plans[i].status = PlanStatus::superseded;
    p.plans[index].status = PlanStatus::confirmed;
    p.plans[index].applied_timeline_version = next.version;
    // The caller's last chance to stop: it sees the timeline with its final version, and its error
    // ends the update before project.json is written.
    if (before_commit) ZO_TRY(before_commit(next));
    p.timeline = std::move(next);
    return {};
  });
}

// Brings a superseded plan back in one of two ways: with a saved timeline it becomes confirmed and
// that timeline replaces the current one; without, it becomes a draft and the timeline stays.
Result<Project> Editor::restore_plan(std::string_view id, std::string_view run_id, std::uint32_t expected_version,
                                     std::optional<Timeline> saved) const {
  const fs::path folder = ZO_TRY(plan_folder(*this, id, run_id));
  return change_project(*this, id, [&](Project& p) -> Result<void> {
    const std::size_t index = ZO_TRY(find_plan(p, run_id));
    if (p.plans[index].status != PlanStatus::superseded)
      return refuse("plan_not_restorable", "只有已被取代的方案可以恢复");
    if (!p.plans[index].script_path || !p.plans[index].fill_path)
      return refuse("plan_legacy", "旧格式的方案只能查看，不能恢复");

    std::uint32_t version = 0;
    if (saved) {
      // Checked only with a saved timeline, since a return to draft does not touch the current
      // one.
      if (p.timeline.version != expected_version)
        return refuse("version_conflict", "时间线已更新，请重新加载后再恢复");
      if (saved->project_id != id) return refuse("invalid_timeline", "保存的时间线属于其他项目");
      // Assets may have gone since the timeline was saved, so it is validated against those the
      // project has now, before anything is written.
      if (auto valid = timeline::validate(*saved, p.assets); !valid)
        return std::unexpected(
            ToolError("plan_stale", fmt::format("保存的时间线已不能使用（素材有变化）：{}", valid.error().message)));
      // The timeline about to be replaced is kept under its own version number, so version 7 goes
      // to "replaced-timeline-v7.json".
      ZO_TRY(write_json(folder / fmt::format("replaced-timeline-v{}.json", p.timeline.version), p.timeline));
      version = ZO_TRY(timeline::next_version(p.timeline.version));
    }

    // With A confirmed, B a draft and C being restored: without a saved timeline only B is
    // superseded, with one both A and B are. This runs before the erase below, which shifts the
    // indexes.
    for (std::size_t i = 0; i < p.plans.size(); ++i) {
      PlanStatus& status = p.plans[i].status;
      if (i != index && (status == PlanStatus::draft || (saved && status == PlanStatus::confirmed)))
        status = PlanStatus::superseded;
    }
    PlanRecord plan = std::move(p.plans[index]);
    p.plans.erase(p.plans.begin() + static_cast<std::ptrdiff_t>(index));
    // The review path is dropped, so the restored plan does not show the earlier review.
    plan.review_path.reset();
    if (saved) {
      plan.status = PlanStatus::confirmed;
      plan.applied_timeline_version = version;
      // The restored timeline takes the version that follows the current one, not the one it was
      // saved with, so a caller still holding the replaced version gets a conflict.
      saved->version = version;
      p.timeline = std::move(*saved);
    } else {
      plan.status = PlanStatus::draft;
      plan.applied_timeline_version.reset();
    }
    // Put back at the end, where add_plan also puts the newest plan.
    p.plans.push_back(std::move(plan));
    return {};
  });
}

Result<Project> Editor::set_plan_song(std::string_view id, std::string_view run_id,
                                      zo_contracts::bgm::BriefBgm music) const {
  return change_project(*this, id, [&](Project& p) -> Result<void> {
    PlanRecord& plan = p.plans[ZO_TRY(find_plan(p, run_id))];
    // A confirmed plan is refused: its song was already laid into the timeline when it was
    // applied.
    if (plan.status != PlanStatus::draft && plan.status != PlanStatus::superseded)
      return refuse("plan_not_draft", "只有待确认或已被取代的方案可以换歌");
    if (!plan.brief.bgm) return refuse("no_bgm", "这个方案没有用背景音乐");
    // Only the brief changes; the timeline and its version stay, and the new song counts when the
    // plan is next drafted or applied.
    plan.brief.bgm = std::move(music);
    return {};
  });
}

Result<Project> Editor::swap_candidate(std::string_view id, std::uint32_t expected_version, std::string_view clip_id,
                                       const zo_contracts::creative::BeatCandidate& candidate) const {
  // Read before the lock; its failure is reported after the version check, where it is needed.
  const Result<zo_contracts::SpeedConfig> speed = zo_basics::speed_config(root());
  return change_project(*this, id, [&](Project& p) -> Result<void> {
    if (p.timeline.version != expected_version)
      return refuse("version_conflict", "时间线已更新，请重新加载后再替换");
    if (!speed) return std::unexpected(speed.error());
    plan::SpeedOption option = nullptr;
    for (const auto& clip : p.timeline.clips)
      if (clip.id == clip_id) {
        // The option is derived from the clip being replaced, before the swap. If no clip has this
        // id it stays null, and swapped_timeline answers not_found.
        option = plan::clip_speed(p, clip, *speed);
        break;
      }
    Timeline next = ZO_TRY(plan::swapped_timeline(p.timeline, p.assets, clip_id, candidate, option));
    // Numbered from the timeline still in the project; both steps can fail before it is replaced.
    next.version = ZO_TRY(timeline::next_version(p.timeline.version));
    p.timeline = std::move(next);
    return {};
  });
}

// Accepts a plan of any status. A stored review clears an earlier error, and the timeline version
// does not move.
Result<Project> Editor::set_plan_review(std::string_view id, std::string_view run_id, std::string review_path) const {
  return change_project(*this, id, [&](Project& p) -> Result<void> {
    PlanRecord& plan = p.plans[ZO_TRY(find_plan(p, run_id))];
    plan.review_path = std::move(review_path);
    plan.review_error.reset();
    return {};
  });
}

Result<Project> Editor::set_plan_review_error(std::string_view id, std::string_view run_id, ToolError error) const {
  return change_project(*this, id, [&](Project& p) -> Result<void> {
    // The review path is left alone, so a failed review does not remove an earlier one.
    p.plans[ZO_TRY(find_plan(p, run_id))].review_error = std::move(error);
    return {};
  });
}

}  // namespace zo_editor::project
