/*
 * Works out how much source a clip needs to play for a given time and trims its range to that,
 * with saturating conversions and the asset lookup beside it.
 */
#include "plan_fit.hpp"

#include <algorithm>
#include <limits>

#include "zo_contracts/numeric.hpp"

namespace zo_editor::plan::detail {

using zo_contracts::Clip;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;

std::int64_t round_us(double x) { return zo_contracts::saturating_round<std::int64_t>(x); }

std::int64_t clamp64(i128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

const MediaAsset* find_asset(const std::vector<MediaAsset>& assets, std::string_view id) {
  for (const MediaAsset& a : assets)
    if (a.id == id) return &a;
  return nullptr;
}

bool is_photo(const MediaAsset& asset) { return asset.info.kind == MediaKind::image; }

std::int64_t needed_source_us(const Clip& clip, std::int64_t t) {
  // Source and playing time run one to one here; the test for a positive retime duration also
  // keeps the ratio below from dividing by zero.
  if (!clip.retime || clip.retime->duration_us <= 0 || clip.image_duration_us) return t;
  const double r = speed_ratio_raw(clip);
  return std::max<std::int64_t>(1, round_us(r * static_cast<double>(t)));
}

double speed_ratio_raw(const Clip& clip) {
  return (static_cast<double>(clip.source_out_us) - static_cast<double>(clip.source_in_us)) /
         static_cast<double>(clip.retime->duration_us);
}

bool trim_to(Clip& clip, std::int64_t source_us, std::int64_t t) {
  const std::int64_t need = needed_source_us(clip, t);
  if (source_us < need) return false;
  // The start moves back only as far as the source's end demands: with 10 s of source, a start at
  // 8 s and a need of 3 s, it becomes 7 s and the end 10 s.
  clip.source_in_us = std::max<std::int64_t>(0, std::min(source_us - need, clip.source_in_us));
  clip.source_out_us = clip.source_in_us + need;
  // Set last: the need above comes from the ratio of the old range to the old duration.
  if (clip.retime) clip.retime->duration_us = t;
  return true;
}

}  // namespace zo_editor::plan::detail
