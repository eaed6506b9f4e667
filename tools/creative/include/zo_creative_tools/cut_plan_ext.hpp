#pragma once
// The cut plan of a script: how long the video is, how long its shots may be and, when it is cut on
// the cue grid of the music, how many grid steps each beat takes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/cut_plan.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_creative_tools/refusals.hpp"

namespace zo_creative_tools {

namespace CreativeScriptExt {

// The duration basis the brief fixes, the range totals, the reason, the shot bounds, one entry per
// beat and the shortest beats (or, cutting on cues, the steps); every problem listed at once. A
// script without a cut plan is refused only when `plan_required`.
Check check_cut_plan(const zo_contracts::creative::CreativeScript& script,
                     const zo_contracts::creative::CreativeBrief& brief, bool plan_required);

// Cutting on cues: every beat's length becomes the grid span its steps cover, the beats tiling the
// grid in order. Gives (beat id, new length) per beat; nothing, and nothing changed, unless every
// beat has a positive step count and they add up to the grid.
std::vector<std::pair<std::string, std::int64_t>> apply_step_durations(zo_contracts::creative::CreativeScript& script,
                                                                       const zo_contracts::bgm::BriefBgm& bgm);

}  // namespace CreativeScriptExt

namespace CreativeScriptInner {

// The problems of the beats' cue steps: missing steps, a sum other than the grid's steps, beats
// too short for one shot. Empty when the music has no cue step.
std::vector<std::string> cue_step_problems(const zo_contracts::creative::CutPlan& plan,
                                           const zo_contracts::bgm::BriefBgm& bgm);

}  // namespace CreativeScriptInner

}  // namespace zo_creative_tools
