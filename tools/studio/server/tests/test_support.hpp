#pragma once
// Helpers of the studio tests: temporary data roots and a counting power layer.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zo_studio/keep_awake.hpp"

namespace zo_test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/zo_studio_XXXXXX";
    path = std::filesystem::canonical(mkdtemp(tmpl));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path write(const std::string& rel, const std::string& text, bool executable = false) const {
    auto p = path / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A data root with the standard config/paths.json under it.
inline void write_paths(const TempDir& root) {
  root.write("config/paths.json",
             R"({"tasks":"data/tasks","artifacts":"data/artifacts","inbox":"data/inbox","runs":"data/runs"})");
}

// Polls `done` every 10 ms for up to `seconds`.
template <class F>
bool eventually(F done, int seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A power layer that records its calls.
struct PowerLog {
  std::mutex mutex;
  int acquired = 0;
  int released = 0;
};

class CountingPower : public zo_studio::Power {
 public:
  explicit CountingPower(std::shared_ptr<PowerLog> log) : log_(std::move(log)) {}
  std::optional<std::uint32_t> acquire() override {
    std::lock_guard l(log_->mutex);
    return static_cast<std::uint32_t>(++log_->acquired);
  }
  void release(std::uint32_t) override {
    std::lock_guard l(log_->mutex);
    ++log_->released;
  }

 private:
  std::shared_ptr<PowerLog> log_;
};

}  // namespace zo_test
