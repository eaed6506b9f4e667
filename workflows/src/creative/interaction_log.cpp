/*
 * Appends one entry to a project's interaction log and turns a failure to open or write it into a
 * diagnostic, so callers are never told and their own work goes on.
 */
#include "zo_workflows/creative/interaction_log.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "zo_basics/diagnostic.hpp"
#include "zo_memory/interactions.hpp"

namespace zo_workflows::creative {

void record_interaction(const std::filesystem::path& root, std::string_view project_id,
                        zo_contracts::memory::InteractionKind kind, std::optional<std::string> run_id,
                        std::string summary, zo_contracts::json::Value data) {
  auto log = zo_memory::Interactions::open(root, project_id);
  // A failed open becomes the same error type as a failed append, so one check below reports both.
  auto done = log ? log->append(kind, std::move(run_id), std::move(summary), std::move(data))
                  : zo_contracts::Result<void>(std::unexpected(log.error()));
  if (!done)
    zo_basics::diagnostic("interaction of project {} not recorded: {}\n", project_id, done.error().to_string());
}

}  // namespace zo_workflows::creative
