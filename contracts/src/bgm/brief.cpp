#include "zo_contracts/bgm/brief.hpp"

#include <algorithm>

namespace zo_contracts::bgm {

Result<BriefBgm> fill_brief_bgm(const BriefBgm& chosen, const BgmAsset* song, const BeatAnalysis* analysis,
                                bool strict) {
  if (!song) return std::unexpected(ToolError("no_bgm", "工程里还没有背景音乐"));
  if (strict && static_cast<__int128>(chosen.out_us) > static_cast<__int128>(song->duration_us) + kBgmEndSlackUs)
    return std::unexpected(ToolError("invalid_brief", "背景音乐的终点超出了音频长度"));
  const std::int64_t end = std::min(chosen.out_us, song->duration_us);
  if (strict && !analysis && chosen.plan_on_cues)
    return std::unexpected(ToolError("no_cues", "这首音频还没有卡点分析，请先分析卡点"));

  BriefBgm out;
  out.in_us = chosen.in_us;
  out.out_us = chosen.out_us;
  out.plan_on_cues = chosen.plan_on_cues;
  out.cue_kind = chosen.cue_kind;
  out.song_id = song->id;
  out.title = song->title;
  out.topics = song->topics;
  if (song->lyrics) out.lyrics = lyrics_within(*song->lyrics, chosen.in_us, end);
  if (analysis) {
    out.bpm = analysis->bpm;
    out.brightness = analysis->brightness.level;
    out.energy = energy_in(analysis->energy, chosen.in_us, end);
    if (chosen.plan_on_cues) {
      out.cues = cues_in(*analysis, chosen.cue_kind, chosen.in_us, end);
      if (strict && out.cues.empty())
        return std::unexpected(
            ToolError("no_cues", "所选区间里没有可用的卡点，请换一段区间或关闭“基于音频卡点规划”"));
    }
  }
  return out;
}

}  // namespace zo_contracts::bgm
