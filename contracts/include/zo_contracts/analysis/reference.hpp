#pragma once
// The small records every analysis result leans on: the tool names, the signature of a source
// file, the reference through which an asset points at a stored result, and a span of media time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::analysis {

// The analysis tools. The same names, in the same order, are the kinds of AnalysisData.
enum class AnalysisTool { temporal, quality, audio, person, person_groups, visual, shake };
ZO_ENUM(AnalysisTool, "temporal", "quality", "audio", "person", "person_groups", "visual", "shake")

// The name of a tool ("person_groups").
std::string_view tool_name(AnalysisTool tool);

// Which state of a source file a result was computed from: its length and its modification time
// in whole milliseconds since 1970. Equal only when both are equal; no tolerance on the time.
struct SourceSignature {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;

  friend bool operator==(const SourceSignature&, const SourceSignature&) = default;
};
ZO_RECORD(SourceSignature, ZO_F(size), ZO_F(modified_ms))

// A stored result document of one analysis run. `result_path` is relative to the data root with
// "/" between components; `source` is absent for a result that belongs to no single file.
struct AnalysisReference {
  AnalysisTool tool = AnalysisTool::temporal;
  std::string run_id;
  std::string result_path;
  std::optional<SourceSignature> source;
  json::Value parameters;

  // A reference whose `result_path` is taken from a path: refused with `invalid_path` when the
  // path is not valid UTF-8 (it could not be stored faithfully); a backslash becomes "/".
  static Result<AnalysisReference> make(AnalysisTool tool, std::string run_id,
                                        const std::filesystem::path& result_path,
                                        std::optional<SourceSignature> source, json::Value parameters);

  friend bool operator==(const AnalysisReference&, const AnalysisReference&) = default;
};
ZO_RECORD(AnalysisReference, ZO_F(tool), ZO_F(run_id), ZO_F(result_path), ZO_F(source), ZO_F(parameters))

// A span of media time in microseconds, half-open: [start_us, end_us). Reading enforces no order
// between the two; the helpers treat a range whose end is not after its start as empty.
struct TimeRange {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;

  bool empty() const { return end_us <= start_us; }
  // end_us - start_us, 0 for an empty range, saturated at the largest i64.
  std::int64_t duration_us() const;
  bool contains(std::int64_t t_us) const { return start_us <= t_us && t_us < end_us; }
  // Whether the two ranges share at least one microsecond.
  bool overlaps(const TimeRange& o) const { return !empty() && !o.empty() && start_us < o.end_us && o.start_us < end_us; }

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};
ZO_RECORD(TimeRange, ZO_F(start_us), ZO_F(end_us))

// The text of a path for a record. A path that is not valid UTF-8 is refused with `invalid_path`
// "路径无效" (the path, invalid bytes replaced, in the details) rather than stored lossily.
Result<std::string> path_text(const std::filesystem::path& path);

}  // namespace zo_contracts::analysis
