/*
 * Gathers the face observations of a project's stored person analyses into one list, groups them
 * under a single similarity threshold, and records the outcome on the project itself. Control runs
 * from the loaded project through each person document that still matches its source file, then to
 * the grouping, the document on disk and the project update. The document is written before its
 * reference is recorded, so a failed write leaves the project's earlier grouping in place.
 */
#include "zo_understanding_agent/analysis_groups.hpp"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_person/groups.hpp"
#include "zo_person/person.hpp"
#include "zo_understanding_agent/analysis_current.hpp"
#include "zo_understanding_agent/analysis_record.hpp"

namespace zo_understanding_agent::analysis {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisReference;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::FaceObservation;
using zo_contracts::analysis::PersonResult;

Result<AnalysisReference> group_persons(const GroupingContext& c) {
  const auto project_record = ZO_TRY(c.store.load_shared(c.project_id));
  const zo_contracts::Project& project = *project_record;
  std::vector<FaceObservation> observations;
  json::Array inputs;
  std::map<std::string, std::string> versions;
  for (const auto& asset : project.assets) {
    for (const AnalysisReference& reference : asset.analyses) {
      if (reference.tool != AnalysisTool::person) continue;
      const auto signature = ZO_TRY(source_signature(asset.source_path));
      if (reference.source != signature) continue;  // made before the file changed
      AnalysisDocument document = ZO_TRY(load_document(c.files, c.project_id, reference));
      // The first document with an SFace version fixes it for the rest of the walk.
      if (auto gathered = versions.find("sface"); gathered != versions.end()) {
        if (document.version("sface") != gathered->second)
          return std::unexpected(ToolError("model_version_conflict", "不同 SFace 版本的特征不能混合分组"));
      }
      // Each used document's reference goes into the parameters, so the stored grouping tells
      // which results it was built from.
      json::Value input = json::Value::object();
      input.set("asset_id", asset.id);
      input.set("reference", ZO_TRY(zo_contracts::to_json_value(reference)));
      inputs.push_back(std::move(input));
      // For a key that several documents share, the last one walked wins; "sface" cannot change
      // here, because a differing value has already returned an error.
      for (const auto& [key, value] : document.versions) versions.insert_or_assign(key, value);
      if (auto* result = std::get_if<PersonResult>(&document.data.result)) {
        for (auto& face : result->observations) observations.push_back(std::move(face));
      }
    }
  }

  const float threshold = c.request.person.similarity_threshold;
  auto groups = ZO_TRY(zo_person::group(observations, threshold));
  const fs::path folder = ZO_TRY(c.files.artifact_dir(c.project_id, fmt::format("person/groups/{}", c.run_id)));
  // The parameters stay intact through the next call, since the reference below stores the same
  // value.
  json::Value parameters = json::object_of({{"similarity_threshold", threshold},
                                            {"inputs", std::move(inputs)}});
  AnalysisDocument document =
      zo_basics::make_analysis_document(AnalysisTool::person_groups, nullptr, c.run_id, parameters, std::move(groups));
  for (const auto& [key, value] : versions) document.versions.insert_or_assign(key, value);
  ZO_TRY(zo_person::write_document(folder, document));
  const std::string path = ZO_TRY(c.files.artifact_reference(folder / "result.json"));
  // The source is left empty because a grouping spans many assets and has no one file to match.
  AnalysisReference reference{AnalysisTool::person_groups, c.run_id, path, std::nullopt, std::move(parameters)};
  ZO_TRY(record_person_groups(c.store, c.project_id, reference));
  return reference;
}

}  // namespace zo_understanding_agent::analysis
