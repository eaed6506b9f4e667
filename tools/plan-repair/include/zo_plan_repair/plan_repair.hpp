#pragma once
// Applying a comment repair to a plan: which slots the open comments point at, reading the repair
// agent's submission, applying its operations to a copy of the fill (renumbered, with every slot no
// comment names left as it was, and no fill problem the plan did not already have), and comments as
// feedback text for a fresh planning run. Pure functions: no files, no clock, inputs never changed.

#include <compare>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/repair/comment.hpp"
#include "zo_contracts/repair/submission.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_plan_repair {

// One shot slot: ordered by beat id (byte order, a prefix first), then slot number.
struct ShotKey {
  std::string beat_id;
  std::uint32_t slot = 0;

  ShotKey(std::string_view beat_id_, std::uint32_t slot_) : beat_id(beat_id_), slot(slot_) {}
  // "{beat} 镜头位 {slot}", as refusals name a slot.
  std::string text() const;

  friend auto operator<=>(const ShotKey&, const ShotKey&) = default;
  friend bool operator==(const ShotKey&, const ShotKey&) = default;
};

struct RepairTargets {
  std::set<ShotKey> allowed;   // every slot a comment points at: only these may be operated on
  std::set<ShotKey> required;  // slots a comment names by number: each needs exactly one operation
};

// The slots the comments point at: a comment on a beat gives all its slots (allowed only), a comment
// on a slot that slot (allowed and required). A beat without slots, or a slot the beat lacks,
// refuses with comment_target_missing.
zo_contracts::Result<RepairTargets> repair_targets(const zo_contracts::creative::ScriptFill& fill,
                                                   std::span<const zo_contracts::repair::ShotComment> comments);

namespace RepairSubmissionExt {

// The agent's tool arguments as a submission; "manual" is dropped from every candidate first, so an
// agent never adds a user's candidate. The reader's error comes back unchanged.
zo_contracts::json::Expected<zo_contracts::repair::RepairSubmission> from_agent_value(zo_contracts::json::Value value);

}  // namespace RepairSubmissionExt

// The plan's fill with the operations applied (removals before insertions, slots renumbered from 0
// per beat in script order), refused with invalid_repair at the first problem of the operations, of
// `verify_untouched`, or of a fill problem the plan's own fill does not have.
zo_contracts::Result<zo_contracts::creative::ScriptFill> apply_repair(
    const zo_contracts::creative::CreativeScript& script, const zo_contracts::creative::ScriptFill& fill,
    const RepairTargets& targets, std::span<const zo_contracts::repair::RepairOp> ops,
    const zo_contracts::creative::PlanCatalog& catalog);

// The repaired fill holds no beat the plan's lacked, keeps every uncommented slot's content in the
// same relative order, and has no more new or changed slots than the comments point at.
zo_contracts::Result<void> verify_untouched(const zo_contracts::creative::ScriptFill& old_fill,
                                            const zo_contracts::creative::ScriptFill& new_fill,
                                            const RepairTargets& targets);

// One line per comment, "对第 2 段 镜头 1的评论：…" (slots counted from 1), joined by line feeds.
std::string comments_as_feedback(const zo_contracts::creative::CreativeScript& script,
                                 std::span<const zo_contracts::repair::ShotComment> comments);

}  // namespace zo_plan_repair
