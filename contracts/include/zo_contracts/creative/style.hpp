#pragma once
// Editing styles: the numeric targets of a cut, an entry of the style list, and the style a script
// chose. The readers enforce no relation between the targets; the script rules check them.

#include <cstdint>
#include <optional>
#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::creative {

// Shot lengths in microseconds (the style files give seconds), shares from 0 to 1. The three
// optional targets are left out when none. Unknown keys are refused.
struct StyleParams {
  std::int64_t shot_min_us = 0;
  std::int64_t shot_max_us = 0;
  std::int64_t shot_target_us = 0;
  double day_coverage_min = 0.0;
  double people_share_min = 0.0;
  std::uint32_t asset_uses_max = 0;
  std::optional<double> shot_size_change_min;
  std::optional<std::uint32_t> camera_moves_min;
  std::optional<double> mood_light_share_min;

  friend bool operator==(const StyleParams&, const StyleParams&) = default;
};
ZO_RECORD_STRICT(StyleParams, ZO_F(shot_min_us), ZO_F(shot_max_us), ZO_F(shot_target_us), ZO_F(day_coverage_min),
                 ZO_F(people_share_min), ZO_F(asset_uses_max), ZO_F(shot_size_change_min).def().skip(),
                 ZO_F(camera_moves_min).def().skip(), ZO_F(mood_light_share_min).def().skip())

// One entry of the style list ("id" is the style file's name without its extension).
struct StyleInfo {
  std::string id;
  std::string name;
  std::string when;  // when the style suits, in words
  StyleParams params;

  friend bool operator==(const StyleInfo&, const StyleInfo&) = default;
};
ZO_RECORD(StyleInfo, ZO_F(id), ZO_F(name), ZO_F(when), ZO_F(params))

// The style a script chose, with the targets it works with; `adjustment` says why they differ
// from the style's own (none when copied unchanged). Unknown keys are refused.
struct ScriptStyle {
  std::string id;
  std::string reason;
  StyleParams params;
  std::optional<std::string> adjustment;

  friend bool operator==(const ScriptStyle&, const ScriptStyle&) = default;
};
ZO_RECORD_STRICT(ScriptStyle, ZO_F(id), ZO_F(reason), ZO_F(params), ZO_F(adjustment).def())

}  // namespace zo_contracts::creative
