// The service's writes and deletes applied: the project record and the interaction log merged where
// both sides changed them (the merge of their texts: merge.cpp), the songs and assets the record
// holds, the artifact folders' budget, and what the sync kept or refused.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sync.hpp"
#include "sync_bounds.hpp"
#include "test_seams.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/diagnostic.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_workflows/cloud/merge.hpp"

namespace zo_workflows::cloud::client {

namespace file_sync {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool is_log(std::string_view path) { return ends_with(path, "/interactions.jsonl"); }

bool merged_file(std::string_view path) { return ends_with(path, "/project.json") || is_log(path); }

namespace {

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

// The received log without the lines holding a text longer than a save here writes of one, each
// named with its line (from 1) and field; none when every line is taken.
std::optional<std::string> log_within_saves(SyncOutcome& outcome, const std::string& path, std::string_view received) {
  std::optional<std::string> taken;
  std::size_t number = 0;
  for (std::string_view rest = received; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    ++number;
    const auto past = text_past_save(line, zo_contracts::json::shape_of(line));
    if (!past) {
      if (taken) *taken += line;
      continue;
    }
    if (!taken) taken = std::string(received.substr(0, static_cast<std::size_t>(line.data() - received.data())));
    keep(outcome, path, std::string(kOverBounds), fmt::format("line {}: {}", number, *past));
  }
  return taken;
}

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

}  // namespace

// Tells the developer what the sync kept (the service's texts quoted, each within the bound of a
// service's details), and keeps it for the result.
void keep(SyncOutcome& outcome, std::string path, std::string reason, std::string details) {
  path = service_text(path, kServiceDetailsBytes);
  details = service_text(details, kServiceDetailsBytes);
  zo_basics::diagnostic("[sync] kept {}: {}{}{}\n", zo_contracts::json::debug_quote(path), reason,
                        details.empty() ? "" : " ", details.empty() ? "" : zo_contracts::json::debug_quote(details));
  outcome.kept.push_back({std::move(path), std::move(reason), std::move(details)});
}

// Tells the developer which path of the service the sync refused, and keeps it for the result.
void refuse(SyncOutcome& outcome, std::string path, std::string reason) {
  path = service_text(path, kServiceDetailsBytes);
  zo_basics::diagnostic("[sync] refused {}: {}\n", zo_contracts::json::debug_quote(path), reason);
  outcome.refused.push_back({std::move(path), std::move(reason), {}});
}

// Whether a path names a component holding a control character (never a name of this project).
bool control_path(std::string_view path) { return zo_contracts::text::has_control(path); }

namespace {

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

// What the writes of one reply go by and what they leave: where they go, the bases and the offer
// they are judged against, the holdings and the budget that gate them, the project record the reply
// brings (judged before the others, taken by the write of its path), and the outcome and counts.
struct ReplyWrite {
  const zo_editor::project::Editor& store;
  const sync::Scope& scope;
  std::string_view project_id;
  const std::map<std::string, std::shared_ptr<const std::string>>& bases;
  const sync::Manifest& manifest;
  Holdings holdings{};
  ArtifactBudget budget;
  std::optional<std::string> record_path{};
  std::optional<Refusal> record_refusal{};
  std::optional<Project> received_record{};
  SyncOutcome& outcome;
  Counters& n;
};

// The writes one by one: the gate, the budget, the merge or the plain write.
Result<void> write_each(ReplyWrite& w, const std::map<std::string, std::string>& writes) {
  for (const auto& [path, text] : writes) {
    // Every component plain (no control character), in this project's own folders; a visual
    // result too.
    if (!w.scope.contains(w.project_id, path))
      return std::unexpected(
          ToolError("cloud_error", "云端返回了不属于本项目的文件").with_details(service_text(path, kServiceDetailsBytes)));
    if (const auto why = w.holdings.refusal(w.scope, path)) {
      refuse(w.outcome, path, std::string(*why));
      continue;
    }
    const bool budgeted = w.budget.counts(path);
    std::optional<ArtifactBudget::Verdict> over = budgeted ? w.budget.check(path, text.size()) : std::nullopt;
    if (over && over->refused) {
      refuse(w.outcome, path, std::move(over->reason));
      continue;
    }
    std::optional<Project> project_record;
    auto refusal = path == w.record_path ? std::exchange(w.record_refusal, std::nullopt)
                                         : gate(w.scope, w.project_id, path, text, project_record);
    if (path == w.record_path) project_record = std::exchange(w.received_record, std::nullopt);
    if (refusal) {
      keep(w.outcome, path, std::move(refusal->reason), std::move(refusal->details));
      continue;
    }
    if (over) {
      keep(w.outcome, path, std::move(over->reason), std::move(over->details));
      continue;
    }
    // Only a file the gate lets through takes a place in the budget.
    if (budgeted) w.budget.take(path, text.size());
    const auto base_it = w.bases.find(path);
    const auto base = base_it == w.bases.end() ? std::nullopt : std::optional<std::string>(*base_it->second);
    if (auto owner = w.scope.project_file(path)) {
      if (auto refused =
              ZO_TRY(write_project_file(w.store, w.scope, *owner, path, base, text, std::move(project_record)))) {
        keep(w.outcome, path, std::string(kForeignProjectFile), std::move(*refused));
        continue;
      }
    } else if (merged_file(path)) {
      const auto held = is_log(path) ? log_within_saves(w.outcome, path, text) : std::nullopt;
      if (auto unreadable = ZO_TRY(write_merged_file(w.scope, path, base, held ? *held : text))) {
        keep(w.outcome, path, std::string(kUnreadableLog), std::move(*unreadable));
        continue;
      }
    } else {
      // Held from the look to the rename: a file saved here while the sync waited (a timeline, a
      // plan, comments) is newer than the service's, and one saved meanwhile is not lost.
      const zo_basics::FileHold hold(w.scope.root() / path);
      if (!unchanged_since_offer(w.scope.read(path), path, w.manifest)) {
        keep(w.outcome, path, "文件在本机改过，未按云端写入");
        continue;
      }
      between_read_and_write(path);
      ZO_TRY(w.scope.write(path, text));
    }
    ++w.n.wrote_files;
    w.n.wrote_bytes += text.size();
  }
  return {};
}

}  // namespace

Result<void> apply_writes(const zo_editor::project::Editor& store, const sync::Scope& scope,
                          std::string_view project_id, const Project& offered_record,
                          const std::map<std::string, std::string>& writes,
                          const std::map<std::string, std::shared_ptr<const std::string>>& bases,
                          const sync::Manifest& manifest,
                          SyncOutcome& outcome, Counters& n) {
  ZO_TRY(check_write_bounds(writes));
  // What the service's replies may bring into the project's artifact folders, all syncs together.
  ReplyWrite w{.store = store,
               .scope = scope,
               .project_id = project_id,
               .bases = bases,
               .manifest = manifest,
               .budget = ZO_TRY(ArtifactBudget::load(scope, project_id, manifest)),
               .outcome = outcome,
               .n = n};

  // The songs and assets of the record here and of the one the reply brings, read once by the gate;
  // gathered only when the reply writes a song's or an analysis's file.
  const bool owned_writes = std::ranges::any_of(writes, [&](const auto& entry) {
    const auto kind = scope.kind(entry.first);
    return kind == sync::RecordKind::song_beats || kind == sync::RecordKind::song_meta ||
           kind == sync::RecordKind::analysis;
  });
  if (owned_writes) {
    if (auto now = store.load_shared(project_id)) w.holdings.add(**now);
    else w.holdings.add(offered_record);
  }
  for (const auto& [path, text] : writes) {
    if (scope.project_file(path) != project_id || !scope.contains(project_id, path)) continue;
    w.record_path = path;
    w.record_refusal = gate(scope, project_id, path, text, w.received_record);
    if (w.received_record && owned_writes) w.holdings.add(*w.received_record);
    break;
  }

  // Every write the budget lets through is counted, those before a failure too.
  auto written = write_each(w, writes);
  auto saved = w.budget.save();
  if (!written) return written;
  return saved;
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

}  // namespace file_sync

ScopedRewriteHook::ScopedRewriteHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(file_sync::rewrite_hook_mutex);
  previous_ = std::exchange(file_sync::rewrite_hook, std::move(hook));
}

ScopedRewriteHook::~ScopedRewriteHook() {
  std::lock_guard lock(file_sync::rewrite_hook_mutex);
  file_sync::rewrite_hook = std::move(previous_);
}

}  // namespace zo_workflows::cloud::client
