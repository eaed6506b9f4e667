#pragma once
// What the benchmarks that import and export share: a project store opened on a data root of their
// own, and a run of theirs saved as running in that root's run files before it starts.

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "zo_contracts/run.hpp"
#include "zo_editor/project.hpp"
#include "zo_observability/files.hpp"

namespace zo_bench {

// The store on `root`, whose config first names the folders in `paths_json`.
inline zo_editor::project::Editor open_store(const std::filesystem::path& root, const char* paths_json) {
  std::filesystem::create_directories(root / "config");
  std::ofstream(root / "config" / "paths.json") << paths_json;
  return must(zo_editor::project::Editor::make(root), "open store");
}

// The run files of `root`, holding the run `id` of `operation` on the task `task_id` as running.
inline zo_observability::files::RunFiles saved_running_run(const std::filesystem::path& root, std::string id,
                                                           std::string task_id, std::string operation) {
  auto files = must(zo_observability::files::RunFiles::open(root), "run files");
  zo_contracts::RunRecord record;
  record.id = std::move(id);
  record.task_id = std::move(task_id);
  record.operation = std::move(operation);
  record.status = zo_contracts::RunStatus::running;
  must(files.save_run(record), "save run");
  return files;
}

}  // namespace zo_bench
