#pragma once
// The application state: the one value every handler gets a copy of. A copy duplicates the paths
// it holds and shares everything else (keep-awake counter, stop flags and the other shared members),
// so all copies see the same process-wide state.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"
#include "zo_provider/provider_process.hpp"
#include "zo_studio/keep_awake.hpp"
#include "zo_studio/run_ends.hpp"
#include "zo_studio/search.hpp"
#include "zo_studio/stop_flags.hpp"
#include "zo_workflows/bgm/song_tools.hpp"
#include "zo_workflows/media_refresh.hpp"

namespace zo_studio {

// The slot of the studio's own model-provider process: empty until first used, refilled whenever
// the held process is found closed, never emptied.
struct ProviderSlot {
  std::mutex mutex;
  std::shared_ptr<zo_provider::ProviderProcess> process;
  // The closed process the held one last replaced: its requests' events (each ended by the error
  // of the worker's end) stay there to poll until it is replaced in turn.
  std::shared_ptr<zo_provider::ProviderProcess> retired;

  // The requests that handlers wait for (routes_model.cpp), by worker and request text: callers of
  // an identical status request share one request in flight.
  struct Flight;
  std::mutex flights_mutex;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights;
  bool sweeping = false;  // a thread answers the callers of flights that have gone
};

// How long a route waits on what it reads before it answers (the assets it needs probed again, a
// look at a source's file): far below a client's patience, far above one probe.
inline constexpr std::chrono::seconds kRouteWait{8};

struct AppState {
  // The canonical data root (links and relative parts resolved).
  std::filesystem::path root;
  // The data root exactly as the command line gave it (the music tools take this form).
  std::filesystem::path root_arg;

  // The project store: its paths are copied with the state, its write lock is shared.
  zo_editor::project::Editor editor;

  // The media view of the root: its inbox and artifact folders, checked at start-up.
  zo_media::files::MediaFiles files;

  // Where node, ffmpeg and the music tool scripts are (resources fixed at start-up, else root_arg).
  zo_workflows::bgm::SongTools songs;

  // Shared by every copy: the per-project search cache and the one set of search models.
  std::shared_ptr<search::SearchCache> searches = std::make_shared<search::SearchCache>();
  std::shared_ptr<search::SearchModelsSlot> search_models = std::make_shared<search::SearchModelsSlot>();

  // The shared media backend (an FfmpegBackend).
  std::shared_ptr<zo_contracts::MediaBackend> media;
  // Shared by every copy: media information of an earlier probe rule, probed again once.
  std::shared_ptr<zo_workflows::MediaRefresh> media_refresh = std::make_shared<zo_workflows::MediaRefresh>();
  // Shared by every copy: the model-provider process of the model routes (AppState::provider).
  std::shared_ptr<ProviderSlot> provider_slot = std::make_shared<ProviderSlot>();
  KeepAwake awake;
  std::shared_ptr<StopMap> stops = std::make_shared<StopMap>();
  // Shared by every copy: the failed ends of runs that their record could not take yet.
  std::shared_ptr<RunEnds> ends = std::make_shared<RunEnds>();
  // The routes' wait (kRouteWait; a test may shorten it).
  std::chrono::milliseconds route_wait = kRouteWait;

  // Builds the state of a data root; the first failure is returned and nothing of it remains.
  // A root that cannot be canonicalised is io_error with the system's text; config/paths.json
  // unreadable is io_error, malformed invalid_json, a folder outside the root invalid_path.
  static zo_contracts::Result<AppState> make(const std::filesystem::path& root);
  // The same with a given power layer for the keep-awake counter (tests).
  static zo_contracts::Result<AppState> make(const std::filesystem::path& root, KeepAwake awake);

  // The running model-provider process of the slot: started on the canonical root at first use and
  // started anew when the held one is closed. The slot's lock is held across a start, so
  // concurrent callers start one process; a failed start leaves the slot as it was and is returned.
  // A caller keeps the process it got even after the slot was refilled.
  zo_contracts::Result<std::shared_ptr<zo_provider::ProviderProcess>> provider() const;
  // The processes a request id may belong to, the held one first (also when closed), then the one
  // it replaced; none before first use. Starts nothing.
  std::vector<std::shared_ptr<zo_provider::ProviderProcess>> providers_held() const;

  // The resources folder fixed at start-up, else the canonical root.
  std::filesystem::path resources() const;
  // The web interface: tools/studio/web/dist under the resources.
  std::filesystem::path web_root() const;
};

}  // namespace zo_studio
