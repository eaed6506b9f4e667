#pragma once
// The ends of runs that their record could not take (a full disk): each run's failed record is kept
// in memory, answered in place of the stored one, and saved again at each later chance. A marker
// "end.json" in the run's folder (the error, or nothing when even that cannot be written) lets the
// next start mark the run failed when the process ends before a save lands.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zo_contracts/run.hpp"

namespace zo_observability::files {
class RunFiles;
}

namespace zo_studio {

inline constexpr const char* kRunEndMarker = "end.json";

class RunEnds {
 public:
  // Keeps the failed record of a run whose end could not be saved and leaves its marker beside
  // `run_file` (best effort).
  void keep(zo_contracts::RunRecord record, const std::filesystem::path& run_file);
  // The kept record of a run, if its end is still unsaved.
  std::optional<zo_contracts::RunRecord> find(const std::string& run_id) const;
  // Saves every kept record again (only over a stored record that still says running); each one
  // saved, or no longer needed, is dropped with its marker.
  void retry(const zo_observability::files::RunFiles& files);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, zo_contracts::RunRecord, std::less<>> records_;
};

// The error of a run's end marker: the error it holds, else io_error naming the record that could
// not be written.
zo_contracts::ToolError run_end_marker_error(const std::filesystem::path& marker, const std::string& record_shown);

}  // namespace zo_studio
