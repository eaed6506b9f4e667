#pragma once
// What tests reach in the run files that no product code calls. Declared for the tests alone,
// which include this file by its path; each is defined beside the state it reaches.

#include <cstddef>
#include <functional>
#include <string_view>

namespace zo_observability::files {

// Told the run id and the bytes of every record saved while it lasts: how a test sees what a run
// writes to the disk, by the writes themselves rather than by timing. One at a time; the one before
// comes back at the end of the scope.
class ScopedSaveWatch {
 public:
  using Watch = std::function<void(std::string_view run_id, std::size_t bytes)>;
  explicit ScopedSaveWatch(Watch watch);
  ~ScopedSaveWatch();
  ScopedSaveWatch(const ScopedSaveWatch&) = delete;
  ScopedSaveWatch& operator=(const ScopedSaveWatch&) = delete;

 private:
  Watch previous_;
};

}  // namespace zo_observability::files
