#pragma once
// The resource layout: where the read-only resources and the local models lie, fixed once for the
// whole process at start-up and only read afterwards.
//
// Each cell is set at most once and never cleared (tests alone put other values in for a scope,
// through zo_test::ScopedLayout). A reader that finds a cell empty falls back to the root folder it
// was handed, so components never need the folders passed through every call.

#include <filesystem>
#include <optional>

namespace zo_contracts::layout {

// Stores each given folder into its cell if that cell is still empty; a later value for a set cell
// is dropped silently, an absent one leaves its cell as it is. Safe to call from any thread.
void init(std::optional<std::filesystem::path> resources, std::optional<std::filesystem::path> models);

// The stored resources folder, or nullptr while none is set. The pointer stays valid for the
// lifetime of the process.
const std::filesystem::path* resources();

// The resources folder when set, else `root`: the base a resource reader joins its relative path to.
std::filesystem::path resources_or(const std::filesystem::path& root);

// The models folder: the stored one when set, else ".tools/models" under the stored resources folder
// or, without one, under `root`.
std::filesystem::path models(const std::filesystem::path& root);

}  // namespace zo_contracts::layout
