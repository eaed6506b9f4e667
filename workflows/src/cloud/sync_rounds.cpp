// The rounds of one project file sync: the digests up, the files the service asks for up, its
// writes and deletes applied, then the acknowledgement; timed for the "[perf] sync" line.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sync.hpp"
#include "sync_bounds.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/diagnostic.hpp"
#include "zo_contracts/cloud.hpp"
#include "zo_contracts/cloud/records.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_search/catalog.hpp"

namespace zo_workflows::cloud::client::file_sync {

namespace {

// A request with this many rounds still asking for files is given up.
constexpr int kMaxRounds = 4;

struct SyncAck {
  std::string sync_id;
};
ZO_RECORD(SyncAck, ZO_F(sync_id))
ZO_RECORD_DEFINE(SyncAck)

// The signature on disk of every asset's source, by its path.
Result<Value> source_signatures(const Project& project) {
  Value sources = Value::object();
  for (const auto& asset : project.assets) {
    if (asset.source_path.empty()) continue;  // an asset the service added has no source here
    Value signature;
    if (auto sig = zo_search::catalog::source_on_disk(asset.source_path)) signature = ZO_TRY(zo_contracts::to_json_value(*sig));
    sources.set(asset.source_path, std::move(signature));
  }
  return sources;
}

// One round's body as the pieces that go out one after another: the files asked for this round,
// each already written as a JSON member, then the digests offered and the sources' signatures.
// Keys in ascending byte order at every level, as the record layer writes them.
class RoundBody {
 public:
  // Adds `text` under `path` (paths come in any order; the pieces are ordered when sent).
  Result<std::size_t> add(const std::string& path, std::string text) {
    std::string member = ZO_TRY(zo_contracts::to_json(path));
    member.push_back(':');
    {
      const std::string written = ZO_TRY(zo_contracts::to_json(text));
      std::string().swap(text);
      member += written;
    }
    const std::size_t size = member.size() + 1;  // and its separator
    files_.insert_or_assign(path, std::move(member));
    return size;
  }
  bool has(const std::string& path) const { return files_.contains(path); }

  // Moves the files into the pieces to send; the body holds nothing else of them.
  Result<std::vector<std::string>> pieces(const sync::Manifest& manifest, const std::string& sources) {
    std::vector<std::string> out;
    out.reserve(files_.size() + 2);
    out.emplace_back("{\"contents\":{");
    bool first = true;
    for (auto& [path, member] : files_) {
      if (!first) out.back().push_back(',');
      first = false;
      out.push_back(std::move(member));
    }
    files_.clear();
    std::string tail = "},\"manifest\":";
    tail += ZO_TRY(zo_contracts::to_json(manifest));
    tail += ",\"sources\":";
    tail += sources;
    tail += '}';
    out.push_back(std::move(tail));
    return out;
  }

 private:
  std::map<std::string, std::string> files_;  // path → `"path":"text"`
};

// The rounds: digests first, then the files the service asks for, until it answers with the
// writes and deletes of its sync. Each file goes at most once, again only when it changed since.
Result<zo_contracts::cloud::SyncResponse> exchange(const CloudClient& client, const sync::Scope& scope,
                                                   std::string_view project_id, const Value& sources,
                                                   sync::Manifest& manifest, SyncOutcome& outcome, Counters& n) {
  const std::string target = fmt::format("/v1/tasks/{}/sync", project_id);
  const SendBounds bounds = send_bounds();
  const std::size_t round_bound = bounds.round;
  const std::size_t sync_bound = bounds.sync;
  const std::string sources_text = ZO_TRY(zo_contracts::to_json(zo_contracts::cloud::exact(sources)));
  std::map<std::string, std::string> sent;  // path → digest of the text sent
  std::size_t sync_bytes = 0;
  RoundBody body;
  for (int round = 0; round < kMaxRounds; ++round) {
    auto pieces = ZO_TRY(body.pieces(manifest, sources_text));
    std::size_t round_bytes = 0;
    for (const auto& piece : pieces) round_bytes += piece.size();
    if (round_bytes > round_bound) return std::unexpected(too_much_to_send("one round", round_bytes, round_bound));
    if (sync_bytes + round_bytes > sync_bound)
      return std::unexpected(too_much_to_send("one sync", sync_bytes + round_bytes, sync_bound));
    sync_bytes += round_bytes;
    const auto call = Clock::now();
    ++n.rounds;
    // Only these replies may carry the files' whole texts.
    auto raw = client.post_pieces(target, pieces, ReplySize::files);
    n.call_ms += zo_basics::elapsed_ms(call);
    std::vector<std::string>().swap(pieces);
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto reply = ZO_TRY(zo_contracts::from_json_value<zo_contracts::cloud::SyncResponse>(*raw));
    *raw = Value();
    if (reply.sync_id) return reply;
    if (round + 1 == kMaxRounds) break;
    std::size_t asked_bytes = 0;  // of this round's files, for the bounds before they are all read
    for (const auto& path : reply.need) {
      if (control_path(path)) {
        refuse(outcome, path, std::string(kControlPath));
        continue;
      }
      // Only files the scan offered are ever read for the service.
      if (!manifest.contains(path) || !scope.contains(project_id, path) || body.has(path)) continue;
      auto text = scope.read(path);
      if (!text) {
        manifest.erase(path);
        continue;
      }
      std::string now = sync::digest(*text);
      const auto earlier = sent.find(path);
      if (earlier != sent.end() && earlier->second == now) continue;  // the service has this text
      manifest.insert_or_assign(path, now);
      sent.insert_or_assign(path, std::move(now));
      ++n.sent_files;
      n.sent_bytes += text->size();
      asked_bytes += ZO_TRY(body.add(path, std::move(*text)));
      if (asked_bytes > round_bound)
        return std::unexpected(too_much_to_send("one round", asked_bytes, round_bound));
      if (sync_bytes + asked_bytes > sync_bound)
        return std::unexpected(too_much_to_send("one sync", sync_bytes + asked_bytes, sync_bound));
    }
  }
  return std::unexpected(ToolError("cloud_error", "与云端同步项目文件未能完成"));
}

Result<SyncOutcome> run_sync(const CloudClient& client, const zo_editor::project::Editor& store,
                             std::string_view project_id, Counters& n) {
  auto phase = Clock::now();
  const auto scope = ZO_TRY(sync::Scope::open(store.root()));
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const Value sources = ZO_TRY(source_signatures(project));
  n.prepare_ms = zo_basics::elapsed_ms(phase);

  phase = Clock::now();
  Offer offer = scan_offer(store, scope, project_id);
  n.files = offer.manifest.size();
  n.scan_ms = zo_basics::elapsed_ms(phase);

  SyncOutcome outcome;
  const auto closing = ZO_TRY(exchange(client, scope, project_id, sources, offer.manifest, outcome, n));

  phase = Clock::now();
  ZO_TRY(apply_writes(store, scope, project_id, project, closing.write, offer.bases, offer.manifest, outcome, n));
  ZO_TRY(apply_deletes(scope, project_id, closing.remove, offer.manifest, outcome, n));
  n.apply_ms = zo_basics::elapsed_ms(phase);

  phase = Clock::now();
  auto acked = post_json<Value>(client, "/v1/sync/ack", SyncAck{*closing.sync_id});
  n.ack_ms = zo_basics::elapsed_ms(phase);
  if (!acked) return std::unexpected(std::move(acked.error()));
  return outcome;
}

}  // namespace

Result<SyncOutcome> timed_sync(const CloudClient& client, const zo_editor::project::Editor& store,
                               std::string_view project_id) {
  const auto start = Clock::now();
  Counters n;
  auto result = run_sync(client, store, project_id, n);
  n.total_ms = zo_basics::elapsed_ms(start);
  zo_basics::diagnostic(
      "[perf] sync task={} ok={} total_ms={} prepare_ms={} scan_ms={} files={} rounds={} call_ms={} "
      "sent_files={} sent_bytes={} wrote_files={} wrote_bytes={} deleted={} apply_ms={} ack_ms={}\n",
      project_id, result ? "true" : "false", n.total_ms, n.prepare_ms, n.scan_ms, n.files, n.rounds, n.call_ms,
      n.sent_files, n.sent_bytes, n.wrote_files, n.wrote_bytes, n.deleted, n.apply_ms, n.ack_ms);
  return result;
}

}  // namespace zo_workflows::cloud::client::file_sync
