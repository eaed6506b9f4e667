#pragma once
// The search service: the one entry point that searches a project's footage. It holds the two
// local models, opened on first use and kept for the life of the process, and runs one search as
// open index, synchronise, fused search and (unless every hit is an asset-name match) rerank.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/media_info.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/files.hpp"
#include "zo_search/index.hpp"
#include "zo_search/models.hpp"

namespace zo_search {

using SearchResult = std::pair<index::SearchCoverage, std::vector<index::SearchHit>>;

class SearchBackend {
 public:
  virtual ~SearchBackend() = default;
  virtual zo_contracts::Result<SearchResult> search(const std::filesystem::path& root,
                                                    const zo_contracts::Project& project,
                                                    const zo_media::files::MediaFiles& files, std::string_view query,
                                                    std::optional<zo_contracts::MediaKind> kind) = 0;
};

class SearchModels final : public SearchBackend {
 public:
  SearchModels() = default;

  // The coverage of the synchronisation (assets whose stored rows proved unreadable counted as
  // damaged) and at most 10 hits in rank order. Needs exclusive use; blocks.
  zo_contracts::Result<SearchResult> search(const std::filesystem::path& root, const zo_contracts::Project& project,
                                            const zo_media::files::MediaFiles& files, std::string_view query,
                                            std::optional<zo_contracts::MediaKind> kind) override;

  bool embedder_open() const { return embedder.has_value(); }
  bool reranker_open() const { return reranker.has_value(); }

 private:
  std::optional<models::TextEmbedder> embedder;
  std::optional<models::Reranker> reranker;
};

}  // namespace zo_search
