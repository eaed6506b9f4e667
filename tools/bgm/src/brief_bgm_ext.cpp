/*
 * Picks the points a plan may cut on from the cues of its music. cue_step_us takes a median over
 * cue_grid, which puts 0 and the span around what usable returns, and usable calls thin_cues with
 * a shrinking gap until a cue survives. These functions do not call validate, so their distances
 * are taken in 128 bits or saturate.
 */
#include "zo_bgm/brief_bgm_ext.hpp"

#include <algorithm>
#include <bit>

#include "zo_contracts/numeric.hpp"

namespace zo_bgm {

using zo_contracts::bgm::BriefBgm;
using zo_contracts::bgm::CueKind;
using zo_contracts::bgm::CuePoint;

namespace {

// Times come from files and requests: distances are taken in 128 bits so that no difference wraps.
using Wide = __int128;

// The IEEE 754 total order of doubles as a signed integer key (-NaN < -inf < ... < -0 < +0 < ... < NaN).
std::int64_t total_order_key(double x) {
  // For a negative number the shifted sign gives a mask of 63 ones, which reverses the order of
  // magnitudes; -0.0 becomes -1, just below the 0 of +0.0.
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::int64_t span_of(const BriefBgm& bgm) { return zo_contracts::saturating_sub(bgm.out_us, bgm.in_us); }

}  // namespace

zo_contracts::Result<void> validate(const BriefBgm& bgm) {
  if (bgm.in_us < 0 || bgm.out_us <= bgm.in_us)
    return std::unexpected(zo_contracts::ToolError("invalid_brief", "背景音乐的起止点无效"));
  return {};
}

std::vector<std::int64_t> thin_cues(const std::vector<CuePoint>& cues, CueKind kind, std::int64_t span_us,
                                    std::int64_t gap_us) {
  const Wide span = span_us, gap = gap_us;
  std::vector<std::int64_t> out;
  if (kind == CueKind::beats) {
    Wide last = 0;
    for (const auto& c : cues) {
      if (span - c.t_us >= gap && c.t_us - last >= gap) {
        out.push_back(c.t_us);
        last = c.t_us;
      }
    }
    return out;
  }
  std::vector<const CuePoint*> order;
  order.reserve(cues.size());
  for (const auto& c : cues) order.push_back(&c);
  // Comparing keys ranks NaN too, where a plain > on doubles would break the strict ordering the
  // sort needs.
  std::stable_sort(order.begin(), order.end(), [](const CuePoint* a, const CuePoint* b) {
    return total_order_key(a->strength) > total_order_key(b->strength);
  });
  for (const CuePoint* c : order) {
    const Wide t = c->t_us;
    // A cue too near an end is dropped before it can block a weaker one.
    if (t < gap || span - t < gap) continue;
    const bool clear = std::all_of(out.begin(), out.end(), [&](std::int64_t kept) {
      const Wide d = t - kept;
      return (d < 0 ? -d : d) >= gap;
    });
    if (clear) out.push_back(c->t_us);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::int64_t> usable(const BriefBgm& bgm, std::int64_t spacing_us) {
  const std::int64_t span = span_of(bgm);
  auto gap = static_cast<std::int64_t>(Wide{9} * spacing_us / 10);
  auto result = thin_cues(bgm.cues, bgm.cue_kind, span, gap);
  // At the standard spacing the gaps run 1350000, 1012500, 759375, 569531, 427148, 320361, 300000.
  while (result.empty() && !bgm.cues.empty() && gap > kMinCueGapUs) {
    gap = std::max(static_cast<std::int64_t>(Wide{3} * gap / 4), kMinCueGapUs);
    result = thin_cues(bgm.cues, bgm.cue_kind, span, gap);
  }
  return result;
}

std::vector<std::int64_t> cue_grid(const BriefBgm& bgm) {
  std::vector<std::int64_t> grid{0};
  for (std::int64_t t : usable(bgm, kCueSpacingUs)) grid.push_back(t);
  grid.push_back(span_of(bgm));
  // An empty range gives 0 twice, which collapses to one point.
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  return grid;
}

std::optional<std::int64_t> cue_step_us(const BriefBgm& bgm) {
  const auto grid = cue_grid(bgm);
  if (grid.size() < 3) return std::nullopt;
  std::vector<std::int64_t> steps;
  steps.reserve(grid.size() - 1);
  for (std::size_t i = 1; i < grid.size(); ++i) steps.push_back(zo_contracts::saturating_sub(grid[i], grid[i - 1]));
  std::sort(steps.begin(), steps.end());
  return steps[steps.size() / 2];
}

}  // namespace zo_bgm
