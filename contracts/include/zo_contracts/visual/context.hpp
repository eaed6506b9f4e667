#pragma once
// What the model is told about one window of one asset. The contexts of an asset's windows are
// kept together in "context.json" (an array, one per window in window order). Unknown keys are
// skipped; only `location` may be absent (null reads as absent). The invariants of a context the
// system builds are checked where it is built, not by these readers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/visual/evidence.hpp"
#include "zo_contracts/visual/location.hpp"

namespace zo_contracts::visual {

// Whether and how a local analysis's result is used. `available` and `not_detected` summarise
// their one referenced result into the window's local evidence; the others contribute none.
enum class VisualDependencyStatus { available, not_detected, not_run, failed, not_applicable };
ZO_ENUM(VisualDependencyStatus, "available", "not_detected", "not_run", "failed", "not_applicable")

struct VisualDependency {
  analysis::AnalysisTool tool = analysis::AnalysisTool::temporal;
  VisualDependencyStatus status = VisualDependencyStatus::not_run;
  std::vector<analysis::AnalysisReference> references;

  friend bool operator==(const VisualDependency&, const VisualDependency&) = default;
};
ZO_RECORD(VisualDependency, ZO_F(tool), ZO_F(status), ZO_F(references))

struct VisualContext {
  std::string asset_id;
  MediaKind kind = MediaKind::video;
  analysis::SourceSignature source;
  std::int64_t duration_us = 0;
  std::uint32_t width = 0;  // the source's display size (zo_contracts::display_size)
  std::uint32_t height = 0;
  std::string window_id;
  analysis::TimeRange range;
  std::vector<VisualFrameEvidence> frames;
  std::vector<VisualLocalEvidence> local_evidence;
  std::vector<VisualDependency> dependencies;
  std::optional<VisualLocation> location;  // written as null when absent

  friend bool operator==(const VisualContext&, const VisualContext&) = default;
};
// `location` may also be left out of the array form (11 elements).
ZO_RECORD(VisualContext, ZO_F(asset_id), ZO_F(kind), ZO_F(source), ZO_F(duration_us), ZO_F(width), ZO_F(height),
          ZO_F(window_id), ZO_F(range), ZO_F(frames), ZO_F(local_evidence), ZO_F(dependencies), ZO_F(location).def())

// The context as it is kept: every reference to a `person_groups` result whose parameters are an
// object loses its "inputs" member (the list of every participating asset); nothing else changes.
VisualContext slim_for_keeping(VisualContext context);

// The key of a tool's local-evidence values under which an empty list means "found nothing in
// this window": "cuts_us", "issues", "silence", "observations", "groups", "segments"; none for
// `visual`.
std::optional<std::string_view> evidence_list_key(analysis::AnalysisTool tool);

// The status of a dependency whose result was summarised into `values`: `not_detected` when the
// tool's list key holds an empty array, else `available`.
VisualDependencyStatus summarised_status(analysis::AnalysisTool tool, const json::Value& values);

// "context.json": an array of contexts, read from its text (nothing but white space may follow)
// and written indented by two spaces.
Result<std::vector<VisualContext>> read_context_file(std::string_view text);
Result<std::string> context_file_text(const std::vector<VisualContext>& contexts);

}  // namespace zo_contracts::visual
