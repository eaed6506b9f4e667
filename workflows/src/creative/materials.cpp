/*
 * Prepares what a planning run works from: it decides which assets need visual understanding, has
 * them understood, and builds a catalog with capture times, positions and place names.
 * understanding_step selects assets by comparing stored settings with the wanted ones and hands
 * back an understanding failure as a value, so planning may go on with what is already understood.
 * catalog_step comes afterwards and reads the project afresh. If it finds nothing usable,
 * with_understanding_failure can add the earlier failure to its error.
 */
#include "zo_workflows/creative/materials.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/visual/options.hpp"
#include "zo_search/catalog.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_understanding_agent/entry.hpp"

namespace zo_workflows::creative {

namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::AnalysisSummary;
using zo_contracts::analysis::AnalysisTool;

Result<AnalysisSummary> LocalUnderstanding::understand(const zo_editor::project::Editor& store,
                                                       std::string_view project_id,
                                                       const std::vector<std::string>& asset_ids,
                                                       const AnalysisRequest& request,
                                                       const zo_observability::RunLog& log) const {
  return zo_understanding_agent::analysis::analyze_selection(store, media_, project_id, asset_ids, request, log);
}

namespace {

// Keys whose stored and wanted values must agree for a result to be reused.
constexpr std::string_view kWindowKeys[] = {"window_strategy", "window_us", "min_window_us", "interval_us"};

// Anything that is not an object counts as having no keys, which lets the comparisons below accept
// a null value.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// A key present on one side only is a difference; a key missing on both sides is not. So stored
// settings with window_us and wanted settings without it lead to a new understanding.
bool window_settings_differ(const json::Value& stored, const json::Value& wanted) {
  for (std::string_view key : kWindowKeys) {
    const json::Value* s = member(stored, key);
    const json::Value* w = member(wanted, key);
    if ((s == nullptr) != (w == nullptr)) return true;
    if (s && !(*s == *w)) return true;
  }
  return false;
}

// A stored result made at a larger size still serves a smaller request: stored 1024 with 768
// wanted is reused, stored 768 with 1024 wanted is not. No wanted size, or one that is not an
// unsigned number, sets no demand, but a missing stored size fails a demand that is set.
bool dimension_too_small(const json::Value& stored, const json::Value& wanted) {
  const json::Value* w = member(wanted, "max_dimension");
  if (!w || w->kind() != json::Value::Kind::u64) return false;
  const json::Value* s = member(stored, "max_dimension");
  return !s || s->kind() != json::Value::Kind::u64 || s->as_u64() < w->as_u64();
}

// An error that cannot be converted is logged as an empty object, so the log event itself still
// goes out.
json::Value error_value(const ToolError& error) {
  auto v = json::to_value(error);
  return v ? std::move(*v) : json::Value::object();
}

json::Value naming_value(const zo_media::places::NamingStats& stats) {
  json::Value v = json::object_of({{"places", stats.places},
                                   {"asked", stats.lookups},
                                   {"from_cache", stats.cached},
                                   {"failed", stats.failed},
                                   {"named", stats.named},
                                   {"inherited", stats.nearby}});
  return v;
}

}  // namespace

// Asks for understanding when the visual result cannot be loaded, when the asset has no visual
// reference, or when its recorded parameters do not meet the wanted ones.
bool needs_understanding(const DataRoot& root, std::string_view project_id, const json::Value& wanted,
                         const zo_contracts::MediaAsset& asset) {
  if (!zo_search::catalog::load_visual(asset, root, project_id)) return true;
  const auto* ref = zo_contracts::creative::visual_reference(asset);
  if (!ref) return true;
  return window_settings_differ(ref->parameters, wanted) || dimension_too_small(ref->parameters, wanted);
}

std::vector<std::string> assets_to_understand(std::span<const zo_contracts::MediaAsset> assets, const DataRoot& root,
                                              std::string_view project_id, const AnalysisRequest& request) {
  // Options that have no JSON form compare as an object without keys.
  auto converted = json::to_value(request.visual);
  const json::Value wanted = converted ? std::move(*converted) : json::Value();
  std::vector<std::string> ids;
  // Keeps the order of the project's assets, and ids are added once per asset entry.
  for (const auto& asset : assets)
    if (needs_understanding(root, project_id, wanted, asset)) ids.push_back(asset.id);
  return ids;
}

// Has two levels of failure. An outer error ends the run, for example when the project cannot be
// loaded or an event cannot be logged. An inner ToolError says that understanding failed in whole
// or in part and leaves the decision to the caller; an empty optional means nothing failed.
Result<std::optional<ToolError>> understanding_step(const zo_editor::project::Editor& store,
                                                    std::string_view project_id, std::string_view provider,
                                                    std::string_view model, const PlanUnderstanding& understanding,
                                                    const zo_observability::RunLog& log) {
  // Only the visual tool is requested, with the provider and model that the run has configured.
  const json::Value options = json::object_of(
      {{"tools", json::Value(json::Array{"visual"})},
       {"visual", json::object_of({{"provider", provider}, {"model", model}})}});
  const AnalysisRequest request = ZO_TRY(zo_understanding_agent::analysis::request(store.root(), options));

  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  const auto files = ZO_TRY(DataRoot::open(store.root()));
  const auto selected = assets_to_understand(project.assets, files, project_id, request);

  ZO_TRY(log.event("creative_understanding", 0.0, json::object_of({{"assets_to_understand", selected.size()}})));
  // The event above is logged even with nothing to do, so the log shows that the check took place.
  if (selected.empty()) return std::optional<ToolError>();

  // The upper end matches the 0.6 that the closing events below report.
  const auto scoped = log.scoped(0.0, 0.6);
  auto summary = understanding.understand(store, project_id, selected, request, scoped);
  if (summary) {
    auto details = json::to_value(summary->failures);
    json::Value fields = json::object_of({{"completed", summary->completed.size()},
                                          {"failures", summary->failures.size()},
                                          {"failure_details", details ? std::move(*details) : json::Value::array()}});
    // Failures the planning goes on without are warnings of the run.
    if (summary->failures.empty())
      ZO_TRY(log.event("creative_understanding_done", 0.6, std::move(fields)));
    else
      ZO_TRY(log.warning("creative_understanding_done", 0.6, std::move(fields)));
    if (summary->failures.empty()) return std::optional<ToolError>();
    // Only the first failure is returned; the full list is in the event's failure_details.
    return std::optional(summary->failures.front().error);
  }
  ZO_TRY(log.warning("creative_understanding_failed", 0.6, json::object_of({{"error", error_value(summary.error())}})));
  return std::optional(std::move(summary).error());
}

// Adds the cause only to no_understood_assets, where the failed understanding may explain the
// empty catalog. Other errors, and runs without a failure, pass through unchanged.
ToolError with_understanding_failure(ToolError error, const std::optional<ToolError>& failure) {
  if (!failure || error.code != "no_understood_assets") return error;
  std::string details = fmt::format("understanding failed: {} \"{}\"", failure->code, failure->message);
  if (failure->details) details += fmt::format(", details: {}", *failure->details);
  return std::move(error).with_details(details);
}

Result<PlanningMaterials> catalog_step(const zo_editor::project::Editor& store, std::string_view project_id,
                                       const DataRoot& root, const zo_media::FfmpegBackend& media, bool clip_speed,
                                       const zo_observability::RunLog& log, zo_media::places::Geocoder* geocoder) {
  const auto project_record = ZO_TRY(store.load_shared(project_id));
  const zo_contracts::Project& project = *project_record;
  PlanningMaterials out;
  out.catalog = zo_search::catalog::build_catalog(project, root);

  // The keys are views into the ids of project.assets, so the map must not outlive project_record.
  // If an id occurs twice, the first asset stays.
  std::map<std::string_view, const zo_contracts::MediaAsset*> by_id;
  for (const auto& asset : project.assets) by_id.emplace(asset.id, &asset);

  // Frame rates are filled in only when the run may change clip speed.
  if (clip_speed)
    for (auto& entry : out.catalog.assets)
      if (auto it = by_id.find(entry.asset_id); it != by_id.end())
        entry.fps = zo_contracts::creative::catalog_fps(it->second->info.frame_rate);

  // Capture data is read for catalog entries alone, not for the project's other assets; an entry
  // without a project asset is skipped.
  std::vector<zo_contracts::MediaAsset> listed;
  for (const auto& entry : out.catalog.assets)
    if (auto it = by_id.find(entry.asset_id); it != by_id.end()) listed.push_back(*it->second);
  out.captures = ZO_TRY(media.captures(root, project.id, listed));

  // The presence of the variable decides, whatever its value. Places are then grouped by distance
  // alone without any name lookup, and only the place count is filled in the statistics.
  if (std::getenv("ZO_NO_GEOCODE") != nullptr) {
    out.places = zo_media::places::cluster_places(out.captures, kPlaceRadiusM);
    out.naming.places = out.places.places.size();
  } else {
    // Declared outside the inner block because geocoder may point to it and must stay valid until
    // build_places returns. A geocoder passed by the caller is used instead, and then no service
    // is set up from the environment.
    std::optional<zo_media::places::NominatimCurl> nominatim;
    if (!geocoder) {
      nominatim.emplace(ZO_TRY(zo_media::places::NominatimCurl::from_env()));
      geocoder = &*nominatim;
    }
    // A cache folder that cannot be made only costs the cache.
    std::filesystem::path cache;
    if (auto folder = root.artifact_dir(project.id, "places")) cache = *folder / "names.json";
    auto built = zo_media::places::build_places(out.captures, *geocoder, cache);
    out.places = std::move(built.map);
    out.naming = built.stats;
  }

  // The code of this error is the one with_understanding_failure looks for, so the two must change
  // together.
  if (out.catalog.assets.empty())
    return std::unexpected(ToolError("no_understood_assets", "没有可用于规划的已理解素材"));

  for (auto& entry : out.catalog.assets) {
    // Entries without capture data keep the time and position the catalog gave them. With capture
    // data both are overwritten, and cleared when the capture lacks the value.
    if (auto it = out.captures.find(entry.asset_id); it != out.captures.end()) {
      const auto& capture = it->second;
      entry.at = capture.wall_clock ? std::optional(wall_clock_text(*capture.wall_clock)) : std::nullopt;
      entry.gps = capture.location ? std::optional(std::pair(zo_contracts::creative::round_hundredths(capture.location->first),
                                                             zo_contracts::creative::round_hundredths(capture.location->second)))
                                   : std::nullopt;
    }
    // An asset outside every place loses any place it had, so the catalog agrees with the place
    // map built in this call.
    if (const auto* place = out.places.of_asset(entry.asset_id))
      entry.place = zo_contracts::creative::AssetPlace{place->id, place->name, place->area};
    else
      entry.place.reset();
  }

  ZO_TRY(log.event("creative_places", 0.6,
                   json::object_of({{"places", out.places.places.size()}, {"naming", naming_value(out.naming)}})));
  ZO_TRY(log.event("creative_planning", 0.65,
                   json::object_of({{"assets", out.catalog.assets.size()}, {"missing", out.catalog.missing.size()}})));
  return out;
}

}  // namespace zo_workflows::creative
