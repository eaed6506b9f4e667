#pragma once
// User comments on a plan version, the comments file of a version, and what a version made by a
// comment repair keeps about the comments it answered.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::repair {

enum class CommentStatus { open, applied };
ZO_ENUM(CommentStatus, "open", "applied")

// A comment on a beat as a whole (no slot) or on one shot slot of it.
struct ShotComment {
  std::string id;
  std::string beat_id;
  std::optional<std::uint32_t> slot;
  std::string text;
  std::uint64_t created_at_ms = 0;
  CommentStatus status = CommentStatus::open;
  std::optional<std::string> applied_in;  // run id of the version that took the comment up
  std::optional<std::string> written_on;  // only on the copy kept with that newer version

  friend bool operator==(const ShotComment&, const ShotComment&) = default;
};
ZO_RECORD(ShotComment, ZO_F(id), ZO_F(beat_id), ZO_F(slot), ZO_F(text), ZO_F(created_at_ms).def(),
          ZO_F(status).def(), ZO_F(applied_in).def(), ZO_F(written_on).def().skip())

// "comments.json" beside a plan version's script.
struct PlanComments {
  std::vector<ShotComment> comments;

  friend bool operator==(const PlanComments&, const PlanComments&) = default;
};
ZO_RECORD(PlanComments, ZO_F(comments).def())

// Kept in the plan record of a version made by the comment repair.
struct RepairInfo {
  std::string source_run;
  std::vector<std::string> comment_ids;
  std::string summary;

  friend bool operator==(const RepairInfo&, const RepairInfo&) = default;
};
ZO_RECORD(RepairInfo, ZO_F(source_run), ZO_F(comment_ids), ZO_F(summary).def())

}  // namespace zo_contracts::repair
