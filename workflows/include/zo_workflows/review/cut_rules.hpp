#pragma once
// The cut rules: shots too short to read, jump cuts, motion reversed across a cut, a weak opening
// or ending, runs of shots of the same subject. Also the lookup of the understood window behind a
// timeline clip, shared by the rule and model reviews. Pure functions.

#include <span>
#include <string_view>
#include <vector>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/visual/scene_facts.hpp"

namespace zo_workflows::review {

// The catalog window behind a clip: none without the asset or its windows; the only window when
// the asset has one; else the window overlapping the clip's source range most (positively), the
// later one winning a tie. Borrowed from `catalog`.
const zo_contracts::creative::CatalogWindow* clip_window(const zo_contracts::Clip& clip,
                                                         const zo_contracts::creative::PlanCatalog& catalog);

// The cut-rule findings of the clips (timeline order), in rule order; empty without clips.
std::vector<zo_contracts::creative::ReviewIssue> cut_rules(std::span<const zo_contracts::Clip> clips,
                                                           const zo_contracts::creative::PlanCatalog& catalog);

// The labels the findings show ("大远景", "人物", "插入", "向左" …); empty for values without one.
std::string_view shot_size_label(zo_contracts::visual::ShotSize size);
std::string_view subject_label(zo_contracts::visual::Subject subject);
std::string_view shot_function_label(zo_contracts::visual::ShotFunction function);
std::string_view motion_label(zo_contracts::visual::MotionDirection direction);

}  // namespace zo_workflows::review
