// What it costs to have every answer on the disk, on the file system of a folder (the first
// argument, else the temporary folder): the three shapes of work the server answers, each timed as
// it is done now and as it was done before the folders and the children's outputs were flushed.
//  - a save: a 200 KB project file through write_atomic (file synced, renamed, folder synced);
//  - an import: a new asset folder chain (three new folders, each flushed in its parent) and a
//    30 KB thumbnail a child wrote, flushed under its name;
//  - an export: a 20 MB video and four 2 MB clips a child wrote, each flushed under its name.
// Prints the median milliseconds of each, before and now, and the difference.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"

namespace {

namespace fs = std::filesystem;
using zo_bench::die;
using zo_bench::must;

constexpr int kRounds = 15;

// The median wall time of `kRounds` runs of `run` (after `prepare`, untimed), in milliseconds.
double median_ms(const std::function<void(int)>& prepare, const std::function<void(int)>& run) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    prepare(i);
    const auto t0 = std::chrono::steady_clock::now();
    run(i);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A file written as a child writes it: plain writes, nothing flushed.
void child_writes(const fs::path& file, std::size_t bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) die("cannot write " + file.string());
  std::string block(1 << 16, 'x');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    if (!zo_basics::write_all(fd, std::string_view(block.data(), n))) die("cannot write " + file.string());
    left -= n;
  }
  ::close(fd);
}

// The earlier save: the file synced and renamed, the folder left alone.
void save_before(const fs::path& target, const std::string& bytes) {
  const fs::path temp = target.parent_path() / ("." + zo_basics::new_id() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || !zo_basics::write_all(fd, bytes) || ::fsync(fd) != 0) die("cannot save " + target.string());
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) die("cannot rename onto " + target.string());
}

struct Row {
  const char* shape;
  double before, now;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path root = base / ("zo-durability-bench-" + zo_basics::new_id());
  fs::create_directories(root);
  std::vector<Row> rows;

  {
    const std::string project(200 * 1024, 'p');
    const fs::path target = root / "project.json";
    const auto none = [](int) {};
    rows.push_back({"save (200 KB project file)", median_ms(none, [&](int) { save_before(target, project); }),
                    median_ms(none, [&](int) {
                      must(zo_basics::write_atomic(target, project, zo_basics::Sync::full), "save");
                    })});
  }
  {
    const auto folders = [&](int i, const char* kind) { return root / kind / std::to_string(i) / "assets" / "a1"; };
    const auto thumbnail = [&](int i, const char* kind) { return folders(i, kind) / "thumb.jpg"; };
    const double before = median_ms([](int) {},
                                    [&](int i) {
                                      fs::create_directories(folders(i, "before"));
                                      child_writes(thumbnail(i, "before"), 30 * 1024);
                                    });
    const double now = median_ms([](int) {},
                                 [&](int i) {
                                   must(zo_basics::create_folders(folders(i, "now")), "folders");
                                   child_writes(thumbnail(i, "now"), 30 * 1024);
                                   must(zo_basics::make_durable(thumbnail(i, "now")), "thumbnail");
                                 });
    rows.push_back({"import (3 new folders, 30 KB thumbnail)", before, now});
  }
  {
    const fs::path folder = root / "export";
    fs::create_directories(folder);
    const auto written = [&](int k) { return folder / ("." + std::to_string(k) + ".tmp.mp4"); };
    const auto target = [&](int k) { return folder / (k == 0 ? std::string("video.mp4") : "clip-" + std::to_string(k) + ".mp4"); };
    const auto children = [&](int) {
      for (int k = 0; k < 5; ++k) child_writes(written(k), k == 0 ? 20u << 20 : 2u << 20);
    };
    const double before = median_ms(children, [&](int) {
      for (int k = 0; k < 5; ++k)
        if (::rename(written(k).c_str(), target(k).c_str()) != 0) die("cannot rename the export");
    });
    const double now = median_ms(children, [&](int) {
      for (int k = 0; k < 5; ++k) must(zo_basics::make_durable(written(k), target(k)), "export");
    });
    rows.push_back({"export (20 MB video, four 2 MB clips)", before, now});
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("median of %d, ms, on %s\n%-42s %10s %10s %10s\n", kRounds, base.c_str(), "shape", "before", "now",
              "added");
  for (const Row& r : rows) std::printf("%-42s %10.2f %10.2f %10.2f\n", r.shape, r.before, r.now, r.now - r.before);
  return 0;
}
