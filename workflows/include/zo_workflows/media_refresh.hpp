#pragma once
// Media information that an earlier rule of the probe stored, probed again once: an asset keeps its
// id, its thumbnail, samples, proxy and analyses and every clip that names it; only its `info` is
// replaced by what the probe measures now. Each asset is written as soon as it is measured, so what
// a pass did stays done when it is stopped or the process ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"

namespace zo_workflows {

// What one look at a project did: the assets whose information was probed again and stored, and
// those left as they were, each with why.
struct MediaRefreshOutcome {
  std::vector<std::string> refreshed;
  std::vector<std::pair<std::string, zo_contracts::ToolError>> kept;
};

// Whether the asset's information was measured by an earlier rule of the probe (its `probe_rule`
// below zo_media::kProbeRule), and so is probed again.
bool probed_by_earlier_rule(const zo_contracts::MediaAsset& asset);

// media_refreshing "素材信息正在重新读取，请稍后再试": an asset whose information another caller is
// probing again was not done within the caller's bound.
zo_contracts::ToolError media_refreshing();

// Shared by every user of one store (the server holds one); safe to call from any thread. An asset
// is probed by one caller at a time (it holds the asset's claim); the others pass it over (a pass)
// or wait for it (await).
class MediaRefresh {
 public:
  // Probes again, through `backend`'s probe, every asset of the project whose `info` carries a
  // `probe_rule` below zo_media::kProbeRule (none: an earlier build's record), one at a time, and
  // stores each one's new information through the project's update as soon as it is measured, the
  // asset found again by its id and only while it is as it was read (one removed or changed
  // meanwhile is left as it is now). An asset another caller is probing is passed over. With
  // `stop` set the pass ends before its next asset (a backend stopped by the same flag ends its
  // probe with cancelled); what it stored stays. A source that is missing or is no longer the
  // file the asset recorded keeps the information as it is and is looked at again on the next
  // call. A probe or a write that fails keeps it too and is named on stderr; a failed write is
  // tried again on the next call, a probe that failed on the file in a new process (its error is
  // given again until then), one that failed for want of the tool, of resources or by a stop on
  // the next call. A project without such an asset costs one shared read of its record; one that
  // cannot be read is left to the caller's own reading and gives an empty outcome.
  MediaRefreshOutcome refresh(const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend,
                              std::string_view project_id, const std::atomic<bool>* stop = nullptr);

  // Whether a pass would have something to look at: an asset of an earlier rule whose probe did
  // not fail on its file. One shared read of the record; false when it cannot be read, and for
  // kLookAgainAfter after a pass over the same record that refreshed nothing (its assets' sources
  // missing, say), so that every request does not look at them all again.
  bool pending(const zo_editor::project::Editor& store, std::string_view project_id);
  static constexpr std::chrono::seconds kLookAgainAfter{10};

  // Brings the named assets of the project (all of them without `asset_ids`; ids the project does
  // not hold are ignored) to the current rule before their information is read: each one of an
  // earlier rule in the record as it is now that nobody probes is probed here as `refresh` does,
  // one that another caller is probing is waited for until `deadline`. Each asset is looked at
  // once: one kept as it was (missing source, failed probe) is read as stored. media_refreshing when the deadline passes
  // before they are done, cancelled when `stop` is set; the record's own reading error is left to
  // the caller (ok).
  zo_contracts::Result<void> await(const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend,
                                   std::string_view project_id, const std::optional<std::vector<std::string>>& asset_ids,
                                   std::chrono::steady_clock::time_point deadline,
                                   const std::atomic<bool>* stop = nullptr);

  // The one background pass of a project: begin_pass is true when none runs, and then marks one
  // running until end_pass.
  bool begin_pass(std::string_view project_id);
  void end_pass(std::string_view project_id);

 private:
  enum class Looked { refreshed, kept, busy };
  // Probes and stores one asset of the record `read` as `refresh` does, under its claim; busy when
  // another holds it.
  Looked look_at(const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend,
                 std::string_view project_id, const std::shared_ptr<const zo_contracts::Project>& read,
                 const zo_contracts::MediaAsset& asset, MediaRefreshOutcome& out);
  bool remembered_failure(const zo_contracts::MediaAsset& asset, MediaRefreshOutcome* out);

  std::mutex mutex_;
  std::condition_variable released_;
  // The assets being probed, as "{project}\n{asset}" (bounded by the callers at work).
  std::set<std::string, std::less<>> claims_;
  // The projects whose background pass runs.
  std::set<std::string, std::less<>> passes_;
  // The errors of the probes that failed on the file, by asset, path, size and modification time.
  std::map<std::string, zo_contracts::ToolError, std::less<>> failed_;
  // By project (bounded by the store's projects): the record the last pass refreshed nothing of,
  // and when it ended.
  struct Idle {
    std::weak_ptr<const zo_contracts::Project> record;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Idle, std::less<>> idle_;
};

}  // namespace zo_workflows
