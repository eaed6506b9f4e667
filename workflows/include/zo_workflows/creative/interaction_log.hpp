#pragma once
// Recording what the user did with a plan in the project's "interactions.jsonl". Called once the
// change is stored: a log that cannot be opened or appended to is named on stderr and changes
// nothing for the caller.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/memory/interaction.hpp"

namespace zo_workflows::creative {

void record_interaction(const std::filesystem::path& root, std::string_view project_id,
                        zo_contracts::memory::InteractionKind kind, std::optional<std::string> run_id,
                        std::string summary, zo_contracts::json::Value data);

}  // namespace zo_workflows::creative
