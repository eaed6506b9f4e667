#pragma once
// The shots that fill the beats of a script: one beat fill per beat and shot slot, each with its
// candidates, the recommended one and, when nothing usable exists, a gap. All three records refuse
// unknown keys (stored fills and agent submissions are cleaned by the script rules before reading).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/creative/gap.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_contracts::creative {

enum class Fit { good, weak };
ZO_ENUM(Fit, "good", "weak")

// A time range of one understood window of one asset, or a photo shown for a while (source times
// 0 and `image_duration_us` set). `speed` and `manual` are written only when set.
struct BeatCandidate {
  std::string id;
  std::string asset_id;
  std::string window_id;
  std::int64_t source_in_us = 0;
  std::int64_t source_out_us = 0;
  std::optional<std::int64_t> image_duration_us;
  std::string reason;
  Fit fit = Fit::good;
  std::optional<std::uint32_t> steps;  // cue steps the shot lasts, when cutting to cues
  std::optional<double> speed;         // playback speed; a non-finite one is written as null
  bool manual = false;                 // picked by the user (its id contains "-manual-")

  friend bool operator==(const BeatCandidate&, const BeatCandidate&) = default;
};
ZO_RECORD_STRICT(BeatCandidate, ZO_F(id), ZO_F(asset_id), ZO_F(window_id), ZO_F(source_in_us), ZO_F(source_out_us),
                 ZO_F(image_duration_us), ZO_F(reason), ZO_F(fit), ZO_F(steps).def(), ZO_F(speed).def().skip(),
                 ZO_F(manual).def().skip())

struct BeatFill {
  std::string beat_id;
  std::uint32_t slot = 0;  // shot slot within the beat, from 0
  std::optional<std::string> recommended;
  std::vector<BeatCandidate> candidates;
  std::optional<PlanGap> gap;
  // The agent's recommendation, kept while a hand-picked candidate is recommended.
  std::optional<std::string> agent_recommended;

  friend bool operator==(const BeatFill&, const BeatFill&) = default;
};
ZO_RECORD_STRICT(BeatFill, ZO_F(beat_id), ZO_F(slot).def(), ZO_F(recommended).def(), ZO_F(candidates).def(),
                 ZO_F(gap).def(), ZO_F(agent_recommended).def().skip())

struct ScriptFill {
  std::vector<BeatFill> beats;

  friend bool operator==(const ScriptFill&, const ScriptFill&) = default;
};
ZO_RECORD_STRICT(ScriptFill, ZO_F(beats))

}  // namespace zo_contracts::creative
