#pragma once
// What every benchmark program needs: stopping with a message, unwrapping results, shell quoting and
// running commands, the best wall time of a few rounds, and files and folders of its own.

#include <errno.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "zo_contracts/tool_error.hpp"

namespace zo_bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

template <class T>
T must(zo_contracts::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// `s` as one single-quoted shell word.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void sh(const std::string& script) {
  const int rc = std::system(script.c_str());
  if (rc != 0) die("shell command failed (" + std::to_string(rc) + "): " + script);
}

// The best wall time of `rounds` runs, in seconds.
inline double best_of(int rounds, const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Wall time and the CPU time of this process and its reaped children, in seconds.
struct Clock {
  double wall = 0;
  double cpu = 0;

  static Clock now() {
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    Clock c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    c.cpu = secs(self.ru_utime) + secs(self.ru_stime) + secs(children.ru_utime) + secs(children.ru_stime);
    return c;
  }
};

// The best wall time of some runs and the cores that run used.
struct Timing {
  double wall = 1e30;
  double cores = 0;

  // Keeps the run from `a` to `b` when it is the fastest so far.
  void keep(const Clock& a, const Clock& b) {
    const double w = b.wall - a.wall;
    if (w < wall) *this = {w, (b.cpu - a.cpu) / w};
  }
};

inline Timing measure(int rounds, const std::function<void()>& run) {
  Timing best;
  for (int i = 0; i < rounds; ++i) {
    const Clock a = Clock::now();
    run();
    best.keep(a, Clock::now());
  }
  return best;
}

// An anchor and the run measured against it, back to back in each of `rounds` rounds, so that both
// see the same load of a shared machine: the best of each.
inline std::pair<Timing, Timing> measure_against(int rounds, const std::function<void()>& anchor,
                                                 const std::function<void()>& run) {
  std::pair<Timing, Timing> best;
  for (int i = 0; i < rounds; ++i) {
    const Clock a = Clock::now();
    anchor();
    const Clock b = Clock::now();
    run();
    best.first.keep(a, b);
    best.second.keep(b, Clock::now());
  }
  return best;
}

// What a figure is held to: a cost at most its bound, or a rate (a speed-up) at least its bound.
enum class Aim { at_most, at_least };

// Beside a figure, its goal and whether the figure meets it, as every bench says it:
// "(goal <= 1.5x: met)" or "(goal <= 1.5x: NOT met)". The shell benches say it alike (goal.sh).
inline std::string goal(double figure, Aim aim, double bound, const char* unit = "x") {
  const bool met = aim == Aim::at_most ? figure <= bound : figure >= bound;
  char text[128];
  std::snprintf(text, sizeof text, "(goal %s %g%s: %s)", aim == Aim::at_most ? "<=" : ">=", bound, unit,
                met ? "met" : "NOT met");
  return text;
}

// Writes `text` to `p`, making its folders; stops the program when it cannot.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) die("cannot write " + p.string());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A folder removed with all it holds when the value goes.
struct RemovedFolder {
  std::filesystem::path dir;
  ~RemovedFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace zo_bench
