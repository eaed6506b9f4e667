#include "zo_understanding_agent/analysis_current.hpp"

#include <algorithm>
#include <system_error>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_quality/quality.hpp"
#include "zo_temporal/temporal.hpp"
#include "zo_understanding/evidence.hpp"

namespace zo_understanding_agent::analysis {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::MediaAsset;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisReference;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::SourceSignature;
using zo_contracts::visual::VisualDependency;
using zo_contracts::visual::VisualDependencyStatus;

namespace {

SourceSignature catalogued(const MediaAsset& asset) { return {asset.source_size, asset.source_modified_ms}; }

// Whether every model of "config/models.json" is the one the person document was made with.
bool models_match(const AnalysisDocument& document, const fs::path& data_root) {
  const fs::path manifest = zo_contracts::layout::resources_or(data_root) / "config" / "models.json";
  auto text = zo_basics::read_resource_bytes(manifest);
  if (!text) return false;
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) return false;
  const json::Value* models = value->find("models");
  if (!models || !models->is_array()) return false;
  for (const json::Value& model : models->as_array()) {
    if (!model.is_object()) return false;
    const json::Value* name = model.find("name");
    const json::Value* file = model.find("file");
    const json::Value* sha = model.find("sha256");
    if (!name || !file || !sha || !name->is_string() || !file->is_string() || !sha->is_string()) return false;
    if (document.version(name->as_string()) != file->as_string() + ":" + sha->as_string()) return false;
  }
  return true;
}

bool versions_current(const AnalysisDocument& document, AnalysisTool tool, std::string_view ffmpeg_version,
                      const fs::path& data_root) {
  if (document.version("tool") != zo_basics::kAnalysisToolVersion) return false;
  switch (tool) {
    case AnalysisTool::temporal:
      return document.version("ffmpeg") == ffmpeg_version && document.version("algorithm") == zo_temporal::kAlgorithm;
    case AnalysisTool::quality:
      return document.version("ffmpeg") == ffmpeg_version && document.version("algorithm") == zo_quality::kAlgorithm;
    case AnalysisTool::audio:
    case AnalysisTool::shake:
      return document.version("ffmpeg") == ffmpeg_version;
    case AnalysisTool::person:
      return models_match(document, data_root);
    case AnalysisTool::person_groups:
    case AnalysisTool::visual:
      return false;
  }
  return false;
}

// A temporal, audio or shake result that says it does not apply to the asset.
bool not_applicable(const AnalysisDocument& document) {
  if (const auto* r = document.data.get<zo_contracts::analysis::TemporalResult>()) return !r->applicable;
  if (const auto* r = document.data.get<zo_contracts::analysis::AudioResult>()) return !r->applicable;
  if (const auto* r = document.data.get<zo_contracts::analysis::ShakeResult>()) return !r->applicable;
  return false;
}

bool contains(const std::vector<AnalysisTool>& tools, AnalysisTool tool) {
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

}  // namespace

std::optional<json::Value> expected_parameters(AnalysisTool tool, const AnalysisRequest& request) {
  Result<json::Value> value = std::unexpected(ToolError());
  switch (tool) {
    case AnalysisTool::temporal: {
      json::Value v = json::object_of({{"scene_threshold", request.temporal.scene_threshold}});
      return v;
    }
    case AnalysisTool::quality: value = zo_contracts::to_json_value(request.quality); break;
    case AnalysisTool::audio: value = zo_contracts::to_json_value(request.audio); break;
    case AnalysisTool::person: value = zo_contracts::to_json_value(request.person); break;
    case AnalysisTool::shake: value = zo_contracts::to_json_value(request.shake); break;
    case AnalysisTool::person_groups:
    case AnalysisTool::visual: return std::nullopt;
  }
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool on_current_axis(const zo_media::files::MediaFiles& files, std::string_view project_id,
                     const AnalysisReference& reference) {
  auto path = files.project_file(project_id, reference.result_path);
  return path && zo_basics::on_current_time_axis(*path);
}

Result<AnalysisDocument> load_document(const zo_media::files::MediaFiles& files, std::string_view project_id,
                                       const AnalysisReference& reference) {
  const fs::path path = ZO_TRY(files.project_file(project_id, reference.result_path));
  const std::string text = ZO_TRY(zo_basics::read_file(path));
  return zo_contracts::from_json<AnalysisDocument>(text);
}

std::optional<CurrentResult> current_result(const MediaAsset& asset, AnalysisTool tool, const AnalysisRequest& request,
                                            const zo_media::files::MediaFiles& files, std::string_view project_id,
                                            std::string_view ffmpeg_version, const fs::path& data_root) {
  const std::optional<json::Value> expected = expected_parameters(tool, request);
  if (!expected) return std::nullopt;
  const SourceSignature signature = catalogued(asset);
  // Only the first reference that claims to be current is examined.
  auto candidate = std::find_if(asset.analyses.begin(), asset.analyses.end(), [&](const AnalysisReference& r) {
    return r.tool == tool && r.source == signature && r.parameters == *expected;
  });
  if (candidate == asset.analyses.end()) return std::nullopt;
  auto document = load_document(files, project_id, *candidate);
  if (!document) return std::nullopt;
  if (document->tool != tool || document->run_id != candidate->run_id || document->asset_id != asset.id ||
      document->source != signature || document->parameters != *expected)
    return std::nullopt;
  if (!versions_current(*document, tool, ffmpeg_version, data_root)) return std::nullopt;
  if (!on_current_axis(files, project_id, *candidate)) return std::nullopt;
  return CurrentResult{*candidate, std::move(*document)};
}

Dependencies visual_dependencies(const MediaAsset& asset, const AnalysisRequest& request,
                                 const zo_media::files::MediaFiles& files, std::string_view ffmpeg_version,
                                 const zo_contracts::Project& project, const std::vector<AnalysisTool>& failed_tools,
                                 bool person_grouping_failed) {
  Dependencies out;
  for (AnalysisTool tool : {AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::shake, AnalysisTool::person}) {
    VisualDependency dep{tool, VisualDependencyStatus::not_run, {}};
    if (contains(failed_tools, tool)) {
      dep.status = VisualDependencyStatus::failed;
    } else if (auto current = current_result(asset, tool, request, files, project.id, ffmpeg_version, files.root())) {
      dep.status = not_applicable(current->document) ? VisualDependencyStatus::not_applicable
                                                     : VisualDependencyStatus::available;
      dep.references.push_back(current->reference);
      out.current.push_back(std::move(*current));
    }
    out.dependencies.push_back(std::move(dep));
  }

  VisualDependency groups{AnalysisTool::person_groups, VisualDependencyStatus::not_run, {}};
  const bool person_failed = person_grouping_failed || contains(failed_tools, AnalysisTool::person);
  std::optional<AnalysisDocument> document;
  if (project.person_groups) {
    if (auto loaded = load_document(files, project.id, *project.person_groups)) document = std::move(*loaded);
  }
  if (!document) {
    if (person_failed) groups.status = VisualDependencyStatus::failed;
  } else if (person_failed) {
    groups.status = VisualDependencyStatus::failed;
  } else {
    // The groups must have been made from this asset's current person analysis.
    const zo_contracts::analysis::TimeRange whole{0, asset.info.kind == zo_contracts::MediaKind::image
                                                         ? 0
                                                         : asset.info.duration_us};
    if (zo_understanding::summarize_groups(asset, whole, *project.person_groups, *document)) {
      groups.status = VisualDependencyStatus::available;
      groups.references.push_back(*project.person_groups);
      out.current.push_back(CurrentResult{*project.person_groups, std::move(*document)});
    }
  }
  out.dependencies.push_back(std::move(groups));
  return out;
}

void mark_not_detected(zo_contracts::visual::VisualContext& context) {
  for (VisualDependency& dep : context.dependencies) {
    if (dep.status != VisualDependencyStatus::available) continue;
    auto entry = std::find_if(context.local_evidence.begin(), context.local_evidence.end(),
                              [&](const auto& e) { return e.tool == dep.tool; });
    if (entry == context.local_evidence.end()) continue;
    const std::optional<std::string_view> key = zo_contracts::visual::evidence_list_key(dep.tool);
    if (!key || !entry->values.is_object()) continue;
    const json::Value* list = entry->values.find(*key);
    if (list && list->is_array() && list->as_array().empty()) dep.status = VisualDependencyStatus::not_detected;
  }
}

}  // namespace zo_understanding_agent::analysis
