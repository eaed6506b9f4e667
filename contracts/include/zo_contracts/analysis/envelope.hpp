#pragma once
// AnalysisData: the result of one analysis run, tagged with its kind. The kinds are the tools,
// in the same order, and each carries its own result record.
//
// JSON: {"kind": "<tool name>", "result": {...}}, written kind first. Reading takes the keys in
// either order and skips others; with "kind" first the result is read straight from the text,
// with "result" first it is held as buffered content and read once the kind is known. The array
// form is [kind, result].

#include <variant>

#include "zo_contracts/analysis/faces.hpp"
#include "zo_contracts/analysis/person.hpp"
#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/visual/result.hpp"

namespace zo_contracts::analysis {

struct AnalysisData {
  // Alternative k is the result of the tool with index k.
  using Result = std::variant<TemporalResult, QualityResult, AudioResult, PersonResult, PersonGroupsResult,
                              visual::VisualResult, ShakeResult>;
  Result result;

  AnalysisData() = default;
  template <class R>
    requires std::is_constructible_v<Result, R&&>
  AnalysisData(R&& r) : result(std::forward<R>(r)) {}

  AnalysisTool kind() const { return static_cast<AnalysisTool>(result.index()); }

  // The result when it is of kind R, else nullptr.
  template <class R>
  const R* get() const {
    return std::get_if<R>(&result);
  }

  friend bool operator==(const AnalysisData&, const AnalysisData&) = default;
};

}  // namespace zo_contracts::analysis

namespace zo_contracts::json::detail {
// The envelope reads JSON text itself (so that a result after its kind is decoded in one pass);
// its operations live in envelope.cpp.
template <>
struct Ops<analysis::AnalysisData> {
  static const TypeOps table;
};
}  // namespace zo_contracts::json::detail
