#include "zo_contracts/bgm/analysis.hpp"

#include <algorithm>

#include "zo_contracts/numeric.hpp"

namespace zo_contracts::bgm {

std::vector<CuePoint> cues_in(const BeatAnalysis& analysis, CueKind kind, std::int64_t start_us,
                              std::int64_t end_us) {
  const auto& points = kind == CueKind::beats ? analysis.beats : analysis.accents;
  std::vector<CuePoint> out;
  for (const auto& p : points) {
    if (start_us < p.t_us && p.t_us < end_us) out.push_back({saturating_sub(p.t_us, start_us), p.strength});
  }
  return out;
}

std::vector<EnergySection> energy_in(const std::vector<EnergySection>& energy, std::int64_t start_us,
                                     std::int64_t end_us) {
  std::vector<EnergySection> out;
  for (const auto& s : energy) {
    if (!(start_us < s.end_us && s.start_us < end_us)) continue;
    out.push_back({std::max<std::int64_t>(saturating_sub(s.start_us, start_us), 0),
                   saturating_sub(std::min(s.end_us, end_us), start_us), s.level, s.rms_db});
  }
  return out;
}

}  // namespace zo_contracts::bgm
