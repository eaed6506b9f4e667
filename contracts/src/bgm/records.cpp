// The read and write code of the bgm records, compiled once here.

#include "zo_contracts/bgm/analysis.hpp"
#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/bgm/clip.hpp"
#include "zo_contracts/bgm/requests.hpp"
#include "zo_contracts/bgm/song.hpp"

namespace zo_contracts::bgm {

ZO_RECORD_DEFINE(CuePoint)
ZO_RECORD_DEFINE(EnergySection)
ZO_RECORD_DEFINE(Brightness)
ZO_RECORD_DEFINE(TempoGrid)
ZO_RECORD_DEFINE(BeatAnalysis)
ZO_RECORD_DEFINE(AudioTone)
ZO_RECORD_DEFINE(BriefBgm)
ZO_RECORD_DEFINE(BgmClip)
ZO_RECORD_DEFINE(ImportBgmRequest)
ZO_RECORD_DEFINE(LyricsRequest)
ZO_RECORD_DEFINE(RestoreTimelineRequest)
ZO_RECORD_DEFINE(LyricLine)
ZO_RECORD_DEFINE(Lyrics)
ZO_RECORD_DEFINE(SongSourceKey)
ZO_RECORD_DEFINE(BgmAsset)

}  // namespace zo_contracts::bgm
