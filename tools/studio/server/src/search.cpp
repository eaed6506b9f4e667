// The project search route, its per-project cache and the media fingerprint.
#include "zo_studio/search.hpp"

#include <sys/stat.h>

#include <cstring>

#include "answer.hpp"
#include "source_looks.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/files.hpp"
#include "zo_search/models.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/app_state.hpp"
#include "zo_studio/blocking_pool.hpp"
#include "zo_studio/routes.hpp"

namespace zo_studio {

namespace search {

namespace {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

void feed_u64(SipHasher13& h, std::uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  h.write(b, 8);
}

// What the fingerprint reads of one file: its size and modification time, following links.
void feed_file(SipHasher13& h, const std::filesystem::path& path) {
  const auto answered = zo_media::files::look_source(path);
  if (!answered || !*answered) {
    const unsigned char zero = 0;
    h.write(&zero, 1);
    return;
  }
  const struct stat& st = **answered;
  feed_u64(h, static_cast<std::uint64_t>(st.st_size));
  feed_u64(h, 1);
  feed_u64(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_mtim.tv_sec)));
  const auto nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(nanos >> (8 * i));
  h.write(b, 4);
}

// Whether a failed search fails again, as long as the fingerprint holds, when it is run again:
// the model files and the media it depends on are in the fingerprint, and the runtime that cannot
// start stays so for the process. Such an error stays cached like an answer; any other one (the
// index folder, the disk) is answered once and the next request searches again.
bool lasting(const ToolError& error) {
  return error.code == "model_missing" || error.code == "search_model_error" || error.code == "model_error";
}

Value pending_answer() {
  Value v = zo_contracts::json::object_of({{"status", Value("indexing")}});
  return v;
}

// The answer of a search that is done.
struct ReadyAnswer {
  Value coverage;
  Value hits;
  std::string status = "ready";
};
ZO_RECORD(ReadyAnswer, ZO_F(coverage), ZO_F(hits), ZO_F(status))
ZO_RECORD_DEFINE(ReadyAnswer)

Result<Value> ready_answer(const zo_search::SearchResult& found) {
  ReadyAnswer answer;
  answer.coverage = ZO_TRY(zo_contracts::to_json_value(found.first));
  answer.hits = ZO_TRY(zo_contracts::to_json_value(found.second));
  return zo_contracts::json::value_of(answer);
}

Response value_response(const Value& v) {
  auto text = zo_contracts::json::write_value(v);
  if (!text) return error_response(zo_contracts::json_error(text.error()));
  return Response::json(std::move(*text));
}

struct Job {
  std::shared_ptr<SearchModelsSlot> models;
  std::shared_ptr<SearchCache> cache;
  std::filesystem::path root;
  zo_media::files::MediaFiles files;
  std::shared_ptr<const zo_contracts::Project> project;  // the store's shared parsed record
  std::string project_id;
  std::string query;
  std::optional<zo_contracts::MediaKind> kind;
  std::uint64_t fingerprint;
  std::string key;

  void operator()() {
    std::optional<Result<Value>> outcome;
    try {
      auto found = models->search(root, *project, files, query, kind);
      outcome = found ? ready_answer(*found) : Result<Value>(std::unexpected(std::move(found).error()));
    } catch (...) {
      // The outcome is lost; the running flag is still cleared so the next request starts anew.
    }
    std::lock_guard lock(cache->mutex);
    auto it = cache->projects.find(project_id);
    if (it == cache->projects.end()) return;
    ProjectSearch& entry = it->second;
    entry.running = false;
    if (!outcome || entry.fingerprint != fingerprint) return;
    if (entry.results.size() >= max_results) entry.results.clear();
    entry.results.insert_or_assign(key, std::move(*outcome));
  }
};

}  // namespace

Result<zo_search::SearchResult> SearchModelsSlot::search(const std::filesystem::path& root,
                                                         const zo_contracts::Project& project,
                                                         const zo_media::files::MediaFiles& files,
                                                         std::string_view query,
                                                         std::optional<zo_contracts::MediaKind> kind) {
  std::lock_guard lock(mutex_);
  return models_.search(root, project, files, query, kind);
}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  for (std::size_t i = 0; i < size; ++i) {
    tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string result_key(std::string_view trimmed_query, std::optional<zo_contracts::MediaKind> kind) {
  Value key = Value::array();
  key.push(Value(std::string(trimmed_query)));
  key.push(kind ? Value(kind == zo_contracts::MediaKind::image ? "image" : "video") : Value());
  // A text and a null or a name always write.
  return zo_contracts::json::write_value(key).value_or(std::string());
}

namespace {

Result<std::uint64_t> hash_media(const AppState& state, const zo_contracts::Project& project) {
  SipHasher13 h;
  for (const zo_contracts::MediaAsset& asset : project.assets) {
    const std::string text = ZO_TRY(zo_contracts::to_json(asset));
    h.write(text.data(), text.size());
    const unsigned char end = 0xFF;
    h.write(&end, 1);
    feed_file(h, asset.source_path);
    for (const auto& reference : asset.analyses) {
      if (reference.tool != zo_contracts::analysis::AnalysisTool::visual) continue;
      if (auto path = state.files.project_file(project.id, reference.result_path)) feed_file(h, *path);
      break;
    }
  }
  // A model put in place, removed or replaced changes what a search finds, or whether it fails.
  for (const std::filesystem::path& file : zo_search::models::model_files(state.editor.root())) feed_file(h, file);
  return h.finish();
}

}  // namespace

Result<std::uint64_t> fingerprint(const AppState& state, const zo_contracts::Project& project) {
  // The sources' files are looked at within the route's wait.
  return look_within(state.route_wait, [state, project] { return hash_media(state, project); });
}

void answer_search(BlockingPool& pool, Request req, AppState state, Reply reply) {
  auto body = json_body_as<search::SearchRequest>(req);
  if (!body) return reply(error_response(std::move(body).error()));
  const std::string query(zo_contracts::text::trim_white_space(body->query));
  if (query.empty()) return reply(error_response(zo_contracts::ToolError("invalid_query", "请输入搜索内容")));
  if (auto refused = zo_search::index::query_out_of_bounds(query)) return reply(error_response(std::move(*refused)));
  auto project = state.editor.load_shared(req.param("id"));
  if (!project) return reply(error_response(std::move(project).error()));
  auto print = search::fingerprint(state, **project);
  if (!print) return reply(error_response(std::move(print).error()));
  std::string key = search::result_key(query, body->kind);

  const std::string project_id = req.param("id");
  // Every search needs the embedder: without its files the answer is model_missing, each time,
  // and no search is started.
  const std::filesystem::path root = state.editor.root();
  if (auto missing = zo_search::models::missing_embedder(root)) return reply(error_response(std::move(*missing)));
  std::optional<Response> answer;
  {
    std::lock_guard lock(state.searches->mutex);
    search::ProjectSearch& entry = state.searches->projects[project_id];
    if (entry.fingerprint != *print) {
      entry.fingerprint = *print;
      entry.results.clear();
    }
    auto found = entry.results.find(key);
    if (found != entry.results.end()) {
      if (found->second) {
        answer = value_response(*found->second);
      } else if (lasting(found->second.error())) {
        answer = error_response(found->second.error());
      } else {
        answer = error_response(std::move(found->second).error());
        entry.results.erase(found);
      }
    } else if (entry.running) {
      answer = value_response(pending_answer());
    } else {
      entry.running = true;  // this request starts it; no other one does meanwhile
    }
  }
  if (answer) return reply(std::move(*answer));
  // Posted without the lock, which the job takes.
  if (auto taken = pool.post(Job{state.search_models, state.searches, state.editor.root(), state.files,
                                 *std::move(project), project_id, query, body->kind, *print, std::move(key)});
      !taken) {
    {
      std::lock_guard lock(state.searches->mutex);
      state.searches->projects[project_id].running = false;
    }
    return reply(error_response(std::move(taken).error()));
  }
  reply(value_response(pending_answer()));
}

}  // namespace search

void search_project(Request req, AppState state, Reply reply) {
  search::answer_search(blocking_pool(), std::move(req), std::move(state), std::move(reply));
}

}  // namespace zo_studio
