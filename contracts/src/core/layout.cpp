#include "zo_contracts/layout.hpp"

#include <atomic>
#include <mutex>

namespace zo_contracts::layout {
namespace {

// Set once under call_once; `ready` is published with release so that a reader seeing it set also
// sees the whole path, and reads then take no lock.
class Cell {
 public:
  void set(std::filesystem::path p) {
    std::call_once(once_, [&] {
      value_ = std::move(p);
      ready_.store(true, std::memory_order_release);
    });
  }
  const std::filesystem::path* get() const {
    return ready_.load(std::memory_order_acquire) ? &value_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::filesystem::path value_;
};

Cell& resources_cell() {
  static Cell cell;
  return cell;
}
Cell& models_cell() {
  static Cell cell;
  return cell;
}

}  // namespace

void init(std::optional<std::filesystem::path> resources, std::optional<std::filesystem::path> models) {
  if (resources) resources_cell().set(std::move(*resources));
  if (models) models_cell().set(std::move(*models));
}

const std::filesystem::path* resources() { return resources_cell().get(); }

std::filesystem::path resources_or(const std::filesystem::path& root) {
  const auto* r = resources();
  return r ? *r : root;
}

std::filesystem::path models(const std::filesystem::path& root) {
  if (const auto* m = models_cell().get()) return *m;
  return resources_or(root) / ".tools/models";
}

}  // namespace zo_contracts::layout
