#pragma once
// The steps of the project file sync (CloudClient::sync) that its files share: the rounds with the
// service (sync_rounds.cpp), what the scan offers (sync_offer.cpp), the gate of every file taken
// (sync_gate.cpp), the service's writes and deletes applied and merged (sync_merge.cpp), and one
// sync of a project at a time (sync_flights.cpp). The bounds: sync_bounds.hpp.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/json/bounds.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_workflows/cloud/client.hpp"
#include "zo_workflows/cloud/scope.hpp"

namespace zo_workflows::cloud::client::file_sync {

using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;
namespace sync = zo_workflows::cloud::sync;

using Clock = std::chrono::steady_clock;

struct Counters {
  std::uint64_t total_ms = 0, prepare_ms = 0, scan_ms = 0, call_ms = 0, apply_ms = 0, ack_ms = 0;
  std::size_t files = 0, rounds = 0, sent_files = 0, sent_bytes = 0, wrote_files = 0, wrote_bytes = 0, deleted = 0;
};

// The interaction log, and the files merged where both sides changed them (it and the project
// records).
bool is_log(std::string_view path);
bool merged_file(std::string_view path);

// ---- The gate (sync_gate.cpp)

// Why the gate keeps the service's copy of a file, and what it found.
struct Refusal {
  std::string reason;
  std::string details;
};

inline constexpr std::string_view kForeignProjectFile = "云端的项目记录指向本项目以外的文件，未采用";
inline constexpr std::string_view kOverBounds = "云端的文件超出记录的上限，未采用";

// What the reader said of a text it could not read.
std::string reader_failure(const zo_contracts::ToolError& e);

// The first path of a record written for `project_id` that does not lie in that project's own
// artifacts (see sync_gate.cpp).
std::optional<std::string> foreign_path(const cloud::sync::Scope& scope, std::string_view project_id,
                                        const zo_contracts::Project& p);

// Why a record's text (of the shape zo_contracts::json::shape_of gives) holds a text longer than a
// save here writes of one: its field, its bytes and the bound; none when every text is within.
std::optional<std::string> text_past_save(std::string_view text, const zo_contracts::json::TextShape& shape);

// The one gate of every file the sync writes (see sync_gate.cpp). A project record that passes is
// handed over in `project_record`.
std::optional<Refusal> gate(const cloud::sync::Scope& scope, std::string_view project_id, std::string_view path,
                            std::string_view text, std::optional<zo_contracts::Project>& project_record);

// ---- What the sync kept and refused (sync_merge.cpp)

// Tells the developer what the sync kept (the service's texts quoted), and keeps it for the result.
void keep(SyncOutcome& outcome, std::string path, std::string reason, std::string details = {});
// Tells the developer which path of the service the sync refused, and keeps it for the result.
void refuse(SyncOutcome& outcome, std::string path, std::string reason);

inline constexpr std::string_view kControlPath = "云端给出的路径含控制字符，未采用";

// Whether a path names a component holding a control character (never a name of this project).
bool control_path(std::string_view path);

// ---- The offer (sync_offer.cpp)

// What the scan offers, and the texts of the merged files as they were offered (the project
// record's as the store's one canonical text of its revision, shared with its other readers).
struct Offer {
  cloud::sync::Manifest manifest;
  std::map<std::string, std::shared_ptr<const std::string>> bases;
};

// Visual results that are search packages (or unreadable) are never offered.
Offer scan_offer(const zo_editor::project::Editor& store, const cloud::sync::Scope& scope, std::string_view project_id);

// Whether `now`, the local text at `path`, is still what the sync offered: the offered digest, or
// absent when the sync did not offer it.
bool unchanged_since_offer(const std::optional<std::string>& now, std::string_view path,
                           const cloud::sync::Manifest& manifest);

// ---- The service's writes and deletes (sync_merge.cpp)

zo_contracts::Result<void> apply_writes(const zo_editor::project::Editor& store, const cloud::sync::Scope& scope,
                                        std::string_view project_id, const zo_contracts::Project& offered_record,
                                        const std::map<std::string, std::string>& writes,
                                        const std::map<std::string, std::shared_ptr<const std::string>>& bases,
                                        const cloud::sync::Manifest& manifest, SyncOutcome& outcome, Counters& n);

// The service never deletes the project record or the log (the user deletes a project here), nor
// a file that is no longer the text it was offered.
zo_contracts::Result<void> apply_deletes(const cloud::sync::Scope& scope, std::string_view project_id,
                                         const std::vector<std::string>& deletes,
                                         const cloud::sync::Manifest& manifest, SyncOutcome& outcome, Counters& n);

// ---- The rounds (sync_rounds.cpp)

// One sync with its "[perf] sync" line.
zo_contracts::Result<SyncOutcome> timed_sync(const CloudClient& client, const zo_editor::project::Editor& store,
                                             std::string_view project_id);

}  // namespace zo_workflows::cloud::client::file_sync
