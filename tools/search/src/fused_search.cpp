#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "fused.hpp"
#include "index_db.hpp"
#include "vectors.hpp"
#include "zo_contracts/text.hpp"
#include "zo_search/index.hpp"

namespace zo_search::index {

namespace {

using zo_contracts::Result;
using Clock = std::chrono::steady_clock;

std::optional<zo_contracts::MediaKind> kind_of(std::string_view text) {
  if (text == "video") return zo_contracts::MediaKind::video;
  if (text == "image") return zo_contracts::MediaKind::image;
  return std::nullopt;
}

// The rows of one media kind, in the order of the assets table, and the similarities of the last
// search (kept so that every search reuses them).
struct KindRows {
  vectors::BlockedRows vectors;
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> asset;  // into Stored::assets
  std::vector<float> similarities;
};

struct StoredAsset {
  std::string id;
  std::string name;
  std::uint32_t kind = 0;  // 0 video, 1 image
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
};

// One row among the stored ones, with its similarity to the query.
struct RowRef {
  std::int64_t id = 0;
  float similarity = 0;
  std::uint32_t kind = 0;
  std::uint32_t row = 0;
};

// What the vector ranking reads of the assets table, held in memory between searches for as long
// as the table stays as it was read (the same instance and generation) and the query has the
// same dimension.
struct Stored {
  std::string instance;
  std::int64_t generation = 0;
  std::size_t dimension = 0;
  std::vector<StoredAsset> assets;  // readable and with windows
  std::vector<std::string> damaged;  // unreadable rows' asset ids ("" when the id itself is not text)
  KindRows kinds[2];
  std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> by_id;  // id, kind, row; sorted

  std::optional<RowRef> find(std::int64_t id) const {
    auto it = std::lower_bound(by_id.begin(), by_id.end(), std::tuple<std::int64_t, std::uint32_t, std::uint32_t>(id, 0, 0));
    if (it == by_id.end() || std::get<0>(*it) != id) return std::nullopt;
    const auto [_, kind, row] = *it;
    return RowRef{id, kinds[kind].similarities[row], kind, row};
  }

  std::size_t bytes() const {
    std::size_t n = 0;
    for (const KindRows& k : kinds) n += k.vectors.bytes() + k.ids.size() * 16;
    return n;
  }
};

// The stored vectors of recently searched indexes, by database file; the oldest are let go past
// a total size (the most recent one always stays).
class StoredCache {
 public:
  std::shared_ptr<Stored> find(const std::string& database, std::string_view instance, std::int64_t generation,
                               std::size_t dimension) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != database) continue;
      const Stored& s = *it->second;
      if (s.instance != instance || s.generation != generation || s.dimension != dimension) return nullptr;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
    return nullptr;
  }

  void keep(const std::string& database, std::shared_ptr<Stored> stored) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return e.first == database; });
    entries_.emplace_front(database, std::move(stored));
    std::size_t total = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      total += it->second->bytes();
      if (it != entries_.begin() && total > budget) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  static constexpr std::size_t budget = std::size_t{1} << 30;
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<Stored>>> entries_;
};

StoredCache& stored_cache() {
  static StoredCache cache;
  return cache;
}

// The stored vectors of the open database (inside the caller's read transaction): the ones held
// in memory while the assets table is unchanged, or read anew.
Result<std::shared_ptr<Stored>> stored_vectors(db::Connection& db, const std::filesystem::path& database,
                                               std::size_t dimension) {
  std::optional<std::string> instance;
  std::optional<std::int64_t> generation;
  {
    auto s = ZO_TRY(db::Statement::prepare(
        db, "SELECT (SELECT value FROM meta WHERE key='instance'), (SELECT value FROM meta WHERE key='generation')"));
    if (ZO_TRY(s.step())) {
      if (auto text = s.text(0)) instance = std::string(*text);
      generation = s.integer(1);
    }
  }
  const bool versioned = instance && generation;
  if (versioned) {
    if (auto kept = stored_cache().find(database.native(), *instance, *generation, dimension)) return kept;
  }

  auto stored = std::make_shared<Stored>();
  stored->instance = instance.value_or(std::string());
  stored->generation = generation.value_or(0);
  stored->dimension = dimension;
  for (KindRows& k : stored->kinds) k.vectors = vectors::BlockedRows(dimension);
  {
    auto s = ZO_TRY(db::Statement::prepare(db, "SELECT kind, CAST(total(length(window_ids)) AS INTEGER) FROM assets GROUP BY kind"));
    while (ZO_TRY(s.step())) {
      const auto stored_kind = s.text(0);
      const auto k = stored_kind ? kind_of(*stored_kind) : std::nullopt;
      if (!k) continue;
      const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(0, s.integer(1).value_or(0))) / sizeof(std::int64_t);
      KindRows& target = stored->kinds[*k == zo_contracts::MediaKind::image ? 1 : 0];
      target.vectors.reserve(rows);
      target.ids.reserve(rows);
      target.asset.reserve(rows);
    }
  }
  auto s = ZO_TRY(db::Statement::prepare(db, "SELECT asset_id,asset_name,kind,window_ids,vectors FROM assets"));
  const std::size_t stride = dimension * sizeof(float);
  while (ZO_TRY(s.step())) {
    const auto id = s.text(0);
    const auto name = s.text(1);
    const auto stored_kind = s.text(2);
    const auto ids = s.blob(3);
    const auto blob = s.blob(4);
    const auto k = stored_kind ? kind_of(*stored_kind) : std::nullopt;
    if (!id || !name || !k || !ids || !blob || ids->size() % sizeof(std::int64_t) != 0 ||
        blob->size() != ids->size() / sizeof(std::int64_t) * stride) {
      // An unreadable asset is left out and reported.
      stored->damaged.emplace_back(id ? std::string(*id) : std::string());
      continue;
    }
    const std::size_t n = ids->size() / sizeof(std::int64_t);
    if (n == 0) continue;
    StoredAsset a;
    a.id = std::string(*id);
    a.name = std::string(*name);
    a.kind = *k == zo_contracts::MediaKind::image ? 1 : 0;
    KindRows& rows = stored->kinds[a.kind];
    a.first_row = static_cast<std::uint32_t>(rows.ids.size());
    a.rows = static_cast<std::uint32_t>(n);
    const auto asset = static_cast<std::uint32_t>(stored->assets.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t wid;
      std::memcpy(&wid, ids->data() + i * sizeof wid, sizeof wid);
      rows.ids.push_back(wid);
      rows.asset.push_back(asset);
      rows.vectors.append(blob->data() + i * stride);
    }
    stored->assets.push_back(std::move(a));
  }
  for (std::uint32_t k = 0; k < 2; ++k) {
    KindRows& rows = stored->kinds[k];
    rows.similarities.resize(rows.ids.size());
    for (std::uint32_t i = 0; i < rows.ids.size(); ++i) stored->by_id.emplace_back(rows.ids[i], k, i);
  }
  std::sort(stored->by_id.begin(), stored->by_id.end());
  if (versioned) stored_cache().keep(database.native(), stored);
  return stored;
}

// The kinds a search reads: video, image.
using SearchedKinds = std::array<bool, 2>;

// Best similarity first, then the lower id.
bool ranks_before(const RowRef& a, const RowRef& b) {
  const auto c = std::strong_order(a.similarity, b.similarity);
  if (c != std::strong_ordering::equal) return c == std::strong_ordering::greater;
  return a.id < b.id;
}

// Similarities of every row of the requested kinds, then the first of them in vector order.
std::vector<RowRef> vector_top_rows(Stored& stored, const std::vector<float>& q, SearchedKinds searched) {
  std::vector<RowRef> top;
  top.reserve(fused::fused_depth + 1);
  for (std::uint32_t k = 0; k < 2; ++k) {
    if (!searched[k]) continue;
    KindRows& rows = stored.kinds[k];
    rows.similarities.resize(rows.ids.size());
    rows.vectors.dots(q, rows.similarities.data());
    for (std::uint32_t i = 0; i < rows.ids.size(); ++i) {
      const RowRef r{rows.ids[i], rows.similarities[i], k, i};
      if (top.size() == fused::fused_depth && !ranks_before(r, top.back())) continue;
      top.insert(std::upper_bound(top.begin(), top.end(), r, ranks_before), r);
      if (top.size() > fused::fused_depth) top.pop_back();
    }
  }
  return top;
}

// The best full-text matches among the rows of the requested kinds ("rank" is bm25). FTS5 keeps
// only the best `limit` rows of a limited query, so the walk asks for a few more than it needs and,
// when rows of other kinds used them up, asks again for more.
Result<std::vector<RowRef>> full_text_rows(db::Connection& db, const Stored& stored, std::string_view trimmed,
                                         bool one_kind, SearchedKinds searched) {
  std::vector<RowRef> found;
  const std::string expression = match_expression(trimmed);
  if (expression.empty()) return found;
  auto s = ZO_TRY(db::Statement::prepare(
      db, "SELECT rowid FROM windows_fts WHERE windows_fts MATCH ?1 ORDER BY rank LIMIT ?2"));
  std::int64_t limit = one_kind ? 4 * static_cast<std::int64_t>(fused::fused_depth) : fused::fused_depth;
  for (;;) {
    found.clear();
    ZO_TRY(s.bind_text(1, expression));
    ZO_TRY(s.bind_int(2, limit));
    std::int64_t rows = 0;
    while (found.size() < fused::fused_depth && ZO_TRY(s.step())) {
      ++rows;
      const auto row = s.integer(0);
      if (!row) continue;
      if (auto r = stored.find(*row); r && searched[r->kind]) found.push_back(*r);
    }
    ZO_TRY(s.reset());
    if (found.size() >= fused::fused_depth || rows < limit) break;
    limit *= 8;
  }
  return found;
}

// The rows the fusion sees: both rankings' and the name matches', each once, with the positions
// of the rankings' rows among them.
struct FusionRows {
  std::vector<fused::Candidate> candidates;
  std::vector<RowRef> refs;
  std::vector<std::size_t> vector_positions, text_positions;
};

FusionRows fusion_rows(const Stored& stored, const std::vector<RowRef>& vector_top,
                       const std::vector<RowRef>& full_text, std::string_view trimmed, SearchedKinds searched) {
  FusionRows out;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> position;
  auto candidate = [&](const RowRef& r, bool name_match) {
    auto [it, added] = position.try_emplace({r.kind, r.row}, out.candidates.size());
    if (added) {
      out.candidates.push_back({r.id, r.similarity, name_match});
      out.refs.push_back(r);
    }
    return it->second;
  };
  auto name_match_of = [&](const RowRef& r) {
    return name_matches(stored.assets[stored.kinds[r.kind].asset[r.row]].name, trimmed);
  };
  for (const RowRef& r : vector_top) out.vector_positions.push_back(candidate(r, name_match_of(r)));
  for (const RowRef& r : full_text) out.text_positions.push_back(candidate(r, name_match_of(r)));
  for (const StoredAsset& a : stored.assets) {
    if (!searched[a.kind] || !name_matches(a.name, trimmed)) continue;
    const KindRows& rows = stored.kinds[a.kind];
    for (std::uint32_t i = a.first_row; i < a.first_row + a.rows; ++i)
      candidate({rows.ids[i], rows.similarities[i], a.kind, i}, true);
  }
  return out;
}

// The stored window of a row; none when its document is missing or unreadable.
Result<std::optional<IndexedWindow>> stored_window(db::Statement& document, std::int64_t id) {
  ZO_TRY(document.bind_int(1, id));
  std::optional<IndexedWindow> window;
  if (ZO_TRY(document.step())) {
    if (auto text = document.text(0)) {
      if (auto parsed = zo_contracts::from_json<IndexedWindow>(*text)) window = std::move(*parsed);
    }
  }
  ZO_TRY(document.reset());
  return window;
}

// The window's claim closest to the query, into the hit; a damaged claim row marks the asset.
Result<void> match_claim(db::Statement& claims, std::int64_t id, const std::vector<float>& q,
                         const IndexedWindow& window, const std::string& asset_id, SearchHit& hit,
                         std::set<std::string>& damaged) {
  ZO_TRY(claims.bind_int(1, id));
  while (ZO_TRY(claims.step())) {
    const auto index = claims.integer(0);
    const auto blob = claims.blob(1);
    if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= window.claims.size() || !blob ||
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
  return {};
}

// The first hits in fused order, each with its window and closest claim; a row whose window cannot
// be read is left out and marks its asset.
Result<std::vector<SearchHit>> fused_hits(db::Connection& db, const Stored& stored, const std::vector<float>& q,
                                          const FusionRows& rows, const std::vector<fused::Fused>& fused_list,
                                          std::set<std::string>& damaged) {
  std::vector<SearchHit> hits;
  auto document = ZO_TRY(db::Statement::prepare(db, "SELECT document FROM windows WHERE id=?1"));
  auto claims = ZO_TRY(db::Statement::prepare(
      db, "SELECT claim_index,embedding FROM claim_embeddings WHERE window_id=?1 ORDER BY claim_index"));
  for (const fused::Fused& f : fused_list) {
    if (hits.size() >= fused::fused_depth) break;
    const fused::Candidate& c = rows.candidates[f.candidate];
    const RowRef& r = rows.refs[f.candidate];
    const std::string& asset_id = stored.assets[stored.kinds[r.kind].asset[r.row]].id;
    std::optional<IndexedWindow> window = ZO_TRY(stored_window(document, c.id));
    if (!window) {
      damaged.insert(asset_id);
      continue;
    }
    SearchHit hit;
    hit.score = f.score;
    hit.semantic_similarity = c.similarity;
    ZO_TRY(match_claim(claims, c.id, q, *window, asset_id, hit, damaged));
    hit.window = std::move(*window);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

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

  // Everything below reads one state of the database.
  auto tx = ZO_TRY(db::Transaction::begin(*db_));
  std::shared_ptr<Stored> stored = ZO_TRY(stored_vectors(*db_, database_, q.size()));
  std::set<std::string> damaged(stored->damaged.begin(), stored->damaged.end());
  const SearchedKinds searched = {!kind || *kind == zo_contracts::MediaKind::video,
                                  !kind || *kind == zo_contracts::MediaKind::image};
  const std::vector<RowRef> vector_top = vector_top_rows(*stored, q, searched);
  out.vector_ranking = Clock::now() - clock;

  clock = Clock::now();
  const std::vector<RowRef> full_text = ZO_TRY(full_text_rows(*db_, *stored, trimmed, kind.has_value(), searched));
  out.full_text_ranking = Clock::now() - clock;

  const FusionRows rows = fusion_rows(*stored, vector_top, full_text, trimmed, searched);
  const std::vector<fused::Fused> fused_list = fused::fuse(rows.candidates, rows.vector_positions, rows.text_positions);
  out.hits = ZO_TRY(fused_hits(*db_, *stored, q, rows, fused_list, damaged));
  ZO_TRY(tx.commit());
  out.damaged_assets.assign(damaged.begin(), damaged.end());
  return out;
}

}  // namespace zo_search::index
