#pragma once
// What tests reach in the shared records that no product code calls: the resource layout's cells,
// put in for a scope and put back (through zo_test::ScopedLayout), and the files a task limit is
// read from. Declared for the tests alone, which include this file by its path.

#include <filesystem>
#include <optional>

namespace zo_contracts::layout {

// What the two cells hold.
struct Cells {
  const std::filesystem::path* resources = nullptr;
  const std::filesystem::path* models = nullptr;
};
// Puts the given folders into the cells (an absent one empties its cell), whatever they held, and
// returns what they held for restore_for_tests. Pointers handed out before stay valid.
Cells replace_for_tests(std::optional<std::filesystem::path> resources, std::optional<std::filesystem::path> models);
void restore_for_tests(Cells cells);

// The process's cgroup list ("/proc/self/cgroup") and the cgroup file system's mount
// ("/sys/fs/cgroup") that limit_note reads; returns what they were.
struct CgroupFiles {
  std::filesystem::path proc_cgroup;
  std::filesystem::path mount;
};
CgroupFiles replace_cgroup_files_for_tests(CgroupFiles files);

}  // namespace zo_contracts::layout
