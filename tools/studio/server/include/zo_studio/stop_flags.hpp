#pragma once
// Stop flags of stoppable runs: a run registers its media backend's flag under its run id while its
// work lasts; the stop route finds it there and sets it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zo_studio {

// Shared with the run's media backend; false when made, never cleared once set.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The process-wide map run id → flag, one mutex held for one map operation at a time.
struct StopMap {
  std::mutex mutex;
  std::unordered_map<std::string, StopFlag> flags;
  // Set by stop_all: a flag registered afterwards is set as it is registered.
  bool stopping = false;

  // The flag registered under the run id, if any (taken under the mutex, set after by the caller).
  StopFlag find(const std::string& run_id);
  // The server's drain: every registered flag is set, and every one registered from now on.
  void stop_all();
};

// A run's entry in the map: made by the constructor, removed by the destructor.
class StopRegistration {
 public:
  // Registers `flag` under `run_id`, replacing an earlier flag of that id.
  StopRegistration(std::shared_ptr<StopMap> stops, std::string run_id, StopFlag flag);
  StopRegistration(StopRegistration&& o) noexcept = default;
  StopRegistration& operator=(StopRegistration&&) = delete;
  StopRegistration(const StopRegistration&) = delete;
  StopRegistration& operator=(const StopRegistration&) = delete;
  // Removes the entry of the run id, whatever flag it holds now.
  ~StopRegistration();

 private:
  std::shared_ptr<StopMap> stops_;
  std::string run_id_;
};

}  // namespace zo_studio
