// Placing a plan's clips on its music: fitted to the range's length, snapped onto cues, laid on a
// beat's cue grid. Clips are changed in place and dropped from the end, never reordered.

#include <algorithm>
#include <limits>

#include "plan_fit.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_editor/plan.hpp"

namespace zo_editor::plan {
using zo_contracts::Clip;
using zo_contracts::MediaAsset;
using namespace detail;

namespace {

constexpr std::int64_t kLengthToleranceUs = 100'000;
constexpr std::int64_t kShortestUs = 800'000;
constexpr std::int64_t kLastStretchUs = 1'500'000;

i128 total_us(const std::vector<Clip>& clips) {
  i128 sum = 0;
  for (const Clip& c : clips) sum += clip_duration(c);
  return sum;
}

// Sets the clip to last `t` without changing its speed; false when its source is too short.
bool apply_length(Clip& clip, const MediaAsset& asset, std::int64_t t) {
  if (is_photo(asset)) {
    clip.image_duration_us = t;
    return true;
  }
  return trim_to(clip, asset.info.duration_us, t);
}

}  // namespace

void fit_to_length(std::vector<Clip>& clips, const std::vector<MediaAsset>& assets, std::int64_t length_us) {
  if (length_us < 1 || clips.empty()) return;
  const i128 length = length_us;
  {
    const i128 off = total_us(clips) - length;
    if (off <= kLengthToleranceUs && off >= -kLengthToleranceUs) return;
  }
  while (clips.size() > 1 && static_cast<i128>(clips.size()) * kShortestUs > length) clips.pop_back();

  // A total of 0 (or less) gives no scale: every clip aims at the shortest length.
  const i128 total = total_us(clips);
  const double scale =
      total > 0 ? static_cast<double>(static_cast<std::uint64_t>(length_us)) / static_cast<double>(total) : 0.0;
  std::vector<std::int64_t> targets;
  targets.reserve(clips.size());
  for (const Clip& c : clips)
    targets.push_back(std::max(kShortestUs, round_us(scale * static_cast<double>(clip_duration(c)))));

  i128 over = -length;
  i128 spare = 0;
  for (std::int64_t t : targets) {
    over += t;
    spare += t - kShortestUs;
  }
  if (over > 0 && spare > 0) {
    const double k = 1.0 - std::min(static_cast<double>(over) / static_cast<double>(spare), 1.0);
    for (std::int64_t& t : targets) t = round_us(k * static_cast<double>(t - kShortestUs)) + kShortestUs;
  }

  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (targets[i] < 1) continue;
    if (const MediaAsset* asset = find_asset(assets, clips[i].asset_id)) (void)apply_length(clips[i], *asset, targets[i]);
  }

  // What is still missing (or too much) is offered to the clips from the last one back; each may
  // grow to at most 1.5 times its length and shrinks no further than 0.8 s.
  i128 rest = length - total_us(clips);
  for (std::size_t i = clips.size(); i-- > 0 && rest != 0;) {
    Clip& clip = clips[i];
    const std::int64_t d = clip_duration(clip);
    const std::int64_t cap = std::max<std::int64_t>(d, clamp64(static_cast<i128>(d) * 3) / 2);
    if (cap < 1) continue;
    const std::int64_t next =
        clamp64(std::min<i128>(cap, std::max<i128>(static_cast<i128>(d) + rest, kShortestUs)));
    const MediaAsset* asset = find_asset(assets, clip.asset_id);
    if (!asset || !apply_length(clip, *asset, next)) continue;
    rest = static_cast<i128>(d) + rest - next;
  }
}

void snap_to_cues(std::vector<Clip>& clips, const std::vector<MediaAsset>& assets,
                  const std::vector<std::int64_t>& cues, std::int64_t length_us, SpeedOption speed) {
  std::int64_t pos = 0;
  std::int64_t planned = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    Clip& clip = clips[i];
    const std::int64_t d = clip_duration(clip);
    planned = zo_contracts::saturating_add(planned, d);
    if (pos >= length_us) {
      clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(i), clips.end());
      return;
    }
    const MediaAsset* asset = find_asset(assets, clip.asset_id);
    if (!asset) continue;  // the assembly checked every asset before placing

    std::int64_t end = 0;
    if (i + 1 == clips.size()) {
      end = std::min(zo_contracts::saturating_add(zo_contracts::saturating_add(pos, d), kLastStretchUs), length_us);
    } else {
      std::vector<std::int64_t> near;
      for (std::int64_t c : cues)
        if (pos < c && c < length_us) near.push_back(c);
      auto distance = [&](std::int64_t c) {
        const i128 diff = static_cast<i128>(c) - planned;
        return diff < 0 ? -diff : diff;
      };
      std::stable_sort(near.begin(), near.end(),
                       [&](std::int64_t a, std::int64_t b) { return distance(a) < distance(b); });
      bool snapped = false;
      for (std::int64_t c : near) {
        if (try_fit_clip(clip, *asset, c - pos, speed)) {
          end = c;
          snapped = true;
          break;
        }
      }
      if (!snapped) end = std::min(length_us, zo_contracts::saturating_add(pos, d));
    }

    const std::int64_t span = end - pos;  // pos < length_us and pos <= end here
    if (clip_duration(clip) != span && !try_fit_clip(clip, *asset, span, speed))
      fit_clip(clip, asset->info.duration_us, is_photo(*asset), span, speed);
    pos = zo_contracts::saturating_add(pos, clip_duration(clip));
  }
}

void place_on_grid(std::vector<Clip>& clips, const std::vector<MediaAsset>& assets,
                   const std::vector<std::int64_t>& grid, const std::vector<std::uint32_t>& steps, SpeedOption speed) {
  if (grid.size() < 2 || clips.empty()) return;
  const std::size_t last = grid.size() - 1;
  std::size_t index = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (index >= last) {
      clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(i), clips.end());
      return;
    }
    const std::size_t step = i < steps.size() ? std::max<std::uint32_t>(steps[i], 1) : 1;
    const std::size_t e = std::min(last, index + step);
    const std::int64_t span = zo_contracts::saturating_sub(grid[e], grid[index]);
    Clip& clip = clips[i];
    if (const MediaAsset* asset = find_asset(assets, clip.asset_id)) {
      if (!try_fit_clip(clip, *asset, span, speed))
        fit_clip(clip, asset->info.duration_us, is_photo(*asset), span, speed);
    }
    index = e;
  }
}

}  // namespace zo_editor::plan
