#pragma once
// The second ranking of a search's hits by the cross-encoder.

#include <string_view>
#include <vector>

#include "zo_contracts/tool_error.hpp"
#include "zo_search/index.hpp"
#include "zo_search/models.hpp"

namespace zo_search::index {

// Scores the hits with the cross-encoder, drops those it finds irrelevant (below -4.8), orders the
// rest by a second fusion of both rankings and keeps 10. Hits of an asset named like the query are
// never scored and stay first.
zo_contracts::Result<void> rerank(std::string_view query, std::vector<SearchHit>& hits, models::Reranker& reranker);

// The fused order of the hits after reranking: by name match, then the combined value of both
// positions, then the fused score. Exposed for the ordering tests; `rerank` uses it.
void order_reranked(std::string_view query, std::vector<SearchHit>& hits);

}  // namespace zo_search::index
