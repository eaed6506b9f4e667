/*
 * Repairs a submitted fill in place and returns one note per change, so the submitter can be told
 * what was altered. Each candidate first has its ids completed, then its range moved into its
 * window; after that, candidates of the same slot that take the same footage are thinned out. The
 * order matters, because the window lookup needs the completed ids and the overlap test needs the
 * final ranges.
 */
#include "zo_creative_agent/fill_tidy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "zo_creative_agent/fill_notes.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_creative_tools/fill.hpp"

namespace zo_creative_agent {

namespace creative = zo_contracts::creative;
using zo_contracts::MediaKind;
using zo_creative_tools::CatalogAssetExt::extended_end_us;
namespace PlanCatalogExt = zo_creative_tools::PlanCatalogExt;

namespace {

double seconds(std::int64_t us) { return static_cast<double>(us) / 1'000'000.0; }

// out − in for in < out, saturated: a model may write any two integers.
std::int64_t span_us(std::int64_t in, std::int64_t out) {
  // With in below out the true difference is positive, so it can overflow only upwards. For in =
  // -2^63 and out = 1 the result is the int64 maximum, which move_into_window then cuts to the
  // room available.
  std::int64_t d = 0;
  return __builtin_sub_overflow(out, in, &d) ? std::numeric_limits<std::int64_t>::max() : d;
}

void complete(creative::BeatCandidate& c, const std::string& label, const creative::PlanCatalog& catalog,
              std::vector<std::string>& notes) {
  if (auto old = PlanCatalogExt::complete_ids(catalog, c.asset_id, c.window_id))
    notes.push_back(fmt::format("{} 的素材标识「{}/{}」已按唯一匹配{} {}/{}", label, old->first, old->second,
                                fill_notes::kIdsCompleted, c.asset_id, c.window_id));
}

// A range is never lengthened: it is only shifted into [window start, bound), and shortened to start
// at the window start when it is longer than that room.
void move_into_window(creative::BeatCandidate& c, const std::string& label, const creative::PlanCatalog& catalog,
                      std::vector<std::string>& notes) {
  const auto found = PlanCatalogExt::window(catalog, c.asset_id, c.window_id);
  // Unknown windows, photos and empty or reversed ranges are left exactly as submitted, without a
  // note.
  if (!found || found->asset->kind == MediaKind::image || c.source_out_us <= c.source_in_us) return;
  const auto& asset = *found->asset;
  const auto& window = *found->window;
  const std::int64_t bound = std::min(asset.duration_us, extended_end_us(asset, window.id));
  // With a window start of 2 s and a bound of 10 s, a range of 9–12 s keeps its 3 s and becomes
  // 7–10 s. A range of 0–20 s is cut to the 8 s of room and becomes 2–10 s.
  const std::int64_t length = std::min(bound - window.range.start_us, span_us(c.source_in_us, c.source_out_us));
  // Also guards the clamp below: with no room, its upper limit could lie under its lower one,
  // which std::clamp does not allow.
  if (length < 1) return;
  const std::int64_t start = std::clamp(c.source_in_us, window.range.start_us, bound - length);
  const std::int64_t end = start + length;
  if (start == c.source_in_us && end == c.source_out_us) return;
  c.source_in_us = start;
  c.source_out_us = end;
  notes.push_back(fmt::format("{} 的区间{} [{:.1f}, {:.1f}) 秒：{:.1f}–{:.1f} 秒", label, fill_notes::kMovedIntoWindow,
                              seconds(window.range.start_us), seconds(bound), seconds(start), seconds(end)));
}

// Keeps the recommended candidate first, then each one that takes no footage a kept one takes.
void drop_clashes(creative::BeatFill& slot, const creative::PlanCatalog& catalog, bool timed_in_steps,
                  std::int64_t step_us, std::vector<std::string>& notes) {
  auto& cands = slot.candidates;
  if (cands.empty()) return;
  std::vector<std::size_t> order(cands.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (slot.recommended)
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return cands[a].id == *slot.recommended && cands[b].id != *slot.recommended;
    });
  std::vector<std::size_t> kept;
  // Indexed by submitted position, not by judging order, so the survivors keep their submitted
  // order. For A, B, C with C recommended and A overlapping C, the judging order is C, A, B and
  // the result is B, C.
  std::vector<bool> dropped(cands.size(), false);
  for (std::size_t i : order) {
    const bool photo = PlanCatalogExt::asset_kind(catalog, cands[i].asset_id) == MediaKind::image;
    const bool clash = std::any_of(kept.begin(), kept.end(), [&](std::size_t k) {
      return zo_creative_tools::overlaps(cands[i], cands[k], photo, timed_in_steps, step_us);
    });
    if (clash) dropped[i] = true;
    else kept.push_back(i);
  }
  if (kept.size() == cands.size()) return;
  std::vector<creative::BeatCandidate> remaining;
  for (std::size_t i = 0; i < cands.size(); ++i)
    if (!dropped[i]) remaining.push_back(std::move(cands[i]));
  cands = std::move(remaining);
  notes.push_back(fmt::format("{} 镜头位 {} 里与另一个候选取了同一段素材（{}）的候选已去掉，推荐项优先保留",
                              slot.beat_id, slot.slot, fill_notes::kOverlappingDropped));
  // The first candidate judged has nothing to clash with, so a recommended one that exists
  // survives. A recommendation that matches no candidate id is replaced here by the first
  // survivor.
  if (slot.recommended &&
      std::none_of(cands.begin(), cands.end(), [&](const auto& c) { return c.id == *slot.recommended; })) {
    if (cands.empty()) slot.recommended.reset();
    else slot.recommended = cands.front().id;
  }
}

}  // namespace

std::vector<std::string> repair_fill(creative::ScriptFill& fill, const creative::PlanCatalog& catalog,
                                     bool timed_in_steps, std::int64_t step_us) {
  std::vector<std::string> notes;
  for (auto& slot : fill.beats) {
    for (auto& c : slot.candidates) {
      const std::string label = fmt::format("{}/{}", slot.beat_id, c.id);
      complete(c, label, catalog, notes);
      move_into_window(c, label, catalog, notes);
    }
    // Runs after all moves of the slot, since moving can create an overlap: 10–13 s and 20–23 s
    // both become 7–10 s in a window of 2–10 s.
    drop_clashes(slot, catalog, timed_in_steps, step_us, notes);
  }
  return notes;
}

}  // namespace zo_creative_agent
