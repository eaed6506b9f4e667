#pragma once
// The resource layout's cells put in for a scope and put back, for the tests alone: they reach it
// through zo_test::ScopedLayout, which includes this file by its path. No product code calls it.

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

}  // namespace zo_contracts::layout
