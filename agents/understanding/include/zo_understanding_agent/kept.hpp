#pragma once
// What a visual understanding leaves behind: artifacts that may be kept gzip-compressed beside
// their plain name ("context.json" as "context.json.gz"), and the trimmed form of a window
// context that the run keeps.

#include <cstddef>
#include <filesystem>
#include <string>

#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/context.hpp"

namespace zo_understanding_agent::kept {

// Most bytes a kept file may decode to: far above any context or reply file, low enough that a
// hostile stream cannot exhaust memory.
inline constexpr std::size_t max_kept_bytes = std::size_t{256} << 20;

// The whole content of `path`, or, only when that file does not exist, the decoded first gzip
// member of `path` + ".gz". Any other failure of the plain read is returned without trying the
// kept form. Failures are io_error; a broken stream has the decoder's text as details.
zo_contracts::Result<std::string> read_kept(const std::filesystem::path& path);

// Drops the "inputs" member from the parameters of every person-groups reference among the
// context's dependencies; nothing else changes.
void slim_context(zo_contracts::visual::VisualContext& context);

}  // namespace zo_understanding_agent::kept
