#pragma once
// The music clip of a timeline: which song plays, which part of it, how loud and with which fades.

#include <cstdint>
#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::bgm {

// Times in microseconds of song time. Every field is required; the reader checks no ranges (the
// music component checks a clip against its song).
struct BgmClip {
  std::string asset_id;  // id of the song (BgmAsset) that plays
  std::int64_t in_us = 0;
  std::int64_t out_us = 0;
  double gain_db = 0.0;  // 0 leaves the music unchanged
  std::int64_t fade_in_us = 0;
  std::int64_t fade_out_us = 0;

  friend bool operator==(const BgmClip&, const BgmClip&) = default;
};
ZO_RECORD(BgmClip, ZO_F(asset_id), ZO_F(in_us), ZO_F(out_us), ZO_F(gain_db), ZO_F(fade_in_us), ZO_F(fade_out_us))

}  // namespace zo_contracts::bgm
