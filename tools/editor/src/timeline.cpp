/*
 * Checks a timeline and lays its clips end to end, in microseconds from 0. validate compares each
 * stored start with a running sum of lengths, while reflow writes that sum into the clips; both go
 * through advance, so they share one upper limit. Background music is checked separately, against
 * the song the caller supplies.
 */
#include "zo_editor/timeline.hpp"

#include "zo_bgm/bgm_clip_ext.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "zo_basics/render_profile_ext.hpp"
#include "zo_contracts/clip.hpp"

namespace zo_editor::timeline {
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

Result<void> fail(const char* code, const char* message) { return std::unexpected(ToolError(code, message)); }

// Position + length within the range of safely serialisable times.
bool advance(std::int64_t& position, std::int64_t length) {
  // position changes only on success; ending exactly on kMaxTimelineUs still passes.
  auto end = zo_contracts::checked_add(position, length);
  if (!end || *end > zo_contracts::kMaxTimelineUs) return false;
  position = *end;
  return true;
}

}  // namespace

Result<void> validate(const zo_contracts::Timeline& timeline, const std::vector<zo_contracts::MediaAsset>& assets) {
  ZO_TRY(zo_basics::validate(timeline.output));
  std::int64_t position = 0;
  // Holds views into the clips' own ids, which stay put while the const timeline is walked.
  std::unordered_set<std::string_view> seen;
  seen.reserve(timeline.clips.size());
  for (const zo_contracts::Clip& clip : timeline.clips) {
    if (clip.id.empty() || !seen.insert(clip.id).second) return fail("invalid_clip", "镜头标识为空或重复");
    const zo_contracts::MediaAsset* asset = nullptr;
    for (const auto& a : assets) {
      if (a.id == clip.asset_id) {
        asset = &a;
        break;
      }
    }
    if (!asset)
      return std::unexpected(ToolError("asset_not_found", "镜头引用的素材不存在").with_details(clip.asset_id));
    // No gap or overlap is allowed: clips of 2000000 and 3000000 must start at 0 and 2000000.
    if (clip.timeline_start_us != position)
      return fail("invalid_timeline", "基础粗剪的镜头必须按播放顺序连续排列");

    std::int64_t length = 0;
    if (asset->info.kind == zo_contracts::MediaKind::image) {
      if (clip.source_in_us != 0 || clip.source_out_us != 0 || clip.retime || !clip.image_duration_us ||
          *clip.image_duration_us < 1)
        return fail("invalid_range", "照片必须明确指定正数展示时长，源区间为零");
      length = *clip.image_duration_us;
    } else {
      // A retime duration replaces the source span as the length on the timeline, but the source
      // range must still fit the asset.
      if (clip.image_duration_us || clip.source_in_us < 0 || clip.source_out_us <= clip.source_in_us ||
          clip.source_out_us > asset->info.duration_us || (clip.retime && clip.retime->duration_us < 1))
        return fail("invalid_range", "视频入点、出点必须在源素材时间范围内");
      // source_in_us >= 0 and source_out_us > source_in_us, so the difference cannot overflow.
      length = clip.retime ? clip.retime->duration_us : clip.source_out_us - clip.source_in_us;
    }
    if (!advance(position, length)) return fail("invalid_time", "时间超出可安全序列化的范围");
  }
  return {};
}

// Starts are written during the walk, so a failure leaves the clips up to that point already
// moved.
Result<void> reflow(zo_contracts::Timeline& timeline) {
  std::int64_t total = 0;
  for (zo_contracts::Clip& clip : timeline.clips) {
    clip.timeline_start_us = total;
    auto length = clip.length_us();
    // A source range whose difference leaves 64 bits is far too long when positive.
    if (!length) {
      if (clip.source_out_us > clip.source_in_us) return fail("invalid_time", "时间溢出");
      return fail("invalid_range", "镜头时长必须为正");
    }
    if (*length <= 0) return fail("invalid_range", "镜头时长必须为正");
    if (!advance(total, *length)) return fail("invalid_time", "时间溢出");
  }
  return {};
}

Result<std::uint32_t> next_version(std::uint32_t version) {
  // Without this check the unsigned sum would wrap from 4294967295 to 0.
  if (version == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ToolError("invalid_version", "版本溢出"));
  return version + 1;
}

std::int64_t duration(const zo_contracts::Timeline& timeline) {
  if (timeline.clips.empty()) return 0;
  // The last clip's end is the whole length when clips lie in playing order, as validate demands;
  // an end that cannot be computed reads as the largest int64.
  auto end = timeline.clips.back().end_us();
  return end ? *end : std::numeric_limits<std::int64_t>::max();
}

Result<void> validate_bgm_clip(const zo_contracts::bgm::BgmClip& clip, const zo_contracts::bgm::BgmAsset& song) {
  return zo_bgm::validate(clip, song);
}

Result<void> validate_bgm(const zo_contracts::Timeline& timeline, const zo_contracts::bgm::BgmAsset* song) {
  // A timeline without music passes whatever song is; a null song matters only once there is
  // music.
  if (!timeline.bgm) return {};
  if (!song) return fail("invalid_bgm", "时间线引用了背景音乐，但工程里没有这首音频");
  return validate_bgm_clip(*timeline.bgm, *song);
}

}  // namespace zo_editor::timeline
