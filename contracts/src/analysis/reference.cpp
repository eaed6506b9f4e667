#include "zo_contracts/analysis/reference.hpp"

#include <algorithm>
#include <limits>

#include "zo_contracts/text.hpp"

namespace zo_contracts::analysis {

std::string_view tool_name(AnalysisTool tool) {
  return json::detail::enum_desc<AnalysisTool>().names[static_cast<std::size_t>(tool)];
}

std::int64_t TimeRange::duration_us() const {
  if (empty()) return 0;
  // Unsigned difference: end - start can exceed the i64 range for extreme values.
  std::uint64_t d = static_cast<std::uint64_t>(end_us) - static_cast<std::uint64_t>(start_us);
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(d, max));
}

Result<std::string> path_text(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!json::valid_utf8(s)) return std::unexpected(ToolError("invalid_path", "路径无效").with_details(text::lossy_utf8(s)));
  return s;
}

Result<AnalysisReference> AnalysisReference::make(AnalysisTool tool, std::string run_id,
                                                  const std::filesystem::path& result_path,
                                                  std::optional<SourceSignature> source, json::Value parameters) {
  std::string text = ZO_TRY(path_text(result_path));
  std::replace(text.begin(), text.end(), '\\', '/');
  return AnalysisReference{tool, std::move(run_id), std::move(text), source, std::move(parameters)};
}

}  // namespace zo_contracts::analysis
