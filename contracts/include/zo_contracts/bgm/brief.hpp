#pragma once
// The music part of a planning brief: the user's range and cue choice, completed from the song.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/bgm/analysis.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::bgm {

// Every key may be left out (object and array form alike) and then takes the empty value. The
// first four fields are the user's choice; the rest is filled from the song by fill_brief_bgm.
struct BriefBgm {
  std::int64_t in_us = 0;  // range of song time
  std::int64_t out_us = 0;
  bool plan_on_cues = false;
  CueKind cue_kind = CueKind::beats;
  std::vector<CuePoint> cues;  // strictly inside the range, counted from in_us
  std::string song_id;
  std::string title;
  std::vector<std::string> topics;
  std::optional<double> bpm;
  std::string brightness;             // the analysis's brightness level
  std::vector<EnergySection> energy;  // overlapping the range, cut to it, counted from in_us
  std::optional<Lyrics> lyrics;       // cut to the range, counted from in_us

  friend bool operator==(const BriefBgm&, const BriefBgm&) = default;
};
ZO_RECORD(BriefBgm, ZO_F(in_us).def(), ZO_F(out_us).def(), ZO_F(plan_on_cues).def(), ZO_F(cue_kind).def(),
          ZO_F(cues).def(), ZO_F(song_id).def(), ZO_F(title).def(), ZO_F(topics).def(), ZO_F(bpm).def(),
          ZO_F(brightness).def(), ZO_F(energy).def(), ZO_F(lyrics).def())

// How far the range's end may pass the measured audio.
inline constexpr std::int64_t kBgmEndSlackUs = 50'000;

// Completes the music of a brief from the project's song (the staged one, else the current one;
// null when the project has neither) and the song's analysis (null when it has none or it could not
// be read). Keeps `in_us`, `out_us`, `plan_on_cues` and `cue_kind` as chosen and replaces the
// other eight fields. `strict` (a new plan) refuses an end past the song and cue planning without
// cues; a plan whose song is changed fills without those refusals. Errors: `no_bgm`,
// `invalid_brief`, `no_cues`.
Result<BriefBgm> fill_brief_bgm(const BriefBgm& chosen, const BgmAsset* song, const BeatAnalysis* analysis,
                                bool strict);

}  // namespace zo_contracts::bgm
