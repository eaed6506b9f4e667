/*
 * Builds an asset's summary text and the ids of the segments behind it: a video joins its segment
 * titles, a photo takes its first segment's description.
 */
#include "zo_contracts/visual/result.hpp"

#include <string_view>

#include "zo_contracts/text.hpp"

namespace zo_contracts::visual {

VisualSummary video_summary(const std::vector<VisualSegment>& segments) {
  VisualSummary out;
  for (const VisualSegment& s : segments) {
    out.summary_segment_ids.push_back(s.id);
    std::string_view title = text::trim_white_space(s.output.title);
    // The id is already recorded, so titles "A", " " and "B" give three ids but only two joined
    // titles with one separator.
    if (title.empty()) continue;
    if (!out.asset_summary.empty()) out.asset_summary += "\xEF\xBC\x9B";  // U+FF1B
    out.asset_summary += title;
  }
  return out;
}

VisualSummary photo_summary(const std::vector<VisualSegment>& segments) {
  VisualSummary out;
  if (segments.empty()) return out;
  out.asset_summary = segments.front().output.description;
  out.summary_segment_ids.push_back(segments.front().id);
  return out;
}

}  // namespace zo_contracts::visual
