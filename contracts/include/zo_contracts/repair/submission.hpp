#pragma once
// What the repair agent submits: one operation per commented slot (replace its material, move it,
// remove it, or keep it with a reason) and a one-sentence summary. Only read, never written; both
// records refuse unknown keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/gap.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_contracts::repair {

enum class RepairKind { replace, move, remove, keep };
ZO_ENUM(RepairKind, "replace", "move", "remove", "keep")

// `slot` counts in the plan as commented, before any operation of the same submission.
struct RepairOp {
  RepairKind op = RepairKind::keep;
  std::string beat_id;
  std::uint32_t slot = 0;
  std::vector<creative::BeatCandidate> candidates;  // replace
  std::optional<std::string> recommended;           // replace
  std::optional<creative::PlanGap> gap;             // replace
  std::optional<std::string> to_beat;               // move
  std::optional<std::uint32_t> position;            // move: place in the target beat, else last
  std::optional<std::string> why;                   // keep: the reason

  friend bool operator==(const RepairOp&, const RepairOp&) = default;
};
ZO_RECORD_STRICT(RepairOp, ZO_F(op), ZO_F(beat_id), ZO_F(slot), ZO_F(candidates).def(), ZO_F(recommended).def(),
                 ZO_F(gap).def(), ZO_F(to_beat).def(), ZO_F(position).def(), ZO_F(why).def())

struct RepairSubmission {
  std::vector<RepairOp> ops;
  std::string summary;

  friend bool operator==(const RepairSubmission&, const RepairSubmission&) = default;
};
ZO_RECORD_STRICT(RepairSubmission, ZO_F(ops), ZO_F(summary))

}  // namespace zo_contracts::repair
