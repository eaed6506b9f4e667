#pragma once
// The plan catalog: the picture of a project's understood footage that planning, review and repair
// work from. Every asset is listed with its understood windows or named as missing with a reason.
// Built afresh for each operation; it has no JSON form.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/places.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/visual/claim.hpp"
#include "zo_contracts/visual/result.hpp"
#include "zo_contracts/visual/scene_facts.hpp"

namespace zo_contracts::creative {

// One understood time window, taken from one segment of the asset's visual result.
struct CatalogWindow {
  std::string id;
  analysis::TimeRange range;  // source time
  std::string title;
  std::string description;
  std::vector<visual::VisualClaim> claims;
  visual::SceneFacts scene;
  // Per claim: the earliest and latest frame time of its evidence; none when no id is found.
  std::vector<std::optional<std::int64_t>> claim_at_us;
  std::vector<std::optional<std::int64_t>> claim_until_us;
  // Per best moment of the scene: the earliest frame time of its evidence.
  std::vector<std::optional<std::int64_t>> moment_at_us;
  std::vector<std::int64_t> cuts_us;  // scene cuts strictly inside the window, in stored order

  friend bool operator==(const CatalogWindow&, const CatalogWindow&) = default;
};

// One understood asset. `at`, `gps`, `place` and `fps` are filled only by a planning run.
struct CatalogAsset {
  std::string asset_id;
  std::string name;
  MediaKind kind = MediaKind::video;
  std::int64_t duration_us = 0;
  std::optional<AspectChoice> orientation;  // none for square media
  std::string visual_run_id;
  std::vector<CatalogWindow> windows;       // in the order of the result's segments
  std::vector<std::string> place_text;      // sign and label texts, at most 6
  std::vector<std::string> person_groups;   // at most 6
  visual::PeoplePresence presence = visual::PeoplePresence::unknown;
  std::optional<std::string> at;                   // "YYYY-MM-DD HH:MM", local wall clock
  std::optional<std::pair<double, double>> gps;    // latitude, longitude, two decimals
  std::optional<AssetPlace> place;
  std::optional<double> fps;  // two decimals, with clip speeds on

  friend bool operator==(const CatalogAsset&, const CatalogAsset&) = default;
};

// Why an asset is left out: exactly one of the three reasons below.
struct CatalogMissing {
  std::string asset_id;
  std::string name;
  std::string reason;

  friend bool operator==(const CatalogMissing&, const CatalogMissing&) = default;
};

inline constexpr std::string_view kNotUnderstood = "尚未理解";          // no visual reference
inline constexpr std::string_view kSourceChanged = "原片缺失或已变化";  // source missing or changed
inline constexpr std::string_view kResultUnreadable = "理解结果不可读取";

// Both lists keep the project's asset order.
struct PlanCatalog {
  std::vector<CatalogAsset> assets;
  std::vector<CatalogMissing> missing;

  friend bool operator==(const PlanCatalog&, const PlanCatalog&) = default;
};

// Landscape when wider than tall, portrait when narrower, none when square.
std::optional<AspectChoice> orientation_of(std::uint32_t width, std::uint32_t height);

// The window made from one segment of `result`, with its derived times.
CatalogWindow catalog_window(const visual::VisualSegment& segment, const visual::VisualResult& result);

// The catalog entry of an understood asset: its windows in segment order and the derived fields;
// `at`, `gps`, `place` and `fps` stay absent.
CatalogAsset catalog_asset(const MediaAsset& asset, std::string visual_run_id, const visual::VisualResult& result);

// The first reference of the asset whose tool is `visual`, or null.
const analysis::AnalysisReference* visual_reference(const MediaAsset& asset);

// A value rounded half away from zero to two decimals.
double round_hundredths(double value);

// The catalog's frame rate from the media information's: numerator / denominator to two decimals,
// none without a rate or with a zero term.
std::optional<double> catalog_fps(const std::optional<Rational>& frame_rate);

// What a stored analysis document holds, as far as the catalog checks it: its header, and its
// visual result when it holds one.
struct VisualDocument {
  std::string run_id;
  std::optional<std::string> asset_id;
  std::optional<analysis::SourceSignature> source;
  std::optional<visual::VisualResult> result;  // none when the document holds other data
};

// The file system as the catalog sees it, supplied by the builder.
struct CatalogSources {
  // The size and modification time (ms) of an asset's source file; none when it cannot be inspected.
  std::function<std::optional<analysis::SourceSignature>(const MediaAsset&)> source_on_disk;
  // The document at a reference's result path; none when it cannot be located, read or parsed.
  std::function<std::optional<VisualDocument>(const analysis::AnalysisReference&)> load_visual;
};

// Why an asset has no usable visual understanding.
enum class LoadVisualError { not_understood, source_changed, unreadable };

// The reason text a missing entry shows for it.
std::string_view missing_reason(LoadVisualError error);

// An asset's current visual understanding: the run id of its visual reference and the result.
struct LoadedVisual {
  std::string run_id;
  visual::VisualResult result;

  friend bool operator==(const LoadedVisual&, const LoadedVisual&) = default;
};

// Whether a document was written for the reference's run, for this asset and for the source state
// the reference names (both unsigned, or equal signatures). Its own tool is not compared.
bool written_for(const VisualDocument& doc, const analysis::AnalysisReference& ref, const MediaAsset& asset);

// The visual result of the asset's first visual reference: the source on disk must still carry the
// reference's signature, and the document must be written for it and hold a visual result.
std::expected<LoadedVisual, LoadVisualError> check_visual(const MediaAsset& asset, const CatalogSources& sources);

// The catalog of `assets` in their order: each understood asset in `assets`, every other one in
// `missing` with its reason (no visual reference; source missing, unsigned or changed; document
// unreadable, not visual, or of another run, asset or source).
PlanCatalog gather_catalog(std::span<const MediaAsset> assets, const CatalogSources& sources);

// The same for the assets whose id is listed (each once, in project order); ids without an asset
// are ignored, and an empty list gives an empty catalog.
PlanCatalog gather_catalog_of(std::span<const MediaAsset> assets, std::span<const std::string> ids,
                              const CatalogSources& sources);

}  // namespace zo_contracts::creative
