#pragma once
// Media information that an earlier rule of the probe stored, probed again once: an asset keeps its
// id, its thumbnail, samples, proxy and analyses and every clip that names it; only its `info` is
// replaced by what the probe measures now.

#include <map>
#include <memory>
#include <mutex>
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

// Shared by every user of one store (the server holds one); safe to call from any thread.
class MediaRefresh {
 public:
  // Probes again, through `backend`'s probe, every asset of the project whose `info` carries a
  // `probe_rule` below zo_media::kProbeRule (none: an earlier build's record), and stores what it
  // measures through the project's update, each asset found again by its id and only while it is as
  // it was read (one removed or changed meanwhile is left as it is now). A source that is missing or
  // is no longer the file the asset recorded keeps the information as it is and is looked at again
  // on the next call. A probe or a write that fails keeps it too and is named on stderr; a failed
  // write is tried again on the next call, a failed probe in a new process (its error is given
  // again until then). Callers of one project take turns, so a second finds the work done. A
  // project without such an asset costs one shared read of its record; one that cannot be read is
  // left to the caller's own reading and gives an empty outcome.
  MediaRefreshOutcome refresh(const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend,
                              std::string_view project_id);

 private:
  std::shared_ptr<std::mutex> turn_of(std::string_view project_id);

  std::mutex mutex_;
  // One turn per project that had something to probe again (bounded by the store's projects).
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> turns_;
  // The errors of the probes that failed, by asset, path, size and modification time.
  std::map<std::string, zo_contracts::ToolError, std::less<>> failed_;
};

}  // namespace zo_workflows
