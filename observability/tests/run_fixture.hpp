/*
 * Gives run tests a record to save and a store to save it in, then the paths to check what landed
 * on disk. A test opens the store from the root, saves a running record, and reads the event file
 * back line by line.
 */
#pragma once
// A temp data root with a run store configured at data/runs, and helpers to look at run files.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/run.hpp"
#include "zo_observability/files.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/files.hpp"

namespace zo_test {



// A closing newline adds no empty last entry: "a\nb\n" gives two lines, so the size can be
// compared with the number of events written.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::string text = read_text(p), line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline zo_contracts::RunRecord running_record(std::string id, std::string task_id, std::uint64_t started_ms = 1000) {
  zo_contracts::RunRecord r;
  r.id = std::move(id);
  r.task_id = std::move(task_id);
  r.operation = "creative_plan";
  r.status = zo_contracts::RunStatus::running;
  r.stage = "starting";
  r.started_ms = started_ms;
  r.updated_ms = started_ms;
  return r;
}

struct RunRoot : DataRoot {
  // Fixed whatever config is passed: one naming another runs folder would leave the paths below
  // pointing at the wrong place.
  std::filesystem::path runs = dir.path / "data" / "runs";
  explicit RunRoot(std::string_view config = R"({"tasks":"data/tasks","runs":"data/runs"})") : DataRoot(config) {}
  zo_observability::files::RunFiles open() const { return *zo_observability::files::RunFiles::open(dir.path); }
  std::filesystem::path run_json(std::string_view id) const { return runs / std::string(id) / "run.json"; }
  std::filesystem::path events(std::string_view id) const { return runs / std::string(id) / "events.jsonl"; }
};

}  // namespace zo_test
