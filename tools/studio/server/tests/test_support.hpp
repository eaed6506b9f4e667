#pragma once
// Helpers of the studio tests: temporary data roots and a counting power layer.

#include <fcntl.h>
#include <spawn.h>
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

extern char** environ;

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


// Starts the server binary with `argv` (argv[0] the program), standard output and error into
// dir/out and dir/err. The child's environment is this one without ZORVANE_TOKEN, without the
// variables named in `drop` and without those `env_extra` sets, plus `env_extra`. With
// `in_dir`, the child works in `dir`. Returns the pid, or -1 when it could not start.
inline pid_t spawn_studio(const std::filesystem::path& dir, std::vector<std::string> argv,
                          const std::vector<std::string>& env_extra, const std::vector<std::string>& drop = {},
                          bool in_dir = false) {
  auto name_of = [](std::string_view kv) { return kv.substr(0, kv.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = kv.starts_with("ZORVANE_TOKEN=");
    for (const auto& d : drop) replaced = replaced || name_of(kv) == d + "=";
    for (const auto& x : env_extra) replaced = replaced || name_of(kv) == name_of(x);
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& e : env_extra) env.push_back(e);
  std::vector<char*> ap, ep;
  for (auto& a : argv) ap.push_back(a.data());
  ap.push_back(nullptr);
  for (auto& e : env) ep.push_back(e.data());
  ep.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in_dir) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, ap.data(), ep.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace zo_test
