#include "zo_contracts/layout.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "test_seams.hpp"

namespace zo_contracts::layout {
namespace {

// Every path ever stored: kept until the process ends, so a pointer handed out stays valid even
// after a test has put another value in its cell.
const std::filesystem::path* keep(std::filesystem::path p) {
  static std::mutex mutex;
  static std::deque<std::filesystem::path> kept;
  std::lock_guard lock(mutex);
  return &kept.emplace_back(std::move(p));
}

// A cell holds a pointer into the kept paths, published with release so that a reader seeing it
// also sees the whole path; reads take no lock.
class Cell {
 public:
  void set(std::filesystem::path p) {
    if (value_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(set_);
    if (value_.load(std::memory_order_acquire)) return;
    value_.store(keep(std::move(p)), std::memory_order_release);
  }
  const std::filesystem::path* get() const { return value_.load(std::memory_order_acquire); }
  const std::filesystem::path* exchange(const std::filesystem::path* p) {
    std::lock_guard lock(set_);
    return value_.exchange(p, std::memory_order_acq_rel);
  }

 private:
  std::mutex set_;
  std::atomic<const std::filesystem::path*> value_{nullptr};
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

Cells replace_for_tests(std::optional<std::filesystem::path> resources, std::optional<std::filesystem::path> models) {
  Cells old;
  old.resources = resources_cell().exchange(resources ? keep(std::move(*resources)) : nullptr);
  old.models = models_cell().exchange(models ? keep(std::move(*models)) : nullptr);
  return old;
}

void restore_for_tests(Cells cells) {
  resources_cell().exchange(cells.resources);
  models_cell().exchange(cells.models);
}

}  // namespace zo_contracts::layout
