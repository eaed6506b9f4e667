#include "zo_search/service.hpp"

#include <algorithm>

#include "zo_search/rerank.hpp"

namespace zo_search {

zo_contracts::Result<SearchResult> SearchModels::search(const std::filesystem::path& root,
                                                        const zo_contracts::Project& project,
                                                        const zo_media::files::MediaFiles& files,
                                                        std::string_view query,
                                                        std::optional<zo_contracts::MediaKind> kind) {
  // An over-long query costs neither a model nor the index.
  if (auto refused = index::query_out_of_bounds(query)) return std::unexpected(std::move(*refused));
  if (!embedder) embedder = ZO_TRY(models::TextEmbedder::open(root));
  auto opened = ZO_TRY(index::SearchIndex::open(root, project));
  auto run = [&]() -> zo_contracts::Result<std::pair<index::SearchCoverage, index::ProfiledSearch>> {
    index::SearchCoverage coverage = ZO_TRY(opened.synchronize(project, files, *embedder));
    index::ProfiledSearch found = ZO_TRY(opened.search_profiled(query, kind, *embedder));
    return std::pair{coverage, std::move(found)};
  };
  auto outcome = run();
  // The index is a cache of the understanding results: a damaged file is set aside and rebuilt,
  // once; a second failure is reported as it is.
  if (!outcome && opened.damaged() && ZO_TRY(opened.start_over())) outcome = run();
  if (!outcome) return std::unexpected(std::move(outcome).error());
  auto& [coverage, found] = *outcome;
  // Assets whose stored rows could not be read were left out of the search.
  for (std::size_t i = 0; i < found.damaged_assets.size() && coverage.indexed > 0; ++i) {
    --coverage.indexed;
    ++coverage.damaged;
  }
  std::vector<index::SearchHit> hits = std::move(found.hits);
  if (hits.empty()) return SearchResult{coverage, std::move(hits)};
  const bool all_names = std::all_of(hits.begin(), hits.end(), [&](const index::SearchHit& h) {
    return index::name_matches(h.window.asset_name, query);
  });
  if (all_names) {
    if (hits.size() > 10) hits.resize(10);
    return SearchResult{coverage, std::move(hits)};
  }
  if (!reranker) reranker = ZO_TRY(models::Reranker::open(root));
  ZO_TRY(index::rerank(query, hits, *reranker));
  return SearchResult{coverage, std::move(hits)};
}

}  // namespace zo_search
