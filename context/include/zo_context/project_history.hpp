#pragma once
// The project history the planner is given: one line per remembered interaction, newest last.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/memory/interaction.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_context {

// Lines "- [label] summary" for the last 20 events of the project's interaction memory; while the
// lines cost more than 3000 (characters + 1 each) and more than one is left, the oldest goes. An
// empty text means no readable events. Errors are those of opening the memory.
zo_contracts::Result<std::string> project_history(const std::filesystem::path& root, std::string_view project_id);

// The same text for events already read, oldest first.
std::string history_text(const std::vector<zo_contracts::memory::InteractionEvent>& events);

}  // namespace zo_context
