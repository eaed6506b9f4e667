#include "zo_contracts/analysis/reference.hpp"

#include <algorithm>
#include <limits>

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

namespace {
// Length of the valid UTF-8 sequence starting at s[i] (0 when invalid).
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}
}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<std::string> path_text(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!json::valid_utf8(s)) return std::unexpected(ToolError("invalid_path", "路径无效").with_details(lossy_utf8(s)));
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
