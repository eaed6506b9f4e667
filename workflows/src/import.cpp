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
};

// One file from registration to the locked append. The project is untouched when any step fails;
// a thumbnail already written stays. A file that moved while it was read (still being copied) is
// read again once it has settled, or fails as still being written; the thumbnail of a read so
// overtaken, or of a file still being written, is removed. One that holds less than its header
// states, or that was modified moments ago, is taken once it has stood still a while (see
// zo_media::WriteWaits).
Result<Imported> import_file(const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend,
                             const zo_media::files::MediaFiles& files, std::string_view project_id,
                             const fs::path& file, const std::atomic<bool>* stop) {
  std::vector<fs::path> thumbnails_made;
  // Whether the last read found the file's bytes ending before the length its header states.
  bool cut_short = false;
  auto read = [&]() -> Result<std::pair<MediaAsset, zo_media::CaptureEntry>> {
    cut_short = false;
    auto [asset, reading] = ZO_TRY(zo_media::register_with_capture(file.native(), backend, &cut_short));
    zo_media::CaptureEntry capture = zo_media::capture_entry_from_probe(asset, reading);
    fs::path thumbnails = ZO_TRY(files.artifact_dir(project_id, "thumbnails"));
    fs::path thumbnail = thumbnails / (asset.id + ".jpg");
    thumbnails_made.push_back(thumbnail);
    // The path as expanded, not the canonical one: a linked file keeps the name it was found under.
    ZO_TRY(backend.thumbnail(file, thumbnail));
    asset.thumbnail_path = ZO_TRY(files.artifact_reference(thumbnail));
    return std::pair{std::move(asset), std::move(capture)};
  };
  auto read_whole = zo_media::read_unchanged(file, stop, read, [&](const auto&) { return cut_short; });
  // A file still being written leaves no thumbnail of what it was.
  const bool stale = !read_whole && read_whole.error().code == "source_writing";
  for (std::size_t i = 0; i + (stale ? 0 : 1) < thumbnails_made.size(); ++i) {
    std::error_code ec;
    fs::remove(thumbnails_made[i], ec);
  }
  auto [asset, capture] = ZO_TRY(std::move(read_whole));

  std::string id = asset.id;
  // A Live Photo whose still came in alone before (its video was still being copied then) becomes
  // the pair in the still's place, not a second copy of the photo; a still the timeline shows
  // stays, and the pair is refused saying so.
  std::optional<std::string> still_source;
  if (asset.live_photo) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(asset.live_photo->still_path), ec);
    still_source = ec ? asset.live_photo->still_path : zo_basics::lossy_utf8(canonical.native());
  }
  ZO_TRY(update_project(store, project_id, [&](zo_contracts::Project& project) -> Result<void> {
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
  }));
  return Imported{std::move(id), std::move(capture)};
}

}  // namespace

Result<ImportResult> import_media(const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend,
                                  std::string_view project_id, zo_contracts::ImportRequest request,
                                  const zo_observability::RunLog& log, const std::atomic<bool>* stop) {
  ZO_TRY(store.load_shared(project_id));
  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));

  // The studio's own thumbnails, samples and exports are never taken for footage, also when the
  // data root lies inside an imported folder.
  std::error_code root_ec;
  fs::path own_root = fs::canonical(store.root(), root_ec);
  if (root_ec) own_root.clear();
  zo_media::ScanResult scanned =
      ZO_TRY(zo_media::scan(request.paths, {.stop = stop, .data_root = std::move(own_root)}));
  ImportResult result;
  result.failures = std::move(scanned.failures);
  // A folder's files that are no stills or videos by their extension, and the trash and caches a
  // system made, are not imported: each folder says how many it passed over, in the result and in
  // the events, so an import that took nothing says why.
  for (const zo_media::PassedOver& folder : scanned.passed_over) {
    std::string shown = zo_basics::lossy_utf8(folder.folder.native());
    const auto count = static_cast<std::uint64_t>(folder.files);
    Value details = zo_contracts::json::object_of({{"source", Value(shown)}, {"passed_over", Value(count)}});
    ZO_TRY(log.event("import_folder", 0.0, std::move(details)));
    result.passed_over.push_back({std::move(shown), count});
  }

  std::vector<Imported> kept;
  auto stopped = [stop] { return stop && stop->load(std::memory_order_acquire); };
  const std::size_t n = scanned.files.size();
  // Ending on an error after files came in: the error says which ones did, that they stay, and
  // what the user can do.
  auto with_imported = [&result, n](zo_contracts::ToolError error) {
    if (result.imported.empty()) return error;
    std::string came_in = fmt::format(
        "; imported before this: {} of {} files ({}); they stay in the project: once the cause is mended, "
        "import only the files that did not come in (the same paths again would add these a second time)",
        result.imported.size(), n, fmt::join(result.imported, ", "));
    return error.with_details(std::string_view(error.details.value_or("") + came_in));
  };
  // Files in a row that waited for descriptors in vain: once kShortageLasts have, the shortage is
  // taken as lasting and the next files are tried once each, until one comes in.
  std::size_t waited_in_vain = 0;
  // One file imported: true when its asset came in, false when it failed (its failure listed); an
  // error only when its run event cannot be written.
  auto take = [&](const fs::path& file, double progress) -> Result<bool> {
    std::string shown = zo_basics::lossy_utf8(file.native());
    Value details = zo_contracts::json::object_of({{"source", Value(shown)}});
    if (auto reported = log.event("import", progress, std::move(details)); !reported)
      return std::unexpected(with_imported(std::move(reported).error()));

    // A file that meets a moment without descriptors (other work holds them and gives them back)
    // waits and is tried again. One that waited in vain fails alone: the next still waits, as
    // descriptors come and go.
    auto attempt = [&] { return import_file(store, backend, files, project_id, file, stop); };
    const bool patient = waited_in_vain < kShortageLasts;
    auto imported = patient ? zo_basics::retry_while_short(attempt) : attempt();
    if (imported || !zo_contracts::resource_shortage(imported.error())) waited_in_vain = 0;
    else if (patient) ++waited_in_vain;
    if (!imported) {
      result.failures.push_back({std::move(shown), std::move(imported.error())});
      return false;
    }
    result.imported.push_back(imported->asset_id);
    kept.push_back(std::move(*imported));
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (stopped()) break;
    const fs::path& file = scanned.files[i];
    const double progress = static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1));
    if (ZO_TRY(take(file, progress))) continue;
    // A Live Photo whose video cannot be read (a placeholder of a cloud library, a copy not made)
    // keeps its photo: the still alone, a photo like any other; the video's failure stays listed.
    if (auto still = scanned.live_stills.find(file); still != scanned.live_stills.end() && !stopped())
      ZO_TRY(take(still->second, progress));
  }

  // The sources file and the capture cache are read-change-writes like the record: under the project
  // write lock, so that imports running side by side never write back an older copy over each other.
  // The sources file ends the import that came this far: a moment without descriptors is waited out
  // (the lock let go meanwhile).
  auto sources = zo_basics::retry_while_short([&]() -> Result<void> {
    auto lock = store.write_lock();
    auto project = ZO_TRY(store.load_shared(project_id));
    return files.save_sources(project_id, project->assets);
  });
  if (!sources) return std::unexpected(with_imported(std::move(sources).error()));

  if (!kept.empty()) {
    auto lock = store.write_lock();
    // The cache only spares later probes; losing it costs nothing else. One that could not be read
    // for want of descriptors is left as it is rather than replaced by the new entries alone.
    if (auto cache = files.read_capture_cache(project_id)) {
      for (Imported& entry : kept) cache->insert_or_assign(std::move(entry.asset_id), std::move(entry.capture));
      (void)files.save_capture_cache(project_id, *cache);
    }
  }
  // Stopped: what was added stays recorded, but the run ends as stopped, also when the stop only cut
  // the last file short.
  if (stopped()) return std::unexpected(zo_media::cancelled());
  return result;
}

}  // namespace zo_workflows
