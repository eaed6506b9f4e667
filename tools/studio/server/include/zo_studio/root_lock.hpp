#pragma once
// The claim of one process on a data root.

#include <expected>
#include <filesystem>
#include <string>

#include "zo_basics/data_path.hpp"

namespace zo_studio {

// The lock file of a data root: whoever holds it serves that root.
using zo_basics::kRootLockName;

// Claims the data root for this process: an exclusive lock on its lock file, which then holds this
// process's id, kept until the process ends. When another process holds it, the diagnostic names
// the root and that process's id.
std::expected<void, std::string> lock_data_root(const std::filesystem::path& root);

}  // namespace zo_studio
