#pragma once
// Test support: the process-wide resource layout set for one scope and restored at its end, so a
// test that fixes the resources or models folder leaves nothing to the tests after it.

#include <filesystem>
#include <optional>

#include "../../contracts/src/core/test_seams.hpp"
#include "zo_contracts/layout.hpp"

namespace zo_test {

class ScopedLayout {
 public:
  // The cells hold the given folders for the scope (an absent one is empty, so a later
  // zo_contracts::layout::init fills it as at start-up).
  explicit ScopedLayout(std::optional<std::filesystem::path> resources = std::nullopt,
                        std::optional<std::filesystem::path> models = std::nullopt)
      : old_(zo_contracts::layout::replace_for_tests(std::move(resources), std::move(models))) {}
  ~ScopedLayout() { zo_contracts::layout::restore_for_tests(old_); }
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;

 private:
  zo_contracts::layout::Cells old_;
};

}  // namespace zo_test
