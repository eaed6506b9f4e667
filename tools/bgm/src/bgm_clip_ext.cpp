#include "zo_bgm/bgm_clip_ext.hpp"

#include "zo_editor/timeline.hpp"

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
  return zo_editor::timeline::validate_bgm_clip(clip, song);
}

}  // namespace zo_bgm
