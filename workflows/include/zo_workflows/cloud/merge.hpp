#pragma once
// Three-way merging of the files both sides may change between two syncs: the project record and
// the interaction log. Theirs (the cloud's copy) wins every conflict the structure cannot resolve.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_workflows::cloud::sync {

// "…/interactions.jsonl": merge_lines; any other path: merge_json of the parsed texts, written
// pretty (two blanks, no final newline). invalid_json when mine or theirs is not JSON.
zo_contracts::Result<std::string> merge_text(std::string_view path, const std::optional<std::string>& base,
                                             std::string_view mine, std::string_view theirs);
zo_contracts::json::Value merge_json(const std::optional<zo_contracts::json::Value>& base,
                                     const zo_contracts::json::Value& mine, const zo_contracts::json::Value& theirs);
// What one merge may add to a log from theirs: the latest lines (by "at_ms") within both bounds.
inline constexpr std::size_t kMergedLogLines = 10000;
inline constexpr std::size_t kMergedLogBytes = std::size_t{8} << 20;
// The whole log the service's lines may grow it to, all merges together (mine's lines counted
// first): a quarter of what the sync reads of a file, so the service can never make the log one
// the sync cannot read. Mine's own lines are kept whatever their size.
inline constexpr std::size_t kLogLinesWithService = 200000;
inline constexpr std::size_t kLogBytesWithService = std::size_t{64} << 20;

// Union of two JSON-lines logs: every line of mine as it was and where it was (a blank line, a
// line given twice, one that is not UTF-8 and so spoils only itself), and among them, by "at_ms",
// the lines only theirs has, each once and none blank: at most kMergedLogLines of kMergedLogBytes
// (line feeds counted), the latest, while the merged log stays within kLogLinesWithService and
// kLogBytesWithService. A line of theirs goes before the first line of mine that is later than it
// (a line without "at_ms" counts as 0), else at the end.
std::string merge_lines(std::string_view mine, std::string_view theirs);
// An analysis document whose "versions" carry a "search_package" string.
bool is_package_text(std::string_view text);

}  // namespace zo_workflows::cloud::sync
