#include "zo_search/rerank.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <optional>
#include <utility>

#include "fused.hpp"
#include "zo_contracts/text.hpp"

namespace zo_search::index {

using zo_contracts::Result;

namespace {

bool grounded(const zo_contracts::visual::VisualClaim& claim, const IndexedWindow& w) {
  if (claim.kind != zo_contracts::visual::VisualClaimKind::observation || claim.evidence_ids.empty() ||
      w.evidence.empty())
    return false;
  return std::any_of(claim.evidence_ids.begin(), claim.evidence_ids.end(), [&](const std::string& id) {
    return std::any_of(w.evidence.begin(), w.evidence.end(), [&](const auto& e) { return e.id == id; });
  });
}

}  // namespace

void order_reranked(std::string_view query, std::vector<SearchHit>& hits) {
  const std::string_view trimmed = zo_contracts::text::trim_white_space(query);
  std::erase_if(hits, [&](const SearchHit& h) {
    if (name_matches(h.window.asset_name, trimmed)) return false;
    return !(h.rerank_score && *h.rerank_score >= fused::rerank_threshold);
  });
  struct Ranked {
    SearchHit hit;
    bool name_match;
    std::size_t fused_position;
    double combined = 0;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const bool name_match = name_matches(hits[i].window.asset_name, trimmed);
    ranked.push_back({std::move(hits[i]), name_match, i});
  }
  const float absent = -std::numeric_limits<float>::infinity();
  std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
    const auto c = std::strong_order(a.hit.rerank_score.value_or(absent), b.hit.rerank_score.value_or(absent));
    if (c != std::strong_ordering::equal) return c == std::strong_ordering::greater;
    return fused::greater_total(a.hit.score, b.hit.score);
  });
  for (std::size_t i = 0; i < ranked.size(); ++i)
    ranked[i].combined = 1.0 / (static_cast<double>(ranked[i].fused_position) + fused::rank_offset) +
                         1.0 / (static_cast<double>(i) + fused::rank_offset);
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.name_match != b.name_match) return a.name_match;
    const auto c = std::strong_order(a.combined, b.combined);
    if (c != std::strong_ordering::equal) return c == std::strong_ordering::greater;
    return fused::greater_total(a.hit.score, b.hit.score);
  });
  if (ranked.size() > fused::reranked_kept) ranked.resize(fused::reranked_kept);
  hits.clear();
  for (Ranked& r : ranked) hits.push_back(std::move(r.hit));
}

Result<void> rerank(std::string_view query, std::vector<SearchHit>& hits, models::Reranker& reranker) {
  const std::string_view trimmed = zo_contracts::text::trim_white_space(query);
  for (SearchHit& hit : hits) {
    if (name_matches(hit.window.asset_name, trimmed)) continue;
    const IndexedWindow& w = hit.window;
    std::optional<std::pair<std::size_t, float>> best;
    for (std::size_t i = 0; i < w.claims.size(); ++i) {
      if (!grounded(w.claims[i], w)) continue;
      const float s = ZO_TRY(reranker.score(query, w.claims[i].text));
      if (!best || fused::greater_total(s, best->second)) best = std::pair(i, s);
    }
    if (best) {
      hit.matched_claim_index = best->first;
      hit.rerank_score = best->second;
    } else {
      hit.rerank_score = ZO_TRY(reranker.score(query, w.title + "\n" + w.description));
    }
  }
  order_reranked(query, hits);
  return {};
}

}  // namespace zo_search::index
