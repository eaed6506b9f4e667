// Timelines built from a plan without storing anything: the draft of a plan, a swapped shot.

#include <algorithm>

#include "plan_fit.hpp"
#include "zo_editor/plan.hpp"
#include "zo_editor/timeline.hpp"

namespace zo_editor::plan {
using zo_contracts::Result;
using zo_contracts::Timeline;
using zo_contracts::ToolError;
using namespace detail;

Result<Timeline> draft_timeline(const zo_contracts::Project& project, const zo_contracts::creative::PlanRecord& plan,
                                const zo_contracts::creative::CreativeScript& script,
                                const zo_contracts::creative::ScriptFill& fill, const zo_contracts::SpeedConfig& speed) {
  // An unset clip_speed counts as false, and a null option means no speed config is handed on.
  SpeedOption option = plan.brief.clip_speed.value_or(false) ? &speed : nullptr;
  Timeline timeline = ZO_TRY(
      script_to_timeline(plan.run_id, script, fill, project.assets, project.timeline, plan.brief.bgm, option));
  // The song is laid after the shots, from the project as it stands: unlike apply_script, a staged
  // song is not moved into place first.
  ZO_TRY(plan_bgm_clip(timeline, project, plan, script));
  return timeline;
}

Result<void> swap_in_place(Timeline& timeline, const std::vector<zo_contracts::MediaAsset>& assets,
                           std::string_view clip_id, const zo_contracts::creative::BeatCandidate& candidate,
                           SpeedOption speed) {
  auto it = std::find_if(timeline.clips.begin(), timeline.clips.end(),
                         [&](const zo_contracts::Clip& c) { return c.id == clip_id; });
  if (it == timeline.clips.end()) return std::unexpected(ToolError("not_found", "镜头不存在"));
  if (!it->plan_ref)
    return std::unexpected(ToolError("not_from_plan", "这个镜头不是方案生成的，没有候选"));
  const zo_contracts::MediaAsset* asset = find_asset(assets, candidate.asset_id);
  if (!asset)
    return std::unexpected(ToolError("asset_not_found", "方案引用的素材已不存在").with_details(candidate.asset_id));

  // The run and beat stay those of the replaced shot; only the candidate id changes, so the clip
  // can be swapped again.
  zo_contracts::PlanRef ref{it->plan_ref->run_id, it->plan_ref->beat_id, candidate.id};
  zo_contracts::Clip clip = candidate_clip(candidate, *asset, std::move(ref), speed);
  // The new clip takes over the old id, so callers that hold it still find the shot.
  clip.id = it->id;
  // Read before the old clip is overwritten: the new shot aims at the length the old one had, and
  // fit_clip takes over when try_fit_clip refuses it.
  const std::int64_t d = clip_duration(*it);
  if (!try_fit_clip(clip, *asset, d, speed)) fit_clip(clip, asset->info.duration_us, is_photo(*asset), d, speed);
  *it = std::move(clip);
  return {};
}

Result<Timeline> swapped_timeline(const Timeline& timeline, const std::vector<zo_contracts::MediaAsset>& assets,
                                  std::string_view clip_id, const zo_contracts::creative::BeatCandidate& candidate,
                                  SpeedOption speed) {
  // All work is done on a copy, so a failed step leaves the caller's timeline as it was.
  Timeline copy = timeline;
  ZO_TRY(swap_in_place(copy, assets, clip_id, candidate, speed));
  // Reflow comes before validation, so that what is checked is the timeline as it will be
  // returned, with the new clip's length taken into account.
  ZO_TRY(timeline::reflow(copy));
  ZO_TRY(timeline::validate(copy, assets));
  return copy;
}

}  // namespace zo_editor::plan
