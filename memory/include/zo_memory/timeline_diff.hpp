#pragma once
// The summary of a hand edit of a timeline, recorded as the data of a
// `timeline_edited_after_plan` interaction.

#include <string>
#include <vector>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_memory {

// Clip ids: `removed` in the earlier order, `added` in the later order, `trimmed` and `moved` in the
// earlier order.
struct TimelineDiff {
  std::vector<std::string> removed;
  std::vector<std::string> added;
  std::vector<std::string> trimmed;
  std::vector<std::string> moved;

  bool empty() const { return removed.empty() && added.empty() && trimmed.empty() && moved.empty(); }
  friend bool operator==(const TimelineDiff&, const TimelineDiff&) = default;
};
ZO_RECORD(TimelineDiff, ZO_F(removed), ZO_F(added), ZO_F(trimmed), ZO_F(moved))

// Clips are matched by id (the first later clip with an id is its partner). A kept clip is trimmed
// when its source range or photo duration changed, and moved when it no longer holds the same
// position among the kept clips. Timeline position, asset, plan reference and retime are not
// compared, so a clip that only shifted in time because another was cut counts as neither.
TimelineDiff diff_timelines(const std::vector<zo_contracts::Clip>& earlier, const std::vector<zo_contracts::Clip>& later);

// "删除 {} 个、新增 {} 个、修剪 {} 个、调整顺序 {} 个镜头" with the four list lengths.
std::string diff_summary(const TimelineDiff& diff);

}  // namespace zo_memory
