#pragma once
// The documents sent with the review prompts: the shots on both sides of each cut of a group, and
// the plan laid out beat by beat against its brief. Shots are described by the scene facts of the
// understood window that best matches them. JSON values; sent as compact text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/requirements.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"

namespace zo_workflows::review_frames {
struct CutFrames;
}

namespace zo_workflows::review_model {

// What every document is built from; borrowed.
struct PromptContext {
  const zo_contracts::creative::PlanCatalog& catalog;
  const zo_contracts::creative::CreativeScript& script;
  const zo_contracts::creative::ScriptFill& fill;
  std::span<const zo_contracts::Clip> clips;  // the timeline's, in order
};

// The known facts of the clip's window; {} without one.
zo_contracts::json::Value shot_facts(const zo_contracts::Clip& clip, const zo_contracts::creative::PlanCatalog& catalog);

// The shot facts plus "label" when the clip has one.
zo_contracts::json::Value clip_entry(const PromptContext& context, const zo_contracts::Clip& clip);

// {"cut", "time" "M:SS", "before", "after"}; the cut number lies in 1 … clips − 1.
zo_contracts::json::Value cut_entry(const PromptContext& context, const review_frames::CutFrames& cut);

// {"cuts": […]} for a group of cuts.
zo_contracts::json::Value cut_document(const PromptContext& context,
                                       std::span<const review_frames::CutFrames* const> group);

// One beat (`n` its position from 1) with the timeline's shots that fill it.
zo_contracts::json::Value beat_value(const PromptContext& context, const zo_contracts::creative::ScriptBeat& beat,
                                     std::size_t n);

// {"id", "text", "edit_plan", "active"}.
zo_contracts::json::Value edit_plan_value(const zo_contracts::creative::PlanRequirement& requirement);

// The whole plan: title, theme, requirements, beats, total_s and target_s (null without a target).
zo_contracts::json::Value semantic_document(const PromptContext& context, std::optional<std::int64_t> target_duration_us);

// Microseconds as seconds rounded half away from zero, a float.
double rounded_seconds(std::int64_t us);

// "M:SS" of whole minutes and seconds.
std::string minutes_seconds(std::int64_t us);

}  // namespace zo_workflows::review_model
