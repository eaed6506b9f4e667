/*
 * Builds minimal assets, candidates, clips, beats and slots in memory, so a test states just the
 * values it depends on and sets further fields on the result. The pieces are joined by plain
 * string ids: a candidate or clip names its asset, and a slot names its beat and recommends a
 * candidate. Nothing checks that an id exists, which lets tests refer to lost assets on purpose.
 * It also teaches the test framework to print a clip when a comparison fails.
 */
#pragma once
// Small plan records for the assembly tests: assets, candidates, clips, scripts and fills.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zo_contracts/clip.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts {
// Clips print as their JSON in failure messages.
inline void PrintTo(const Clip& c, std::ostream* os) {
  // Writing the JSON can fail, so a fallback text keeps the failure message readable.
  auto text = to_json(c);
  *os << (text ? *text : std::string("<unwritable clip>"));
}
}  // namespace zo_contracts

namespace zo_editor_test {

inline zo_contracts::MediaAsset video_asset(std::string id, std::int64_t duration_us) {
  zo_contracts::MediaAsset a;
  a.id = std::move(id);
  a.info.kind = zo_contracts::MediaKind::video;
  a.info.duration_us = duration_us;
  return a;
}

// Sets no duration, as a photo has no source length to limit a clip.
inline zo_contracts::MediaAsset photo_asset(std::string id) {
  zo_contracts::MediaAsset a;
  a.id = std::move(id);
  a.info.kind = zo_contracts::MediaKind::image;
  return a;
}

// Speed, steps and shown length keep their defaults; tests that need them set them afterwards.
inline zo_contracts::creative::BeatCandidate candidate(std::string id, std::string asset_id, std::int64_t in_us,
                                                       std::int64_t out_us) {
  zo_contracts::creative::BeatCandidate c;
  c.id = std::move(id);
  c.asset_id = std::move(asset_id);
  c.source_in_us = in_us;
  c.source_out_us = out_us;
  return c;
}

inline zo_contracts::Clip video_clip(std::string asset_id, std::int64_t in_us, std::int64_t out_us) {
  zo_contracts::Clip c;
  // The clip's id doubles as its asset id and must be copied before the next line moves the string
  // away. Two clips of one asset therefore share an id until the test renames them.
  c.id = asset_id;
  c.asset_id = std::move(asset_id);
  c.source_in_us = in_us;
  c.source_out_us = out_us;
  return c;
}

inline zo_contracts::Clip photo_clip(std::string asset_id, std::int64_t shown_us) {
  zo_contracts::Clip c;
  c.id = asset_id;
  c.asset_id = std::move(asset_id);
  // The source range keeps its defaults, since the shown length alone gives a photo its duration.
  c.image_duration_us = shown_us;
  return c;
}

inline zo_contracts::creative::ScriptBeat beat(std::string id, std::int64_t target_us) {
  zo_contracts::creative::ScriptBeat b;
  b.id = std::move(id);
  b.target_duration_us = target_us;
  return b;
}

// One slot recommending its first candidate (or nothing when `recommend` is false).
inline zo_contracts::creative::BeatFill slot(std::string beat_id, std::uint32_t n,
                                             std::vector<zo_contracts::creative::BeatCandidate> candidates,
                                             bool recommend = true) {
  zo_contracts::creative::BeatFill f;
  f.beat_id = std::move(beat_id);
  f.slot = n;
  // The id has to be read before the candidates are moved into the slot below. An empty list
  // leaves the slot without a recommendation even when one is asked for.
  if (recommend && !candidates.empty()) f.recommended = candidates.front().id;
  f.candidates = std::move(candidates);
  return f;
}

}  // namespace zo_editor_test
