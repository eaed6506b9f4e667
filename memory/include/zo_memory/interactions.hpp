#pragma once
// A project's memory of what the user did with the planner: "interactions.jsonl" in the project's
// folder, one compact InteractionEvent per line, only ever appended to. Callers open it for each
// use; nothing is kept open. An append holds the file (zo_basics::FileHold) against a merge that
// rewrites it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/memory/interaction.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_memory {

class Interactions {
 public:
  // The memory of project `project_id` under the data root. Fails with invalid_id "无效的项目标识"
  // for an id outside ASCII letters, digits, "-" and "_"; io_error / invalid_json for
  // "config/paths.json" (under the resources folder when fixed, else under `root`); invalid_config
  // "缺少任务目录配置" when its "tasks" is not a string; invalid_path when the projects folder or the
  // memory file would lie outside the data root (the project data-path check); not_found "项目不存在"
  // when the project folder is missing. Creates nothing.
  static zo_contracts::Result<Interactions> open(const std::filesystem::path& root, std::string_view project_id);

  // The readable events, oldest first. Never fails: an unreadable file (or one that is not UTF-8)
  // gives none, and a line that does not parse is skipped. CR LF endings read as LF.
  std::vector<zo_contracts::memory::InteractionEvent> read() const;

  // Appends one event stamped with now_ms(), unless the log's last line is an event with the same
  // kind, run id, summary and data (only the file's tail is read for it, never the whole log). A
  // last line left without its line feed by a failed write is ended first, so the new event always
  // starts a line of its own. The line goes to the file in one write and is flushed to the disk.
  zo_contracts::Result<void> append(zo_contracts::memory::InteractionKind kind, std::optional<std::string> run_id,
                                    std::string summary, zo_contracts::json::Value data) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Interactions(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace zo_memory
