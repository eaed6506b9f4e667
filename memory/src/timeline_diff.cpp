/*
 * Compares two versions of a clip list by id: the ids are split into removed, added and kept, then
 * one walk over the kept clips finds trims and changes of position, and the list lengths are
 * worded as a summary.
 */
#include "zo_memory/timeline_diff.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace zo_memory {
using zo_contracts::Clip;

TimelineDiff diff_timelines(const std::vector<Clip>& earlier, const std::vector<Clip>& later) {
  // The keys are views of the clips' own ids and the values point at the clips, so both input
  // lists must stay unchanged during the call.
  std::unordered_map<std::string_view, const Clip*> later_by_id;
  for (const Clip& c : later) later_by_id.try_emplace(c.id, &c);
  std::unordered_set<std::string_view> earlier_ids;
  for (const Clip& c : earlier) earlier_ids.insert(c.id);

  TimelineDiff d;
  std::vector<const Clip*> kept_old;
  for (const Clip& c : earlier) {
    if (later_by_id.contains(c.id)) kept_old.push_back(&c);
    else d.removed.push_back(c.id);
  }
  std::vector<std::string_view> kept_new;
  for (const Clip& c : later) {
    if (earlier_ids.contains(c.id)) kept_new.push_back(c.id);
    else d.added.push_back(c.id);
  }
  for (std::size_t i = 0; i < kept_old.size(); ++i) {
    const Clip& c = *kept_old[i];
    const Clip& partner = *later_by_id.at(c.id);
    if (c.source_in_us != partner.source_in_us || c.source_out_us != partner.source_out_us ||
        c.image_duration_us != partner.image_duration_us)
      d.trimmed.push_back(c.id);
    // Earlier a, b, c against later b, c, a marks all three as moved. An id repeated in `earlier`
    // can leave kept_new shorter than kept_old, hence the bound check.
    if (i >= kept_new.size() || kept_new[i] != c.id) d.moved.push_back(c.id);
  }
  return d;
}

std::string diff_summary(const TimelineDiff& diff) {
  return fmt::format("删除 {} 个、新增 {} 个、修剪 {} 个、调整顺序 {} 个镜头", diff.removed.size(), diff.added.size(),
                     diff.trimmed.size(), diff.moved.size());
}

ZO_RECORD_DEFINE(TimelineDiff)

}  // namespace zo_memory
