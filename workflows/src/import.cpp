#include "zo_workflows/import.hpp"
#include "zo_media/capture_probe.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zo_basics/data_path.hpp"
#include "zo_basics/resource_wait.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_media/import_scan.hpp"
#include "zo_media/probe.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_workflows {

namespace fs = std::filesystem;
using zo_contracts::ImportResult;
using zo_contracts::MediaAsset;
using zo_contracts::Result;
using zo_contracts::json::Value;

namespace {

// Files in a row whose waits for descriptors (about 10 seconds each) all went in vain before the
// shortage is taken as lasting.
constexpr std::size_t kShortageLasts = 3;

struct Imported {
  std::string asset_id;
  zo_media::CaptureEntry capture;
  bool live_photo = false;  // the asset is a Live Photo's video, paired with its still
};

using Reading = std::pair<MediaAsset, zo_media::CaptureEntry>;

// What every file of one import is read with and added to.
struct Target {
  const zo_editor::project::Editor& store;
  const zo_contracts::MediaBackend& backend;
  const zo_media::files::MediaFiles& files;
  std::string_view project_id;
  const std::atomic<bool>* stop;
  // The import's look at all its files before the first is read.
  const zo_media::FolderWatch* folder = nullptr;
};

// One read of the file as it is now: its asset from the capture probe, with the thumbnail written
// (its path noted in `thumbnails` first). `cut_short` says whether the file's bytes ended before the
// length its header states. With `pair_only`, an asset that is no Live Photo gets no thumbnail.
Result<Reading> read_once(const Target& to, const fs::path& file, bool pair_only, bool& cut_short,
                          std::vector<fs::path>& thumbnails) {
  cut_short = false;
  auto [asset, reading] = ZO_TRY(zo_media::register_with_capture(file.native(), to.backend, &cut_short, to.stop));
  zo_media::CaptureEntry capture = zo_media::capture_entry_from_probe(asset, reading);
  if (pair_only && !asset.live_photo) return Reading{std::move(asset), std::move(capture)};
  fs::path folder = ZO_TRY(to.files.artifact_dir(to.project_id, "thumbnails"));
  fs::path thumbnail = folder / (asset.id + ".jpg");
  thumbnails.push_back(thumbnail);
  // The path as expanded, not the canonical one: a linked file keeps the name it was found under.
  ZO_TRY(to.backend.thumbnail(file, thumbnail));
  asset.thumbnail_path = ZO_TRY(to.files.artifact_reference(thumbnail));
  return Reading{std::move(asset), std::move(capture)};
}

// The file read until it has settled (zo_media::read_unchanged). The thumbnails of reads so
// overtaken are removed, and the last one too when the file is still being written.
Result<Reading> read_settled(const Target& to, const fs::path& file, bool pair_only) {
  std::vector<fs::path> thumbnails_made;
  // Whether the last read found the file's bytes ending before the length its header states.
  bool cut_short = false;
  auto read = [&] { return read_once(to, file, pair_only, cut_short, thumbnails_made); };
  auto read_whole = zo_media::read_unchanged(
      file, to.stop, read,
      [&](const auto& got) {
        // A failed read still looks at the file's own sign of its end (a copy that set its size first).
        if (got && cut_short) return zo_media::EndSign::lacks;
        return zo_media::end_sign(file, true).value_or(zo_media::EndSign::none);
      },
      to.folder);
  // A file still being written leaves no thumbnail of what it was.
  const bool stale = !read_whole && read_whole.error().code == "source_writing";
  for (std::size_t i = 0; i + (stale ? 0 : 1) < thumbnails_made.size(); ++i) {
    std::error_code ec;
    fs::remove(thumbnails_made[i], ec);
  }
  return read_whole;
}

// The source path of a Live Photo's still as a still imported alone records it (canonical where it
// can be had); absent for any other asset.
std::optional<std::string> still_source_of(const MediaAsset& asset) {
  if (!asset.live_photo) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(asset.live_photo->still_path), ec);
  return ec ? asset.live_photo->still_path : zo_basics::lossy_utf8(canonical.native());
}

// The asset appended to the project. A Live Photo whose still came in alone before (its video was
// still being copied then) becomes the pair in the still's place, not a second copy of the photo; a
// still the timeline shows stays, and the pair is refused saying so.
Result<void> add_asset(zo_contracts::Project& project, MediaAsset&& asset,
                       const std::optional<std::string>& still_source) {
  auto alone = std::find_if(project.assets.begin(), project.assets.end(), [&](const MediaAsset& a) {
    return still_source && a.info.kind == zo_contracts::MediaKind::image && !a.live_photo &&
           a.source_path == *still_source;
  });
  if (alone == project.assets.end()) {
    project.assets.push_back(std::move(asset));
    return {};
  }
  const auto& clips = project.timeline.clips;
  if (std::any_of(clips.begin(), clips.end(), [&](const zo_contracts::Clip& c) { return c.asset_id == alone->id; }))
    return std::unexpected(
        zo_contracts::ToolError("already_imported", "这张实况照片的照片已在项目中并用在时间线上，未再导入一份")
            .with_details(fmt::format("{}: its still {} is asset {}, which the timeline shows; take it off the "
                                      "timeline and import again to have the Live Photo in its place",
                                      asset.source_path, *still_source, alone->id)));
  // The still leaves as a removed asset does.
  const std::string still_id = std::move(alone->id);
  *alone = std::move(asset);
  ZO_TRY(zo_editor::project::drop_asset_uses(project, still_id));
  return {};
}

// One file from registration to the locked append. The project is untouched when any step fails;
// a thumbnail already written stays. A file that moved while it was read (still being copied) is
// read again once it has settled, or fails as still being written; the thumbnail of a read so
// overtaken, or of a file still being written, is removed. One that holds less than its header
// states, or whose format states no end, is taken once it has stood still a while, counted from the
// import's first look at all its files (see zo_media::WriteWaits). With `pair_only` (a video met
// only through its still), a video that came in as no Live Photo is not added: nothing then.
Result<std::optional<Imported>> import_file(const Target& to, const fs::path& file, bool pair_only) {
  auto [asset, capture] = ZO_TRY(read_settled(to, file, pair_only));
  if (pair_only && !asset.live_photo) return std::nullopt;
  std::string id = asset.id;
  const std::optional<std::string> still_source = still_source_of(asset);
  ZO_TRY(update_project(to.store, to.project_id, [&](zo_contracts::Project& project) {
    return add_asset(project, std::move(asset), still_source);
  }));
  return Imported{std::move(id), std::move(capture), still_source.has_value()};
}

// The data root as the scan knows it, so that the studio's own thumbnails, samples and exports are
// never taken for footage, also when it lies inside an imported folder; empty when it cannot be had.
fs::path own_data_root(const zo_editor::project::Editor& store) {
  std::error_code ec;
  fs::path root = fs::canonical(store.root(), ec);
  if (ec) root.clear();
  return root;
}

// A folder's files that are no stills or videos by their extension, and the trash and caches a
// system made, are not imported: each folder says how many it passed over, in the result and in
// the events, so an import that took nothing says why.
Result<void> report_passed_over(const zo_observability::RunLog& log, const std::vector<zo_media::PassedOver>& folders,
                                ImportResult& result) {
  for (const zo_media::PassedOver& folder : folders) {
    std::string shown = zo_basics::lossy_utf8(folder.folder.native());
    const auto count = static_cast<std::uint64_t>(folder.files);
    Value details = zo_contracts::json::object_of({{"source", Value(shown)}, {"passed_over", Value(count)}});
    std::vector<std::string> look_like_media;
    for (const auto& name : folder.look_like_media) look_like_media.push_back(zo_basics::lossy_utf8(name.native()));
    if (!look_like_media.empty()) {
      Value names = Value::array();
      for (const std::string& name : look_like_media) names.push(Value(name));
      details.set("look_like_media", std::move(names));
    }
    ZO_TRY(log.event("import_folder", 0.0, std::move(details)));
    result.passed_over.push_back({std::move(shown), count, std::move(look_like_media)});
  }
  return {};
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_acquire); }

// One import's files as they are taken: what came in and what failed so far.
struct Importing {
  const Target& to;
  const zo_observability::RunLog& log;
  std::size_t n;  // files found
  ImportResult result{};
  std::vector<Imported> kept{};
  // Files in a row that waited for descriptors in vain: once kShortageLasts have, the shortage is
  // taken as lasting and the next files are tried once each, until one comes in.
  std::size_t waited_in_vain = 0;
};

// Ending on an error after files came in: the error says which ones did, that they stay, and what
// the user can do.
zo_contracts::ToolError with_imported(const Importing& run, zo_contracts::ToolError error) {
  if (run.result.imported.empty()) return error;
  std::string came_in = fmt::format(
      "; imported before this: {} of {} files ({}); they stay in the project: once the cause is mended, "
      "import only the files that did not come in (the same paths again would add these a second time)",
      run.result.imported.size(), run.n, fmt::join(run.result.imported, ", "));
  return error.with_details(std::string_view(error.details.value_or("") + came_in));
}

// How one file of the import ended.
enum class Taken {
  in,       // its asset came in (the last of `kept`)
  failed,   // its failure is listed
  no_pair,  // a video met only through its still that is no Live Photo: nothing added
};

// One file imported (`pair_only`: see import_file); an error only when its run event cannot be
// written.
Result<Taken> take(Importing& run, const fs::path& file, double progress, bool pair_only = false) {
  std::string shown = zo_basics::lossy_utf8(file.native());
  Value details = zo_contracts::json::object_of({{"source", Value(shown)}});
  if (auto reported = run.log.event("import", progress, std::move(details)); !reported)
    return std::unexpected(with_imported(run, std::move(reported).error()));

  // A file that meets a moment without descriptors (other work holds them and gives them back)
  // waits and is tried again. One that waited in vain fails alone: the next still waits, as
  // descriptors come and go.
  auto attempt = [&] { return import_file(run.to, file, pair_only); };
  const bool patient = run.waited_in_vain < kShortageLasts;
  auto imported = patient ? zo_basics::retry_while_short(attempt) : attempt();
  if (imported || !zo_contracts::resource_shortage(imported.error())) run.waited_in_vain = 0;
  else if (patient) ++run.waited_in_vain;
  if (!imported) {
    run.result.failures.push_back({std::move(shown), std::move(imported.error())});
    return Taken::failed;
  }
  if (!*imported) return Taken::no_pair;
  run.result.imported.push_back((*imported)->asset_id);
  run.kept.push_back(std::move(**imported));
  return Taken::in;
}

// Every file found, in order, until the stop. A Live Photo whose video cannot be read (a
// placeholder of a cloud library, a copy not made) keeps its photo: the still alone, a photo like
// any other; the video's failure stays listed. A video of the still's stem that is no Live Photo of
// it (another camera's clip of the same name) leaves the still a photo of its own, after the video
// (that video comes in only when it was itself named or in a walked folder). A pair refused because
// its photo is in the project already (already_imported) leaves that photo as the only one.
Result<void> take_all(Importing& run, const zo_media::ScanResult& scanned) {
  for (std::size_t i = 0; i < run.n; ++i) {
    if (stopped(run.to.stop)) break;
    const fs::path& file = scanned.files[i];
    const double progress = static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(run.n, 1));
    const Taken taken = ZO_TRY(take(run, file, progress, scanned.stand_ins.contains(file)));
    if (taken == Taken::in && run.kept.back().live_photo) continue;
    if (taken == Taken::failed && run.result.failures.back().error.code == "already_imported") continue;
    if (auto still = scanned.live_stills.find(file); still != scanned.live_stills.end() && !stopped(run.to.stop))
      ZO_TRY(take(run, still->second, progress));
  }
  return {};
}

// The sources file rewritten from the project as it stands, a read-change-write like the record:
// under the project write lock, so that imports running side by side never write back an older copy
// over each other. It ends the import that came this far: a moment without descriptors is waited out
// (the lock let go meanwhile).
Result<void> save_sources(const Target& to) {
  return zo_basics::retry_while_short([&]() -> Result<void> {
    auto lock = to.store.write_lock();
    auto project = ZO_TRY(to.store.load_shared(to.project_id));
    return to.files.save_sources(to.project_id, project->assets);
  });
}

// The capture entries of the files that came in added to the cache, under the same lock. The cache
// only spares later probes; losing it costs nothing else. One that could not be read for want of
// descriptors is left as it is rather than replaced by the new entries alone.
void cache_captures(const Target& to, std::vector<Imported>& kept) {
  if (kept.empty()) return;
  auto lock = to.store.write_lock();
  if (auto cache = to.files.read_capture_cache(to.project_id)) {
    for (Imported& entry : kept) cache->insert_or_assign(std::move(entry.asset_id), std::move(entry.capture));
    (void)to.files.save_capture_cache(to.project_id, *cache);
  }
}

}  // namespace

Result<ImportResult> import_media(const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend,
                                  std::string_view project_id, zo_contracts::ImportRequest request,
                                  const zo_observability::RunLog& log, const std::atomic<bool>* stop) {
  ZO_TRY(store.load_shared(project_id));
  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));
  zo_media::ScanResult scanned =
      ZO_TRY(zo_media::scan(request.paths, {.stop = stop, .data_root = own_data_root(store)}));
  // Every file looked at once before any is read: the files that must be watched standing still
  // are watched together.
  const zo_media::FolderWatch folder(scanned.files, stop);
  const Target to{store, backend, files, project_id, stop, &folder};

  Importing run{.to = to, .log = log, .n = scanned.files.size()};
  run.result.failures = std::move(scanned.failures);
  ZO_TRY(report_passed_over(log, scanned.passed_over, run.result));
  ZO_TRY(take_all(run, scanned));
  if (auto sources = save_sources(to); !sources) return std::unexpected(with_imported(run, std::move(sources).error()));
  cache_captures(to, run.kept);
  // Stopped: what was added stays recorded, but the run ends as stopped, also when the stop only cut
  // the last file short.
  if (stopped(stop)) return std::unexpected(zo_media::cancelled());
  return std::move(run.result);
}

}  // namespace zo_workflows
