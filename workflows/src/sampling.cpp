#include "zo_workflows/sampling.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "zo_contracts/json/object_of.hpp"
#include "zo_media/files.hpp"
#include "zo_media/sample_times.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_workflows {

namespace fs = std::filesystem;
using zo_contracts::FrameSample;
using zo_contracts::MediaAsset;
using zo_contracts::ProxyReference;
using zo_contracts::Result;
using zo_contracts::json::Value;

namespace {

// The event before the backend's pass stands at kPassStart; the pass moves the run on from there to
// kPassEnd, leaving the rest for the project's update.
constexpr double kPassStart = 0.1;
constexpr double kPassEnd = 0.95;

zo_contracts::ProgressSink pass_progress(const zo_observability::RunLog& log) {
  return log.scoped(kPassStart, kPassEnd).progress_sink();
}

Result<MediaAsset> find_asset(const zo_editor::project::Editor& store, std::string_view project_id,
                              std::string_view asset_id) {
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const MediaAsset* asset = project.find_asset(asset_id);
  if (!asset) return std::unexpected(asset_not_found());
  return *asset;
}

}  // namespace

Result<std::vector<FrameSample>> sample_asset(const zo_editor::project::Editor& store,
                                              const zo_contracts::MediaBackend& backend, std::string_view project_id,
                                              std::string_view asset_id, const zo_contracts::SampleRequest& request,
                                              const zo_observability::RunLog& log) {
  MediaAsset asset = ZO_TRY(find_asset(store, project_id, asset_id));
  // A request the backend would refuse (a tiny interval among them) is refused before any folder,
  // event or record is written.
  ZO_TRY(zo_media::sample_times(asset, request));
  // Frames of another file than the one imported are not the asset's.
  ZO_TRY(zo_media::files::LocalMediaLocator().locate(asset));
  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));
  fs::path folder = ZO_TRY(files.artifact_dir(project_id, fs::path("frames") / asset.id / log.run_id()));

  Value details = Value::object();
  details.set("asset_id", Value(asset.id));
  details.set("request", ZO_TRY(zo_contracts::to_json_value(request)));
  ZO_TRY(log.event("sample_frames", kPassStart, std::move(details)));

  const zo_media::files::LocalMediaLocator locator;
  std::vector<FrameSample> samples = ZO_TRY(zo_contracts::after_reading(
      locator, asset, [&] { return backend.sample_frames(asset, request, folder, pass_progress(log)); }));
  for (FrameSample& sample : samples) sample.image_path = ZO_TRY(files.artifact_reference(fs::path(sample.image_path)));
  ZO_TRY(files.save_samples(folder, samples));

  ZO_TRY(update_project(store, project_id, [&](zo_contracts::Project& project) -> Result<void> {
    MediaAsset* stored = project.find_asset(asset_id);
    if (!stored) return std::unexpected(asset_not_found());
    stored->samples = samples;
    return {};
  }));
  return samples;
}

Result<ProxyReference> proxy_asset(const zo_editor::project::Editor& store, const zo_contracts::MediaBackend& backend,
                                   std::string_view project_id, std::string_view asset_id,
                                   const zo_observability::RunLog& log) {
  MediaAsset asset = ZO_TRY(find_asset(store, project_id, asset_id));
  // A proxy of another file than the one imported is not the asset's.
  ZO_TRY(zo_media::files::LocalMediaLocator().locate(asset));

  Value details = zo_contracts::json::object_of({{"asset_id", Value(asset.id)}});
  ZO_TRY(log.event("create_proxy", kPassStart, std::move(details)));

  const char* extension = asset.info.kind == zo_contracts::MediaKind::image ? "png" : "mp4";
  auto files = ZO_TRY(zo_media::files::MediaFiles::open(store.root()));
  fs::path proxies = ZO_TRY(files.artifact_dir(project_id, "proxies"));
  fs::path target = proxies / (asset.id + "-" + log.run_id() + "." + extension);

  // A proxy of a source that changed or failed while it was read is not the asset's: it goes.
  auto made = zo_contracts::after_reading(zo_media::files::LocalMediaLocator(), asset,
                                          [&] { return backend.create_proxy(asset, target, pass_progress(log)); });
  if (!made) {
    std::error_code ec;
    fs::remove(target, ec);
    return std::unexpected(std::move(made).error());
  }
  ProxyReference proxy = std::move(*made);
  proxy.path = ZO_TRY(files.artifact_reference(target));

  ZO_TRY(update_project(store, project_id, [&](zo_contracts::Project& project) -> Result<void> {
    MediaAsset* stored = project.find_asset(asset_id);
    if (!stored) return std::unexpected(asset_not_found());
    stored->proxy = proxy;
    return {};
  }));
  return proxy;
}

}  // namespace zo_workflows
