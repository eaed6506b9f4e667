#pragma once
// The project search route and its cache. A search can take minutes (the index is brought up to
// date and the models are opened first), so the route never waits for one: it answers from a
// per-project cache of finished results, starts at most one background search per project, and
// drops a project's results whenever the fingerprint of its media or of the search models changes.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_search/service.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

struct AppState;
class BlockingPool;

namespace search {

struct SearchRequest {
  std::string query;
  std::optional<zo_contracts::MediaKind> kind;
};
ZO_RECORD(SearchRequest, ZO_F(query), ZO_F(kind))

// The cached state of one project's searches.
struct ProjectSearch {
  // Result key -> the finished answer or the search's error. An error that would come again (a
  // model missing or broken) stays as an answer does; any other one is answered once.
  std::map<std::string, zo_contracts::Result<zo_contracts::json::Value>> results;
  std::uint64_t fingerprint = 0;  // of the media the results belong to
  bool running = false;           // a background search of this project is under way
};

// Project id -> its searches; entries live as long as the server.
struct SearchCache {
  std::mutex mutex;
  std::map<std::string, ProjectSearch, std::less<>> projects;
};

// The one set of search models of the process. Each search takes them alone for its own length,
// never across anything else a run waits on (a model turn).
class SearchModelsSlot final : public zo_search::SearchBackend {
 public:
  zo_contracts::Result<zo_search::SearchResult> search(const std::filesystem::path& root,
                                                       const zo_contracts::Project& project,
                                                       const zo_media::files::MediaFiles& files,
                                                       std::string_view query,
                                                       std::optional<zo_contracts::MediaKind> kind) override;

 private:
  std::mutex mutex_;
  zo_search::SearchModels models_;
};

// Results held per project before they are emptied.
inline constexpr std::size_t max_results = 64;

// The key of a trimmed query and kind: the JSON text of [query, kind].
std::string result_key(std::string_view trimmed_query, std::optional<zo_contracts::MediaKind> kind);

// A hash of every asset record, of the size and modification time of each asset's source file and
// of its visual result file, and of those of the search's model files: any change makes the
// project's cached results stale. Its looks at the files answer within the state's route_wait, else
// io_error names the file that did not answer.
zo_contracts::Result<std::uint64_t> fingerprint(const AppState& state, const zo_contracts::Project& project);

// The search route (search_project) with the pool its background search goes to. A search the pool
// refuses is not left marked running: it answers the refusal (server_stopping, resource_exhausted),
// and the next one tries again.
void answer_search(BlockingPool& pool, Request req, AppState state, Reply reply);

// SipHash-1-3 with both keys zero.
class SipHasher13 {
 public:
  void write(const void* data, std::size_t size);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
                v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t tail_size_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace search

// POST /api/projects/{id}/search: SearchRequest → {"status":"indexing"} while the search runs in
// the background, then {"status":"ready","coverage":…,"hits":[…]} or the search's error (once;
// model_missing at once, every time, while the embedder's files are missing).
void search_project(Request req, AppState state, Reply reply);

}  // namespace zo_studio
