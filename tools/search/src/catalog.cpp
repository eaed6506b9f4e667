#include "zo_search/catalog.hpp"

#include <algorithm>
#include <limits>

#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/analysis/document.hpp"
#include "zo_quality/judge.hpp"

namespace zo_search::catalog {
namespace {
using zo_contracts::MediaAsset;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisReference;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::creative::CatalogSources;
using zo_contracts::creative::VisualDocument;

const AnalysisReference* first_reference(const MediaAsset& asset, AnalysisTool tool) {
  auto it = std::find_if(asset.analyses.begin(), asset.analyses.end(),
                         [&](const AnalysisReference& r) { return r.tool == tool; });
  return it == asset.analyses.end() ? nullptr : &*it;
}

// The stored document a reference of project `project_id` names, when its path lies in that
// project's own folder and the file reads and parses; the reason of any failure is dropped.
std::optional<AnalysisDocument> read_document(const AnalysisReference& ref, const zo_media::files::MediaFiles& files,
                                              std::string_view project_id) {
  auto path = files.project_file(project_id, ref.result_path);
  if (!path) return std::nullopt;
  auto text = zo_basics::read_file(*path);
  if (!text) return std::nullopt;
  auto doc = zo_contracts::from_json<AnalysisDocument>(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The document as the catalog checks it, its visual result moved out when it holds one.
VisualDocument view_of(AnalysisDocument&& doc) {
  VisualDocument view{std::move(doc.run_id), std::move(doc.asset_id), doc.source, std::nullopt};
  if (auto* visual = std::get_if<zo_contracts::visual::VisualResult>(&doc.data.result)) view.result = std::move(*visual);
  return view;
}

CatalogSources sources_of(const zo_media::files::MediaFiles& files, std::string_view project_id) {
  CatalogSources sources;
  sources.source_on_disk = [](const MediaAsset& asset) { return source_on_disk(asset.source_path); };
  sources.load_visual = [&files, project_id](const AnalysisReference& ref) -> std::optional<VisualDocument> {
    auto doc = read_document(ref, files, project_id);
    if (!doc) return std::nullopt;
    return view_of(std::move(*doc));
  };
  return sources;
}

}  // namespace

std::string_view reason_text(LoadVisualError error) { return zo_contracts::creative::missing_reason(error); }

std::expected<LoadedVisual, LoadVisualError> load_visual(const MediaAsset& asset,
                                                         const zo_media::files::MediaFiles& files,
                                                         std::string_view project_id) {
  return zo_contracts::creative::check_visual(asset, sources_of(files, project_id));
}

zo_contracts::creative::PlanCatalog build_catalog(const zo_contracts::Project& project,
                                                  const zo_media::files::MediaFiles& files) {
  return zo_contracts::creative::gather_catalog(project.assets, sources_of(files, project.id));
}

zo_contracts::creative::PlanCatalog build_catalog_of(const zo_contracts::Project& project,
                                                     const zo_media::files::MediaFiles& files,
                                                     std::span<const std::string> ids) {
  return zo_contracts::creative::gather_catalog_of(project.assets, ids, sources_of(files, project.id));
}

std::vector<zo_contracts::analysis::QualityIssue> quality_issues(const MediaAsset& asset,
                                                                 const zo_media::files::MediaFiles& files,
                                                                 std::string_view project_id,
                                                                 zo_contracts::analysis::TimeRange range) {
  const auto* ref = first_reference(asset, AnalysisTool::quality);
  if (!ref) return {};
  // Unlike the visual check, an unsigned reference to a file that is gone still passes.
  if (source_on_disk(asset.source_path) != ref->source) return {};
  auto doc = read_document(*ref, files, project_id);
  if (!doc) return {};
  if (!zo_contracts::creative::written_for({doc->run_id, doc->asset_id, doc->source, std::nullopt}, *ref, asset))
    return {};
  auto issues = zo_quality::current_issues(*doc, asset);
  // An empty or reversed range stands for the microsecond at its start.
  const std::int64_t start = range.start_us;
  const std::int64_t one_past = start == std::numeric_limits<std::int64_t>::max() ? start : start + 1;
  const std::int64_t end = std::max(range.end_us, one_past);
  std::erase_if(issues, [&](const auto& issue) { return !(issue.range.start_us < end && start < issue.range.end_us); });
  return issues;
}

std::optional<zo_contracts::analysis::SourceSignature> source_on_disk(const std::filesystem::path& path) {
  auto signature = zo_media::files::source_signature(path);
  if (!signature) return std::nullopt;
  return *signature;
}

}  // namespace zo_search::catalog
