#pragma once
// From a plan to a timeline: clips made from the recommended candidates of a fill, fitted to the
// plan's music (to its length, onto its cues or onto each beat's cue grid), the plan's music clip,
// previews and shot swaps. Everything works on records in memory: no file, no lock.
//
// A speed option is a pointer to the slow-motion settings, null when the plan does not let shots
// change speed; only the fitting range (fill_min, fill_max) is read.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/clip.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/speed.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_editor::plan {

using SpeedOption = const zo_contracts::SpeedConfig*;

// Display time of a photo candidate that names none.
inline constexpr std::int64_t kDefaultPhotoUs = 3'000'000;
// Spacing of the cues the assembly cuts on.
inline constexpr std::int64_t kPlanCueSpacingUs = 1'500'000;

// ---- clip primitives

// The time a clip occupies: image duration, else retime duration, else the source range
// (saturated when that difference leaves 64 bits).
std::int64_t clip_duration(const zo_contracts::Clip& clip);
// Source time per timeline time: range / retime duration for a retimed video clip (duration >= 1),
// else 1.
double speed_ratio(const zo_contracts::Clip& clip);

// A new clip (fresh id, start 0) for a candidate: a photo shows for its image duration (3 s
// without one); a video plays the candidate's range, retimed to its speed when the speed option is
// given and the speed is positive, finite and not 1.
zo_contracts::Clip candidate_clip(const zo_contracts::creative::BeatCandidate& candidate,
                                  const zo_contracts::MediaAsset& asset, zo_contracts::PlanRef ref, SpeedOption speed);

// The speed option of a clip on the timeline: `speed` when the first plan of its run id lets shots
// change speed, else null.
SpeedOption clip_speed(const zo_contracts::Project& project, const zo_contracts::Clip& clip,
                       const zo_contracts::SpeedConfig& speed);

// Makes the clip last exactly `span_us`, or leaves it untouched and answers false.
bool try_fit_clip(zo_contracts::Clip& clip, const zo_contracts::MediaAsset& asset, std::int64_t span_us,
                  SpeedOption speed);

// Makes the clip last as close to `target_us` as its source allows; never fails.
void fit_clip(zo_contracts::Clip& clip, std::int64_t source_us, bool is_photo, std::int64_t target_us,
              SpeedOption speed);

// ---- placement (clips changed in place; starts are left to the reflow)

// Stretches or shrinks the clips so that they add up to `length_us` (within 0.1 s), dropping clips
// from the end while they cannot each get 0.8 s.
void fit_to_length(std::vector<zo_contracts::Clip>& clips, const std::vector<zo_contracts::MediaAsset>& assets,
                   std::int64_t length_us);

// Moves every cut onto the cue nearest to where the plan put it (cues from the start of the
// range, ascending); the last clip reaches toward the end of the range by at most 1.5 s.
void snap_to_cues(std::vector<zo_contracts::Clip>& clips, const std::vector<zo_contracts::MediaAsset>& assets,
                  const std::vector<std::int64_t>& cues, std::int64_t length_us, SpeedOption speed);

// Lays one beat's clips on its grid (offsets from the beat's start, 0 first), each covering its
// number of grid steps (0 counts as 1, missing ones as 1); clips past the grid are dropped.
void place_on_grid(std::vector<zo_contracts::Clip>& clips, const std::vector<zo_contracts::MediaAsset>& assets,
                   const std::vector<std::int64_t>& grid, const std::vector<std::uint32_t>& steps, SpeedOption speed);

// ---- assembly

// The timeline of a plan: one clip per recommended candidate, beat by beat, placed on the music
// when there is some, the output turned to the script's aspect, laid end to end and validated.
zo_contracts::Result<zo_contracts::Timeline> script_to_timeline(
    std::string_view run_id, const zo_contracts::creative::CreativeScript& script,
    const zo_contracts::creative::ScriptFill& fill, const std::vector<zo_contracts::MediaAsset>& assets,
    const zo_contracts::Timeline& current, const std::optional<zo_contracts::bgm::BriefBgm>& music,
    SpeedOption speed);

// Puts the plan's music on the timeline (song, range, gain, whether the clips' sound is muted).
// A plan without music, or a range under 1 s, leaves the timeline as it is.
zo_contracts::Result<void> plan_bgm_clip(zo_contracts::Timeline& timeline, const zo_contracts::Project& project,
                                         const zo_contracts::creative::PlanRecord& plan,
                                         const zo_contracts::creative::CreativeScript& script);

// ---- previews and swaps

// What confirming the plan would give, with its music; nothing is stored.
zo_contracts::Result<zo_contracts::Timeline> draft_timeline(const zo_contracts::Project& project,
                                                            const zo_contracts::creative::PlanRecord& plan,
                                                            const zo_contracts::creative::CreativeScript& script,
                                                            const zo_contracts::creative::ScriptFill& fill,
                                                            const zo_contracts::SpeedConfig& speed);

// Replaces the plan clip `clip_id` by the candidate, keeping its id, its place and (as far as the
// source allows) its length. The start is left to the caller's reflow. Nothing changes on failure.
zo_contracts::Result<void> swap_in_place(zo_contracts::Timeline& timeline,
                                         const std::vector<zo_contracts::MediaAsset>& assets,
                                         std::string_view clip_id,
                                         const zo_contracts::creative::BeatCandidate& candidate, SpeedOption speed);

// A copy of the timeline with the clip swapped, reflowed and validated; the version is kept.
zo_contracts::Result<zo_contracts::Timeline> swapped_timeline(const zo_contracts::Timeline& timeline,
                                                              const std::vector<zo_contracts::MediaAsset>& assets,
                                                              std::string_view clip_id,
                                                              const zo_contracts::creative::BeatCandidate& candidate,
                                                              SpeedOption speed);

}  // namespace zo_editor::plan
