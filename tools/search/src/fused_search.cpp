#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "fused.hpp"
#include "index_db.hpp"
#include "zo_contracts/text.hpp"
#include "zo_search/index.hpp"

namespace zo_search::index {

namespace {

using zo_contracts::Result;
using Clock = std::chrono::steady_clock;

// Where the windows of one stored asset lie among the candidates.
struct AssetRun {
  std::int64_t first_id = 0;
  std::int64_t last_id = 0;
  std::size_t offset = 0;  // of its first window among the candidates
  std::size_t count = 0;
  std::size_t asset = 0;   // into the asset ids
};

// Window id -> candidate position. An asset's windows are written in one transaction and so get
// ascending ids of their own range; an index where that does not hold is looked up id by id.
class CandidateLookup {
 public:
  CandidateLookup(const std::vector<fused::Candidate>& candidates, std::vector<AssetRun> runs)
      : candidates_(candidates), runs_(std::move(runs)) {
    std::sort(runs_.begin(), runs_.end(), [](const AssetRun& a, const AssetRun& b) { return a.first_id < b.first_id; });
    bool disjoint = true;
    for (std::size_t i = 1; i < runs_.size(); ++i)
      if (runs_[i].first_id <= runs_[i - 1].last_id) disjoint = false;
    for (const AssetRun& r : runs_)
      for (std::size_t k = 1; k < r.count; ++k)
        if (candidates[r.offset + k].id <= candidates[r.offset + k - 1].id) disjoint = false;
    if (!disjoint) {
      by_id_.reserve(candidates.size());
      for (std::size_t i = 0; i < candidates.size(); ++i) by_id_.emplace_back(candidates[i].id, i);
      std::sort(by_id_.begin(), by_id_.end());
    }
  }

  std::optional<std::size_t> find(std::int64_t id) const {
    if (!by_id_.empty() || runs_.empty()) {
      auto it = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<std::int64_t, std::size_t>(id, 0));
      if (it == by_id_.end() || it->first != id) return std::nullopt;
      return it->second;
    }
    auto it = std::upper_bound(runs_.begin(), runs_.end(), id,
                               [](std::int64_t v, const AssetRun& r) { return v < r.first_id; });
    if (it == runs_.begin()) return std::nullopt;
    const AssetRun& r = *std::prev(it);
    if (id > r.last_id) return std::nullopt;
    const auto begin = candidates_.begin() + static_cast<std::ptrdiff_t>(r.offset);
    const auto end = begin + static_cast<std::ptrdiff_t>(r.count);
    auto c = std::lower_bound(begin, end, id, [](const fused::Candidate& x, std::int64_t v) { return x.id < v; });
    if (c == end || c->id != id) return std::nullopt;
    return static_cast<std::size_t>(c - candidates_.begin());
  }

  // The asset of a candidate position.
  std::size_t asset_of(std::size_t candidate) const {
    for (const AssetRun& r : runs_)
      if (candidate >= r.offset && candidate < r.offset + r.count) return r.asset;
    return 0;
  }

 private:
  const std::vector<fused::Candidate>& candidates_;
  std::vector<AssetRun> runs_;
  std::vector<std::pair<std::int64_t, std::size_t>> by_id_;
};

std::optional<zo_contracts::MediaKind> kind_of(std::string_view text) {
  if (text == "video") return zo_contracts::MediaKind::video;
  if (text == "image") return zo_contracts::MediaKind::image;
  return std::nullopt;
}

bool grounded(const zo_contracts::visual::VisualClaim& claim, const IndexedWindow& w) {
  if (claim.kind != zo_contracts::visual::VisualClaimKind::observation || claim.evidence_ids.empty() ||
      w.evidence.empty())
    return false;
  return std::any_of(claim.evidence_ids.begin(), claim.evidence_ids.end(), [&](const std::string& id) {
    return std::any_of(w.evidence.begin(), w.evidence.end(), [&](const auto& e) { return e.id == id; });
  });
}

}  // namespace

std::optional<zo_contracts::ToolError> query_out_of_bounds(std::string_view query) {
  const std::string_view trimmed = zo_contracts::text::trim_white_space(query);
  const zo_contracts::ToolError too_long("invalid_query", "搜索内容过长，请缩短后再试");
  std::size_t characters = 0;
  for (std::size_t i = 0; i < trimmed.size(); i += zo_contracts::text::decode_at(trimmed, i).length)
    if (++characters > max_query_characters)
      return too_long.with_details(fmt::format("最多 {} 个字符", max_query_characters));
  const std::string terms = text_terms(trimmed);
  std::size_t count = 0;
  for (std::size_t start = 0; start < terms.size();) {
    std::size_t end = terms.find(' ', start);
    if (end == std::string::npos) end = terms.size();
    if (end > start && ++count > max_query_terms)
      return too_long.with_details(fmt::format("最多 {} 个检索词", max_query_terms));
    start = end + 1;
  }
  return std::nullopt;
}

Result<ProfiledSearch> SearchIndex::search_profiled(std::string_view query, std::optional<zo_contracts::MediaKind> kind,
                                                    models::TextEmbedder& embedder) {
  const std::string_view trimmed = zo_contracts::text::trim_white_space(query);
  if (trimmed.empty()) return std::unexpected(zo_contracts::ToolError("invalid_query", "请输入搜索内容"));
  if (auto refused = query_out_of_bounds(trimmed)) return std::unexpected(std::move(*refused));
  ProfiledSearch out;
  auto clock = Clock::now();
  const std::vector<float> q = ZO_TRY(embedder.encode(trimmed, true));
  out.embedding = Clock::now() - clock;
  clock = Clock::now();

  std::set<std::string> damaged;
  std::vector<std::string> asset_ids;
  std::vector<fused::Candidate> candidates;
  std::vector<AssetRun> runs;
  {
    auto s = ZO_TRY(db::Statement::prepare(*db_, "SELECT asset_id,asset_name,kind,window_ids,vectors FROM assets"));
    const std::size_t stride = q.size() * sizeof(float);
    std::vector<float> sims;
    while (ZO_TRY(s.step())) {
      const auto id = s.text(0);
      const auto name = s.text(1);
      const auto stored_kind = s.text(2);
      const auto ids = s.blob(3);
      const auto vectors = s.blob(4);
      const auto k = stored_kind ? kind_of(*stored_kind) : std::nullopt;
      if (!id || !name || !k || !ids || !vectors || ids->size() % sizeof(std::int64_t) != 0 ||
          vectors->size() != ids->size() / sizeof(std::int64_t) * stride) {
        // An unreadable asset is left out and reported.
        damaged.insert(id ? std::string(*id) : std::string());
        continue;
      }
      if (kind && *k != *kind) continue;
      const std::size_t n = ids->size() / sizeof(std::int64_t);
      if (n == 0) continue;
      const bool name_match = name_matches(*name, trimmed);
      AssetRun run;
      run.offset = candidates.size();
      run.count = n;
      run.asset = asset_ids.size();
      asset_ids.emplace_back(*id);
      sims.resize(n);
      fused::dot_many(q, vectors->data(), n, sims.data());
      for (std::size_t i = 0; i < n; ++i) {
        std::int64_t wid;
        std::memcpy(&wid, ids->data() + i * sizeof wid, sizeof wid);
        candidates.push_back({wid, sims[i], name_match});
      }
      run.first_id = candidates[run.offset].id;
      run.last_id = candidates.back().id;
      runs.push_back(run);
    }
  }
  const std::vector<std::size_t> vector_top = fused::vector_ranking(candidates, fused::fused_depth);
  out.vector_ranking = Clock::now() - clock;
  const CandidateLookup lookup(candidates, std::move(runs));

  clock = Clock::now();
  std::vector<std::size_t> full_text;
  if (const std::string expression = match_expression(trimmed); !expression.empty()) {
    // The best matches first ("rank" is bm25). FTS5 keeps only the best `limit` rows of a limited
    // query, so the walk asks for a few more than it needs and, when rows of other kinds used them
    // up, asks again for more.
    auto s = ZO_TRY(db::Statement::prepare(
        *db_, "SELECT rowid FROM windows_fts WHERE windows_fts MATCH ?1 ORDER BY rank LIMIT ?2"));
    std::int64_t limit = kind ? 4 * static_cast<std::int64_t>(fused::fused_depth) : fused::fused_depth;
    for (;;) {
      full_text.clear();
      ZO_TRY(s.bind_text(1, expression));
      ZO_TRY(s.bind_int(2, limit));
      std::int64_t rows = 0;
      while (full_text.size() < fused::fused_depth && ZO_TRY(s.step())) {
        ++rows;
        const auto row = s.integer(0);
        if (!row) continue;
        if (auto c = lookup.find(*row)) full_text.push_back(*c);
      }
      ZO_TRY(s.reset());
      if (full_text.size() >= fused::fused_depth || rows < limit) break;
      limit *= 8;
    }
  }
  out.full_text_ranking = Clock::now() - clock;

  const std::vector<fused::Fused> fused_list = fused::fuse(candidates, vector_top, full_text);
  auto document = ZO_TRY(db::Statement::prepare(*db_, "SELECT document FROM windows WHERE id=?1"));
  auto claims = ZO_TRY(db::Statement::prepare(
      *db_, "SELECT claim_index,embedding FROM claim_embeddings WHERE window_id=?1 ORDER BY claim_index"));
  for (const fused::Fused& f : fused_list) {
    if (out.hits.size() >= fused::fused_depth) break;
    const fused::Candidate& c = candidates[f.candidate];
    const std::string& asset_id = asset_ids[lookup.asset_of(f.candidate)];
    ZO_TRY(document.bind_int(1, c.id));
    std::optional<IndexedWindow> window;
    if (ZO_TRY(document.step())) {
      if (auto text = document.text(0)) {
        if (auto parsed = zo_contracts::from_json<IndexedWindow>(*text)) window = std::move(*parsed);
      }
    }
    ZO_TRY(document.reset());
    if (!window) {
      damaged.insert(asset_id);
      continue;
    }
    SearchHit hit;
    hit.score = f.score;
    hit.semantic_similarity = c.similarity;
    ZO_TRY(claims.bind_int(1, c.id));
    while (ZO_TRY(claims.step())) {
      const auto index = claims.integer(0);
      const auto blob = claims.blob(1);
      if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= window->claims.size() || !blob ||
          blob->size() != q.size() * sizeof(float)) {
        damaged.insert(asset_id);
        continue;
      }
      const float similarity = fused::dot(q, blob->data());
      if (!hit.matched_claim_similarity || fused::greater_total(similarity, *hit.matched_claim_similarity)) {
        hit.matched_claim_index = static_cast<std::uint64_t>(*index);
        hit.matched_claim_similarity = similarity;
      }
    }
    ZO_TRY(claims.reset());
    hit.window = std::move(*window);
    out.hits.push_back(std::move(hit));
  }
  out.damaged_assets.assign(damaged.begin(), damaged.end());
  return out;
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
