#pragma once
// The material catalog: every asset with a usable visual understanding, its windows and the facts
// drawn from them, and why any other asset is left out. Built afresh on every call.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/visual/result.hpp"
#include "zo_media/files.hpp"

namespace zo_search::catalog {

// Why an asset has no usable visual understanding: not_understood, source_changed, unreadable.
using zo_contracts::creative::LoadVisualError;

// The reason text the catalog shows for each.
std::string_view reason_text(LoadVisualError error);

// An asset's current visual understanding: the run id of its visual analysis and the result.
using zo_contracts::creative::LoadedVisual;

// The first visual reference of the asset (of project `project_id`), its source file still as the
// reference signed it and its stored document, in the project's own folder
// (zo_basics::project_file), written for that run, asset and source state.
std::expected<LoadedVisual, LoadVisualError> load_visual(const zo_contracts::MediaAsset& asset,
                                                         const zo_media::files::MediaFiles& files,
                                                         std::string_view project_id);

zo_contracts::creative::PlanCatalog build_catalog(const zo_contracts::Project& project,
                                                  const zo_media::files::MediaFiles& files);

zo_contracts::creative::PlanCatalog build_catalog_of(const zo_contracts::Project& project,
                                                     const zo_media::files::MediaFiles& files,
                                                     std::span<const std::string> ids);

// The asset's current quality issues that overlap `range`; empty on any failure (a document
// outside project `project_id`'s own folder among them).
std::vector<zo_contracts::analysis::QualityIssue> quality_issues(const zo_contracts::MediaAsset& asset,
                                                                 const zo_media::files::MediaFiles& files,
                                                                 std::string_view project_id,
                                                                 zo_contracts::analysis::TimeRange range);

// The size and modification time (ms) of a file as it is now on disk; none on any failure.
std::optional<zo_contracts::analysis::SourceSignature> source_on_disk(const std::filesystem::path& path);

}  // namespace zo_search::catalog
