#pragma once
// Start-up and shutdown of `zo-studio`: the process entry and the steps it is made of.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zo_studio/address.hpp"

namespace zo_editor::project {
class Editor;
}

namespace zo_studio {

struct Listener {
  int fd = -1;  // listening, close-on-exec
  SocketAddress bound;
};

// Binds and listens on `addr` (port 0: any free port). With `port_fallback`, and only when the
// address is in use, the next 20 ports (capped at 65535) are tried in turn, then any free port.
std::expected<Listener, std::error_code> bind_listener(const SocketAddress& addr, bool port_fallback);

// Writes {"pid":…,"port":…} to "<path with extension tmp>" and renames it over `path`.
std::expected<void, std::error_code> write_ready_file(const std::filesystem::path& path, std::uint16_t port);

// The lock file of a data root: whoever holds it serves that root.
inline constexpr const char* kRootLockName = "zo-studio.lock";
// The process groups of the live children, for the next start after this process was killed.
inline constexpr const char* kChildGroupsName = "zo-studio.children";

// Claims the data root for this process: an exclusive lock on its lock file, which then holds this
// process's id, kept until the process ends. When another process holds it, the diagnostic names
// the root and that process's id.
std::expected<void, std::string> lock_data_root(const std::filesystem::path& root);

// Start-up, before serving: removes what an atomic write killed midway left in the project folders
// ("<tasks>/<id>/" of the store), the inbox folders ("<inbox>/<id>/"), the plan folders
// ("<artifacts>/<id>/plans/<run>/") and, given the runs folder, the run folders ("<runs>/<run>/"):
// regular files named exactly as zo_basics::is_atomic_temporary says, directly in such a folder,
// and in plan folders also the form earlier versions used there (".<name>.<pid>.<counter>.tmp").
// The cloud sync's temporaries (zo_workflows::cloud::sync::is_sync_temporary) go too, in the project
// folders and in every folder up to eight levels below "<artifacts>/<id>/".
// A run folder left empty (a run refused before its record was saved) is removed. Nothing else is
// touched, links are not followed. Each file removed, or that cannot be removed, is named on
// stderr; returns the files removed.
std::vector<std::filesystem::path> sweep_project_temporaries(const zo_editor::project::Editor& store,
                                                             const std::optional<std::filesystem::path>& runs = {});

// Raises the soft limit of open descriptors to the hard one; returns the soft limit in force
// afterwards (the old one when raising failed, which is reported on stderr).
std::uint64_t raise_descriptor_limit();

// An operating-system error as start-up reports it: "os error 98 (address in use): Address already in use".
std::string os_error_text(const std::error_code& ec);

// The whole process: start-up, serving until a shutdown signal, drain. Returns the exit status.
int main(int argc, char** argv);

}  // namespace zo_studio
