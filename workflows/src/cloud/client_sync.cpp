// The project file sync: digests up, asked-for files up, the service's writes and deletes down,
// merging the project record and the interaction log where both sides changed them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/caller.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/diagnostic.hpp"
#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/cloud.hpp"
#include "zo_contracts/bgm/analysis.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/cloud/records.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/repair/comment.hpp"
#include "zo_contracts/text.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_media/capture.hpp"
#include "zo_media/places.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/cloud/client.hpp"
#include "zo_workflows/cloud/merge.hpp"
#include "zo_workflows/cloud/scope.hpp"
#include "zo_workflows/resume.hpp"

namespace zo_workflows::cloud::client {

using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;
namespace sync = zo_workflows::cloud::sync;

namespace {

using Clock = std::chrono::steady_clock;

// A request with this many rounds still asking for files is given up.
constexpr int kMaxRounds = 4;

struct Counters {
  std::uint64_t total_ms = 0, prepare_ms = 0, scan_ms = 0, call_ms = 0, apply_ms = 0, ack_ms = 0;
  std::size_t files = 0, rounds = 0, sent_files = 0, sent_bytes = 0, wrote_files = 0, wrote_bytes = 0, deleted = 0;
};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_log(std::string_view path) { return ends_with(path, "/interactions.jsonl"); }

bool merged_file(std::string_view path) { return ends_with(path, "/project.json") || is_log(path); }

// A sync reply writes at most this many files and bytes: more than a real project changes at once
// (every analysis result and plan file of a few thousand assets), far less than fills a disk.
constexpr std::size_t kMaxWrittenFiles = 10000;
constexpr std::size_t kMaxWrittenBytes = std::size_t{256} << 20;
// The files a project's artifact folders hold from the sync, all replies together, whatever the
// folder (plan files, songs' beats and meta, analysis results, the capture and place-name caches):
// every plan file of about a thousand plans. Past it, no new file is taken there (an offered one
// may still change).
constexpr std::size_t kMaxArtifactFiles = 20000;
// The bytes of the same files: the records and transcripts of a few hundred plans, and what a scan
// reads of the artifact folders. Past it, no write that grows them is taken.
constexpr std::size_t kMaxArtifactBytes = std::size_t{256} << 20;
// A project record the sync takes: over twice what the studio grows itself (10,000 analysed assets
// with their plans make about 28 MB). A larger one stays the service's copy and is named, before
// anything parses it.
constexpr std::size_t kMaxProjectRecordBytes = std::size_t{64} << 20;

// The test's hook between a rewrite's read and its write (ScopedRewriteHook sets it).
std::mutex rewrite_hook_mutex;
std::function<void(const std::string&)> rewrite_hook;

void between_read_and_write(std::string_view path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(rewrite_hook_mutex);
    hook = rewrite_hook;
  }
  if (hook) hook(std::string(path));
}

struct SyncAck {
  std::string sync_id;
};
ZO_RECORD(SyncAck, ZO_F(sync_id))
ZO_RECORD_DEFINE(SyncAck)

// What only this machine can say: its paths (an asset the service added gets none, a path from
// another machine means nothing here) and the project's own id, whatever the cloud's copy says.
void keep_machine_local(Project& merged, const Project& local) {
  merged.id = local.id;
  merged.timeline.project_id = local.timeline.project_id;
  for (auto& asset : merged.assets) {
    if (const auto* mine = local.find_asset(asset.id)) {
      asset.source_path = mine->source_path;
      asset.live_photo = mine->live_photo;
    } else {
      asset.source_path.clear();
      asset.live_photo.reset();
    }
  }
}

bool same_json(std::string_view a, std::string_view b) {
  auto x = zo_contracts::json::parse_value(a);
  auto y = zo_contracts::json::parse_value(b);
  return x && y && *x == *y;
}

// The first path of a record written for `project_id` that does not lie in that project's own
// artifacts: every file a record names (an empty path names none); a file read as a record must
// also lie where the scope reads that record, so that no file taken as data is read as one. The
// assets' sources and Live Photo stills are this machine's, never the service's.
std::optional<std::string> foreign_path(const sync::Scope& scope, std::string_view project_id, const Project& p) {
  using sync::RecordKind;
  std::optional<std::string> found;
  auto check = [&](const std::string& path, std::optional<RecordKind> kind = std::nullopt) {
    if (found || path.empty()) return;
    if (!scope.in_artifacts(project_id, path) || (kind && scope.kind(path) != *kind)) found = path;
  };
  auto check_opt = [&](const std::optional<std::string>& path, std::optional<RecordKind> kind = std::nullopt) {
    if (path) check(*path, kind);
  };
  for (const auto& plan : p.plans) {
    check_opt(plan.plan_path, RecordKind::plan_legacy);
    check_opt(plan.script_path, RecordKind::plan_script);
    check_opt(plan.fill_path, RecordKind::plan_fill);
    check_opt(plan.review_path, RecordKind::plan_review);
  }
  for (const auto& asset : p.assets) {
    check_opt(asset.thumbnail_path);
    if (asset.proxy) check(asset.proxy->path);
    for (const auto& sample : asset.samples) check(sample.image_path);
    for (const auto& analysis : asset.analyses) check(analysis.result_path, RecordKind::analysis);
  }
  if (p.person_groups) check(p.person_groups->result_path, RecordKind::analysis);
  for (const auto& e : p.exports) {
    check(e.timeline_snapshot_path);
    check(e.video_path);
    for (const auto& clip : e.clips) check(clip.path);
  }
  for (const auto& h : p.handoffs) {
    for (const auto* path : {&h.directory, &h.premiere_dir, &h.xml_path, &h.capcut_dir}) check(*path);
  }
  for (const auto* song : {&p.bgm, &p.staged_bgm}) {
    if (!*song) continue;
    check((*song)->file);
    check_opt((*song)->original_file);
    check_opt((*song)->analysis, RecordKind::song_beats);
  }
  return found;
}

// The members that name a file of the project, record by record (a key names a file in one record
// and not in another: "frames" is a review's still pictures, elsewhere a list of objects). A member
// under one of these keys is checked as text or as a list of texts.
// A plan's copy of its song ("song.json"): the song's three files.
constexpr std::string_view kSongFiles[] = {"file", "original_file", "analysis"};
// A plan's review: the still frames its findings cite.
constexpr std::string_view kReviewFiles[] = {"frames"};
// An analysis result: the sampled pictures and faces, the results its evidence and grouping cite,
// and the context file of a visual understanding.
constexpr std::string_view kAnalysisFiles[] = {"image_path", "aligned_path", "annotated_path", "result_path",
                                               "context_reference"};
// A record read as a generic value: every path key of the project record and of the analyses.
constexpr std::string_view kAnyRecordFiles[] = {"image_path",
                                                "aligned_path",
                                                "annotated_path",
                                                "result_path",
                                                "thumbnail_path",
                                                "video_path",
                                                "timeline_snapshot_path",
                                                "xml_path",
                                                "premiere_dir",
                                                "capcut_dir",
                                                "directory",
                                                "script_path",
                                                "fill_path",
                                                "review_path",
                                                "plan_path"};
// The records that name no file.
constexpr std::span<const std::string_view> kNoFiles;

// Why the gate keeps the service's copy of a file, and what it found.
struct Refusal {
  std::string reason;
  std::string details;
};

constexpr std::string_view kForeignFile = "云端的文件指向本项目以外的文件，未采用";
constexpr std::string_view kNotItsRecord = "云端的文件读不成它的记录，未采用";
constexpr std::string_view kOverBounds = "云端的文件超出记录的上限，未采用";
constexpr std::string_view kForeignProjectFile = "云端的项目记录指向本项目以外的文件，未采用";

// What the reader said of a text it could not read.
std::string reader_failure(const ToolError& e) { return e.details.value_or(e.message); }

// The first path a record's canonical value names (a member under one of `keys`, at any depth, as
// text or a list of texts) that does not lie in the project's own artifacts.
std::optional<std::string> foreign_value_path(const sync::Scope& scope, std::string_view project_id, const Value& doc,
                                              std::span<const std::string_view> keys) {
  auto is_path_key = [&](std::string_view key) { return std::ranges::find(keys, key) != keys.end(); };
  // Walked without recursion; `named` when the value is (within) a path member.
  struct At {
    const Value* value;
    bool named;
  };
  std::vector<At> pending{{&doc, false}};
  while (!pending.empty()) {
    const auto [v, named] = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      const auto& path = v->as_string();
      if (named && !path.empty() && !scope.in_artifacts(project_id, path)) return path;
    } else if (v->is_array()) {
      for (const auto& item : v->as_array()) pending.push_back({&item, named});
    } else if (v->is_object()) {
      for (const auto& [key, member] : v->as_object()) pending.push_back({&member, is_path_key(key)});
    }
  }
  return std::nullopt;
}

// The text read by the reader that reads it later, then the paths of what it read checked.
template <class T>
std::optional<Refusal> read_as(const sync::Scope& scope, std::string_view project_id, std::string_view text,
                               std::span<const std::string_view> files) {
  auto record = zo_contracts::from_json<T>(text);
  if (!record) return Refusal{std::string(kNotItsRecord), reader_failure(record.error())};
  auto canonical = zo_contracts::to_json_value(*record);
  if (!canonical) return Refusal{std::string(kNotItsRecord), reader_failure(canonical.error())};
  if (auto foreign = foreign_value_path(scope, project_id, *canonical, files))
    return Refusal{std::string(kForeignFile), std::move(*foreign)};
  return std::nullopt;
}

// The one gate of every file the sync writes: within the bounds of a record (the project record
// within its own), read as the record its place in the scope says it is, and naming no file outside
// the project. Data that no reader takes as a record passes as it is; so does the interaction log,
// which is merged line by line. A project record that passes is handed over in `project_record`.
std::optional<Refusal> gate(const sync::Scope& scope, std::string_view project_id, std::string_view path,
                            std::string_view text, std::optional<Project>& project_record) {
  using sync::RecordKind;
  const auto kind = scope.kind(path);
  if (kind == RecordKind::data && text.size() > sync::kDataFileBytes)
    return Refusal{std::string(kOverBounds), fmt::format("{} bytes; at most {}", text.size(), sync::kDataFileBytes)};
  if (kind == RecordKind::data || kind == RecordKind::log) return std::nullopt;
  const bool project = kind == RecordKind::project;
  if (project && text.size() > kMaxProjectRecordBytes)
    return Refusal{"云端的项目记录过大，未采用",
                   fmt::format("{} bytes; at most {} bytes", text.size(), kMaxProjectRecordBytes)};
  using zo_contracts::json::kRecordBytes;
  using zo_contracts::json::kRecordDepth;
  using zo_contracts::json::kRecordValues;
  if (!project && text.size() > kRecordBytes)
    return Refusal{std::string(kOverBounds), fmt::format("{} bytes; at most {}", text.size(), kRecordBytes)};
  // A record nests at most as deep as the JSON reader goes; a lenient reader that skips an unknown
  // member does not look at its depth.
  const auto shape = zo_contracts::json::shape_of(text);
  if (shape.depth > kRecordDepth)
    return Refusal{std::string(kOverBounds), fmt::format("nested {} deep; at most {}", shape.depth, kRecordDepth)};
  if (!project && shape.values > kRecordValues)
    return Refusal{std::string(kOverBounds), fmt::format("{} JSON values; at most {}", shape.values, kRecordValues)};
  switch (kind) {
    case RecordKind::project: {
      auto record = zo_contracts::from_json<Project>(text);
      if (!record) return Refusal{std::string(kNotItsRecord), reader_failure(record.error())};
      if (auto foreign = foreign_path(scope, project_id, *record))
        return Refusal{std::string(kForeignProjectFile), *foreign};
      project_record = std::move(*record);
      return std::nullopt;
    }
    case RecordKind::plan_song:
      return read_as<zo_contracts::bgm::BgmAsset>(scope, project_id, text, kSongFiles);
    case RecordKind::plan_brief:
      return read_as<zo_contracts::creative::CreativeBrief>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_script:
      return read_as<zo_contracts::creative::CreativeScript>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_fill:
      return read_as<zo_contracts::creative::ScriptFill>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_review:
      return read_as<zo_contracts::creative::PlanReview>(scope, project_id, text, kReviewFiles);
    case RecordKind::plan_comments:
      return read_as<zo_contracts::repair::PlanComments>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_timeline:
      return read_as<zo_contracts::Timeline>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_partial:
      return read_as<zo_workflows::resume::Saved>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_legacy:
    case RecordKind::plan_effect_report:
    case RecordKind::song_meta:
      return read_as<Value>(scope, project_id, text, kAnyRecordFiles);
    case RecordKind::analysis:
      return read_as<zo_contracts::analysis::AnalysisDocument>(scope, project_id, text, kAnalysisFiles);
    case RecordKind::song_beats:
      return read_as<zo_contracts::bgm::BeatAnalysis>(scope, project_id, text, kNoFiles);
    case RecordKind::capture:
      return read_as<zo_media::CaptureCache>(scope, project_id, text, kNoFiles);
    case RecordKind::place_names:
      return read_as<zo_media::places::PlaceNames>(scope, project_id, text, kNoFiles);
    case RecordKind::data:
    case RecordKind::log:
      break;
  }
  return std::nullopt;
}

// The project record of `project_id` replaced by the received one (`checked`: as the gate read it),
// merged with the local record when that changed since the scan; under the project write lock. A
// merged result that names a file outside the project is refused whole (the local record stays):
// that path is returned.
Result<std::optional<std::string>> write_project_file(const zo_editor::project::Editor& store, const sync::Scope& scope,
                                                      std::string_view project_id, std::string_view path,
                                                      const std::optional<std::string>& base,
                                                      const std::string& received, std::optional<Project> checked) {
  std::optional<std::string> refused;
  ZO_TRY(zo_editor::project::update_project(store, project_id, [&](Project& local) -> Result<void> {
    // A record the gate did not check: the merge, or the received text when none was handed over.
    std::optional<Project> unchecked;
    if (base) {
      const auto local_text = ZO_TRY(zo_contracts::to_json_pretty(local));
      if (!same_json(*base, local_text)) {
        const auto text = ZO_TRY(sync::merge_text(path, base, local_text, received));
        unchecked = ZO_TRY(zo_contracts::from_json<Project>(text));
      }
    }
    if (!unchecked && !checked) unchecked = ZO_TRY(zo_contracts::from_json<Project>(received));
    if (unchecked) {
      refused = foreign_path(scope, project_id, *unchecked);
      if (refused) return {};
    }
    Project taken = unchecked ? std::move(*unchecked) : std::move(*checked);
    keep_machine_local(taken, local);
    local = std::move(taken);
    return {};
  }));
  return refused;
}

constexpr std::string_view kUnreadableLog = "本机的交互记录读不出，未按云端合并";

// Another "project.json" merged against the base when it changed here; an "interactions.jsonl" is
// always a union of both sides' lines, so a log begun here during the sync keeps its lines too. The
// local log is read as bytes, line by line: a line that is not UTF-8 spoils only itself and stays.
// A local log that cannot be read at all (past the read bound) is left as it is: why is returned.
Result<std::optional<std::string>> write_merged_file(const sync::Scope& scope, std::string_view path,
                                                     const std::optional<std::string>& base,
                                                     const std::string& received) {
  const auto written = [](Result<void> r) -> Result<std::optional<std::string>> {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<std::string>();
  };
  // From the read to the rename, so that no line or save made here in between is lost.
  const zo_basics::FileHold hold(scope.root() / path);
  if (is_log(path)) {
    auto local = scope.read_bytes(path);
    if (!local) return std::optional<std::string>(reader_failure(local.error()));
    between_read_and_write(path);
    return written(scope.write(path, sync::merge_lines(local->value_or(std::string()), received)));
  }
  if (!base) return written(scope.write(path, received));
  const std::string local = scope.read(path).value_or(std::string());
  between_read_and_write(path);
  if (local == *base) return written(scope.write(path, received));
  const auto merged = ZO_TRY(sync::merge_text(path, base, local, received));
  return written(scope.write(path, merged));
}

// Tells the developer what the sync kept (the service's texts quoted), and keeps it for the result.
void keep(SyncOutcome& outcome, std::string path, std::string reason, std::string details = {}) {
  zo_basics::diagnostic("[sync] kept {}: {}{}{}\n", zo_contracts::json::debug_quote(path), reason,
                        details.empty() ? "" : " ", details.empty() ? "" : zo_contracts::json::debug_quote(details));
  outcome.kept.push_back({std::move(path), std::move(reason), std::move(details)});
}

// Tells the developer which path of the service the sync refused, and keeps it for the result.
void refuse(SyncOutcome& outcome, std::string path, std::string reason) {
  zo_basics::diagnostic("[sync] refused {}: {}\n", zo_contracts::json::debug_quote(path), reason);
  outcome.refused.push_back({std::move(path), std::move(reason), {}});
}

constexpr std::string_view kControlPath = "云端给出的路径含控制字符，未采用";

// Whether a path names a component holding a control character (never a name of this project).
bool control_path(std::string_view path) { return zo_contracts::text::has_control(path); }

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

// What the scan offers, and the texts of the merged files as they were offered (the project
// record's as the store's one canonical text of its revision, shared with its other readers).
struct Offer {
  sync::Manifest manifest;
  std::map<std::string, std::shared_ptr<const std::string>> bases;
};

// Visual results that are search packages (or unreadable) are never offered.
Offer scan_offer(const zo_editor::project::Editor& store, const sync::Scope& scope, std::string_view project_id) {
  Offer offer{scope.scan(project_id), {}};
  std::erase_if(offer.manifest, [&](const auto& entry) {
    if (!scope.is_visual_result(entry.first)) return false;
    const auto text = scope.read(entry.first);
    return !text || sync::is_package_text(*text);
  });
  for (const auto& [path, digest] : offer.manifest) {
    if (!merged_file(path)) continue;
    if (scope.project_file(path) == project_id) {
      if (auto text = store.load_text(project_id)) offer.bases.emplace(path, std::move(*text));
    } else if (auto text = scope.read(path)) {
      offer.bases.emplace(path, std::make_shared<const std::string>(std::move(*text)));
    }
  }
  return offer;
}

// The bounds in force (ScopedSendBounds changes them for a test).
std::atomic<std::size_t> round_send_bound{SendBounds{}.round};
std::atomic<std::size_t> sync_send_bound{SendBounds{}.sync};

ToolError too_much_to_send(std::string_view what, std::size_t bytes, std::size_t bound) {
  return ToolError("cloud_error", "一次同步要发送给云端的文件过多")
      .with_details(fmt::format("{} bytes in {}; at most {} bytes", bytes, what, bound));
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
  const std::size_t round_bound = round_send_bound.load();
  const std::size_t sync_bound = sync_send_bound.load();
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

// A reply that would write more than a real project changes at once is refused before anything is
// written.
Result<void> check_write_bounds(const std::map<std::string, std::string>& writes) {
  std::size_t bytes = 0;
  for (const auto& [path, text] : writes) bytes += text.size();
  if (writes.size() <= kMaxWrittenFiles && bytes <= kMaxWrittenBytes) return {};
  return std::unexpected(ToolError("cloud_error", "云端一次同步返回的文件过多")
                             .with_details(fmt::format("{} files, {} bytes; at most {} files and {} bytes",
                                                       writes.size(), bytes, kMaxWrittenFiles, kMaxWrittenBytes)));
}

// The songs and assets a project record holds, and the analysis results it names: a song's files
// are taken only for its songs, an analysis result only for its assets or where it names one.
struct Holdings {
  std::set<std::string, std::less<>> songs, assets, results;

  void add(const Project& p) {
    for (const auto* song : {&p.bgm, &p.staged_bgm})
      if (*song) songs.insert((*song)->id);
    for (const auto& plan : p.plans)
      if (plan.brief.bgm) songs.insert(plan.brief.bgm->song_id);
    for (const auto& asset : p.assets) {
      assets.insert(asset.id);
      for (const auto& analysis : asset.analyses) results.insert(analysis.result_path);
    }
    if (p.person_groups) results.insert(p.person_groups->result_path);
  }

  // Why the file at `path` (in the project's scope) is not taken; none when it may be.
  std::optional<std::string_view> refusal(const sync::Scope& scope, std::string_view path) const {
    using sync::RecordKind;
    const auto kind = scope.kind(path);
    if (kind == RecordKind::song_beats || kind == RecordKind::song_meta) {
      const auto song = scope.owner(path);
      if (!song || !songs.contains(*song)) return kForeignSong;
    } else if (kind == RecordKind::analysis) {
      const auto asset = scope.owner(path);
      if (!results.contains(path) && (!asset || !assets.contains(*asset))) return kForeignAsset;
    }
    return std::nullopt;
  }

  static constexpr std::string_view kForeignSong = "云端的歌曲文件不属于本项目记录中的歌曲，未采用";
  static constexpr std::string_view kForeignAsset = "云端的分析结果不属于本项目记录中的素材，未采用";
};

// Whether `now`, the local text at `path`, is still what the sync offered: the offered digest, or
// absent when the sync did not offer it.
bool unchanged_since_offer(const std::optional<std::string>& now, std::string_view path,
                           const sync::Manifest& manifest) {
  const auto offered = manifest.find(std::string(path));
  if (offered == manifest.end()) return !now;
  return now && sync::digest(*now) == offered->second;
}

Result<void> apply_writes(const zo_editor::project::Editor& store, const sync::Scope& scope,
                          std::string_view project_id, const Project& offered_record,
                          const std::map<std::string, std::string>& writes,
                          const std::map<std::string, std::shared_ptr<const std::string>>& bases,
                          const sync::Manifest& manifest,
                          SyncOutcome& outcome, Counters& n) {
  ZO_TRY(check_write_bounds(writes));
  // What the service may add to the project's artifact folders: one budget for all of them.
  auto in_budget = [&](std::string_view path) {
    const auto kind = scope.kind(path);
    return scope.in_artifacts(project_id, path) && kind != sync::RecordKind::project &&
           kind != sync::RecordKind::log;
  };
  std::size_t artifact_files = 0;
  for (const auto& entry : manifest) artifact_files += in_budget(entry.first);
  // Their bytes, counted only when the reply writes into them.
  const bool writes_artifacts = std::ranges::any_of(writes, [&](const auto& entry) { return in_budget(entry.first); });
  std::uintmax_t artifact_bytes = 0;
  if (writes_artifacts)
    for (const auto& entry : manifest)
      if (in_budget(entry.first)) artifact_bytes += scope.size(entry.first).value_or(0);

  // The songs and assets of the record here and of the one the reply brings, read once by the gate.
  Holdings holdings;
  if (auto now = store.load_shared(project_id)) holdings.add(**now);
  else holdings.add(offered_record);
  std::optional<std::string> record_path;
  std::optional<Refusal> record_refusal;
  std::optional<Project> received_record;
  for (const auto& [path, text] : writes) {
    if (scope.project_file(path) != project_id || !scope.contains(project_id, path)) continue;
    record_path = path;
    record_refusal = gate(scope, project_id, path, text, received_record);
    if (received_record) holdings.add(*received_record);
    break;
  }

  for (const auto& [path, text] : writes) {
    // Every component plain (no control character), in this project's own folders; a visual
    // result too.
    if (!scope.contains(project_id, path))
      return std::unexpected(ToolError("cloud_error", "云端返回了不属于本项目的文件").with_details(path));
    if (const auto why = holdings.refusal(scope, path)) {
      refuse(outcome, path, std::string(*why));
      continue;
    }
    const bool budgeted = in_budget(path);
    const bool new_file = budgeted && !manifest.contains(path);
    if (new_file && artifact_files >= kMaxArtifactFiles) {
      refuse(outcome, path, fmt::format("项目的方案文件已达上限（{} 个），未采用", kMaxArtifactFiles));
      continue;
    }
    std::optional<Project> project_record;
    auto refusal = path == record_path ? std::exchange(record_refusal, std::nullopt)
                                       : gate(scope, project_id, path, text, project_record);
    if (path == record_path) project_record = std::exchange(received_record, std::nullopt);
    if (refusal) {
      keep(outcome, path, std::move(refusal->reason), std::move(refusal->details));
      continue;
    }
    // A write that grows the artifact folders past their bytes is kept; one that shrinks a file is
    // taken.
    std::uintmax_t replaced = 0;
    if (budgeted) {
      if (manifest.contains(path)) replaced = std::min(scope.size(path).value_or(0), artifact_bytes);
      if (text.size() > replaced && artifact_bytes - replaced + text.size() > kMaxArtifactBytes) {
        keep(outcome, path, fmt::format("项目的方案文件已达总大小上限（{} 字节），未采用", kMaxArtifactBytes),
             fmt::format("{} bytes held; {} more", artifact_bytes, text.size() - replaced));
        continue;
      }
    }
    // Only a file the gate lets through takes a place in the artifact folders.
    if (new_file) ++artifact_files;
    const auto base_it = bases.find(path);
    const auto base = base_it == bases.end() ? std::nullopt : std::optional<std::string>(*base_it->second);
    if (auto owner = scope.project_file(path)) {
      if (auto refused =
              ZO_TRY(write_project_file(store, scope, *owner, path, base, text, std::move(project_record)))) {
        keep(outcome, path, std::string(kForeignProjectFile), std::move(*refused));
        continue;
      }
    } else if (merged_file(path)) {
      if (auto unreadable = ZO_TRY(write_merged_file(scope, path, base, text))) {
        keep(outcome, path, std::string(kUnreadableLog), std::move(*unreadable));
        continue;
      }
    } else {
      // Held from the look to the rename: a file saved here while the sync waited (a timeline, a
      // plan, comments) is newer than the service's, and one saved meanwhile is not lost.
      const zo_basics::FileHold hold(scope.root() / path);
      if (!unchanged_since_offer(scope.read(path), path, manifest)) {
        keep(outcome, path, "文件在本机改过，未按云端写入");
        continue;
      }
      between_read_and_write(path);
      ZO_TRY(scope.write(path, text));
    }
    if (budgeted) artifact_bytes = artifact_bytes - replaced + text.size();
    ++n.wrote_files;
    n.wrote_bytes += text.size();
  }
  return {};
}

// The service never deletes the project record or the log (the user deletes a project here), nor
// a file that is no longer the text it was offered.
Result<void> apply_deletes(const sync::Scope& scope, std::string_view project_id,
                           const std::vector<std::string>& deletes, const sync::Manifest& manifest,
                           SyncOutcome& outcome, Counters& n) {
  for (const auto& path : deletes) {
    if (control_path(path)) {
      refuse(outcome, path, std::string(kControlPath));
      continue;
    }
    if (!scope.contains(project_id, path) || scope.is_visual_result(path)) continue;
    if (scope.project_file(path) || is_log(path)) {
      keep(outcome, path, "项目记录和交互记录不由云端删除");
      continue;
    }
    const zo_basics::FileHold hold(scope.root() / path);
    const auto now = scope.read(path);
    if (!now) continue;  // gone already, or nothing the sync reads
    if (!unchanged_since_offer(now, path, manifest)) {
      keep(outcome, path, "文件在本机改过，未按云端删除");
      continue;
    }
    between_read_and_write(path);
    ZO_TRY(scope.remove(path));
    scope.prune(path);
    ++n.deleted;
  }
  return {};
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

SendBounds send_bounds() { return {round_send_bound.load(), sync_send_bound.load()}; }

ScopedSendBounds::ScopedSendBounds(SendBounds bounds) : previous_(send_bounds()) {
  round_send_bound.store(bounds.round);
  sync_send_bound.store(bounds.sync);
}

ScopedSendBounds::~ScopedSendBounds() {
  round_send_bound.store(previous_.round);
  sync_send_bound.store(previous_.sync);
}

ScopedRewriteHook::ScopedRewriteHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(rewrite_hook_mutex);
  previous_ = std::exchange(rewrite_hook, std::move(hook));
}

ScopedRewriteHook::~ScopedRewriteHook() {
  std::lock_guard lock(rewrite_hook_mutex);
  rewrite_hook = std::move(previous_);
}

namespace {

// One sync with its "[perf] sync" line.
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

// The syncs of each project (data root, id): the one that runs and the one that waits to start.
// The next one is run by whichever of its callers is still waiting when the running one lands; one
// that none waits for any more is dropped.
struct Flight {
  std::string client;  // the service and sign-in it syncs with
  std::size_t waiters = 0;  // callers waiting for it to start or to end
  bool started = false;
  bool done = false;
  std::optional<Result<SyncOutcome>> result;
};
struct Slot {
  std::shared_ptr<Flight> running, next;
  std::size_t waiting = 0;  // callers waiting, whatever for
};
struct Flights {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Slot> slots;
};
Flights& flights() {
  static Flights f;
  return f;
}

// The bounds in force (ScopedWaitBounds changes them for a test).
std::atomic<std::int64_t> sync_wait_ms{WaitBounds{}.time.count()};
std::atomic<std::size_t> sync_waiters{WaitBounds{}.waiters};

// How often a waiter looks whether its client has gone.
constexpr std::chrono::milliseconds kGoneEvery{100};

ToolError sync_busy(std::string details) {
  return ToolError("cloud_unavailable", "这个项目的云端同步正忙，请稍后再试").with_details(std::move(details));
}

// With the flights' mutex held: a flight that none of its callers waits for any more ends unrun, so
// that a caller waiting for it to make way looks again.
void drop(Flight& flight) {
  flight.done = true;
  flight.result = std::unexpected(ToolError("cancelled", "已停止"));
}

// With the flights' mutex held: leaves the slot when nothing runs, waits or is due in it.
void leave_if_empty(Flights& f, const std::pair<std::string, std::string>& key) {
  auto at = f.slots.find(key);
  if (at != f.slots.end() && !at->second.running && !at->second.next && at->second.waiting == 0) f.slots.erase(at);
}

}  // namespace

WaitBounds wait_bounds() {
  return {std::chrono::milliseconds(sync_wait_ms.load()), sync_waiters.load()};
}

ScopedWaitBounds::ScopedWaitBounds(WaitBounds bounds) : previous_(wait_bounds()) {
  sync_wait_ms.store(bounds.time.count());
  sync_waiters.store(bounds.waiters);
}

ScopedWaitBounds::~ScopedWaitBounds() {
  sync_wait_ms.store(previous_.time.count());
  sync_waiters.store(previous_.waiters);
}

Result<SyncOutcome> CloudClient::sync(const zo_editor::project::Editor& store, std::string_view project_id) const {
  // One sync of a project at a time. A caller that finds one running waits for it, then shares the
  // next one: that starts after the running one ends, so it sees every change made here before any
  // of the callers it serves asked. A wait ends with its sync, when the caller's client has gone,
  // or past its bound in time; past the bound in callers none begins.
  auto& f = flights();
  const auto key = std::make_pair(store.root().string(), std::string(project_id));
  const std::string who = base_ + '\n' + token_;
  const WaitBounds bounds = wait_bounds();
  std::unique_lock lock(f.mutex);
  // Waits until `ready` holds (true), the caller's client has gone or the bound has passed (false);
  // `ready` is asked with the mutex held, and may move the deadline when the flight awaited starts.
  auto wait = [&](auto ready, Clock::time_point& deadline) -> Result<void> {
    for (;;) {
      if (ready()) return {};
      if (zo_basics::caller_gone()) return std::unexpected(ToolError("cancelled", "已停止"));
      const auto now = Clock::now();
      if (now >= deadline)
        return std::unexpected(sync_busy(
            fmt::format("waited {} ms for the sync in progress", std::chrono::duration_cast<std::chrono::milliseconds>(bounds.time).count())));
      f.changed.wait_for(lock, std::min<Clock::duration>(kGoneEvery, deadline - now));
    }
  };
  std::shared_ptr<Flight> mine;
  for (;;) {
    Slot& slot = f.slots[key];
    if (!slot.running) {
      mine = slot.running = std::make_shared<Flight>(Flight{who, 0, true, false, std::nullopt});
      break;
    }
    if (slot.waiting >= bounds.waiters)
      return std::unexpected(sync_busy(fmt::format("{} callers already wait for the sync in progress", slot.waiting)));
    ++slot.waiting;
    auto deadline = Clock::now() + bounds.time;
    if (!slot.next) slot.next = std::make_shared<Flight>(Flight{who, 0, false, false, std::nullopt});
    if (slot.next->client == who) {
      const auto shared = slot.next;
      ++shared->waiters;
      zo_basics::diagnostic("[sync] task={} waits for the sync in progress\n", project_id);
      bool runs = false;  // the shared flight has started: the bound is the time of that sync
      auto waited = wait(
          [&] {
            if (shared->done) return true;
            Slot& now = f.slots[key];
            if (now.running == shared && !shared->started) return true;  // this caller starts it
            if (shared->started && !runs) {
              runs = true;
              deadline = Clock::now() + bounds.time;
            }
            return false;
          },
          deadline);
      --shared->waiters;
      --f.slots[key].waiting;
      if (waited && !shared->done) {
        shared->started = true;
        mine = shared;
        break;
      }
      // The last caller of a flight that has not started takes it away.
      Slot& now = f.slots[key];
      if (!waited && shared->waiters == 0 && now.next == shared) {
        drop(*shared);
        now.next.reset();
        f.changed.notify_all();
      }
      leave_if_empty(f, key);
      if (!waited) return std::unexpected(std::move(waited.error()));
      return *shared->result;
    }
    // The next sync is another sign-in's: let it run, then look again.
    const auto other = slot.next;
    bool runs = false;
    auto waited = wait(
        [&] {
          if (other->started && !runs) {
            runs = true;
            deadline = Clock::now() + bounds.time;
          }
          return other->done;
        },
        deadline);
    --f.slots[key].waiting;
    leave_if_empty(f, key);
    if (!waited) return std::unexpected(std::move(waited.error()));
  }
  lock.unlock();

  // The flight lands however the sync ends (a throw included), and the next one may start.
  struct Landing {
    Flights& f;
    const std::pair<std::string, std::string>& key;
    Flight& mine;
    ~Landing() {
      std::lock_guard relock(f.mutex);
      if (!mine.result)
        mine.result = std::unexpected(ToolError("internal_error", "内部错误").with_details("the sync ended abnormally"));
      mine.done = true;
      Slot& slot = f.slots[key];
      slot.running.reset();
      // The next one runs if a caller still waits for it; left by all, it is dropped.
      if (slot.next && slot.next->waiters > 0) slot.running = std::move(slot.next);
      if (slot.next) drop(*slot.next);
      slot.next.reset();
      leave_if_empty(f, key);
      f.changed.notify_all();
    }
  };
  Result<SyncOutcome> result = std::unexpected(ToolError("internal_error", "内部错误"));
  {
    Landing landing{f, key, *mine};
    result = timed_sync(*this, store, project_id);
    std::lock_guard relock(f.mutex);
    mine->result = result;
  }
  return result;
}

}  // namespace zo_workflows::cloud::client
