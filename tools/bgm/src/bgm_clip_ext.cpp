#include "zo_bgm/bgm_clip_ext.hpp"

#include <cmath>

#include "zo_contracts/clip.hpp"

namespace zo_bgm {

using zo_contracts::bgm::BgmAsset;
using zo_contracts::bgm::BgmClip;

zo_contracts::Result<BgmClip> make_bgm_clip(const BgmAsset& song, std::int64_t in_us, std::int64_t out_us,
                                            double gain_db) {
  BgmClip clip{song.id, in_us, out_us, gain_db, kStandardFadeUs, kStandardFadeUs};
  ZO_TRY(validate(clip, song));
  return clip;
}

zo_contracts::Result<void> validate(const BgmClip& clip, const BgmAsset& song) {
  auto fail = [](const char* message) -> zo_contracts::Result<void> {
    return std::unexpected(zo_contracts::ToolError("invalid_bgm", message));
  };
  if (clip.asset_id != song.id) return fail("背景音乐与工程里的音频不一致");
  // The end may pass the measured length of the audio by up to 50 ms.
  auto latest_end = zo_contracts::checked_add(song.duration_us, 50'000);
  if (clip.in_us < 0 || clip.out_us <= clip.in_us || (latest_end && clip.out_us > *latest_end))
    return fail("音频起止点必须在音频范围内，且终点晚于起点");
  if (!std::isfinite(clip.gain_db) || clip.gain_db < -60.0 || clip.gain_db > 12.0)
    return fail("音量增益需在 -60 到 +12 dB 之间");
  // in_us >= 0 and out_us > in_us here, so the span cannot overflow; the fades' sum might.
  auto fades = zo_contracts::checked_add(clip.fade_in_us, clip.fade_out_us);
  if (clip.fade_in_us < 0 || clip.fade_out_us < 0 || !fades || *fades > clip.out_us - clip.in_us)
    return fail("淡入淡出时长无效");
  return {};
}

}  // namespace zo_bgm
