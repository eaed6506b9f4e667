// The project store on a temporary data root: save_timeline of a 2,000-clip timeline (read, check,
// atomic pretty write with a full fsync) and the project list over 1,000 projects, both through
// zo_editor::project::Editor. Prints the times and the bytes written at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zo_basics/ids.hpp"
#include "zo_editor/project.hpp"

namespace {
namespace fs = std::filesystem;
using zo_editor::project::Editor;

// Two limits come from the code below: BM_SaveTimeline swaps the last two clips, so kClips must be
// at least 2, and the create averages divide by a fixed 10, so kProjects must be at least 10. With
// 2000 clips over 400 assets, each asset is used by 5 clips.
constexpr int kClips = 2000;
constexpr int kAssets = 400;
constexpr int kProjects = 1000;
constexpr int kListedAssets = 20;

// The shipped layout of "config/paths.json".
constexpr const char* kPathsJson = R"({
  "tasks": "data/tasks",
  "artifacts": "data/artifacts",
  "inbox": "data/inbox",
  "runs": "data/runs"
})";

// Owns a throwaway folder from construction to destruction. Copying is deleted because the
// destructor removes the folder, and a copy would remove it under the other owner.
struct DataRoot {
  fs::path path;
  DataRoot() {
    path = fs::canonical(fs::temp_directory_path()) / ("zo-editor-bench-" + zo_basics::new_id());
    fs::create_directories(path / "config");
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a member declared after the DataRoot can open the store.
    std::ofstream(path / "config" / "paths.json", std::ios::binary) << kPathsJson;
  }
  ~DataRoot() {
    // With an error_code a failed removal is ignored; the throwing overload would end the program
    // from inside a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;
};

// std::exit still destroys function-local statics that were fully built, so their data roots are
// removed on this path too.
[[noreturn]] void die(const char* what, const zo_contracts::ToolError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.to_string().c_str());
  std::exit(1);
}

// Unwraps a Result for setup steps: an error ends the process, so callers can use the value
// unchecked.
template <class T>
T must(zo_contracts::Result<T> r, const char* what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

zo_contracts::RenderProfile hd() { return {1920, 1080, {30, 1}}; }

// A video asset shaped like an imported one: probe, thumbnail and a few frame samples.
zo_contracts::MediaAsset video_asset(int i) {
  zo_contracts::MediaAsset a;
  a.id = zo_basics::new_id();
  a.name = "IMG_" + std::to_string(1000 + i) + ".MOV";
  a.source_path = "/home/someone/Videos/Trip 2026/Day " + std::to_string(i % 12) + "/" + a.name;
  // The cast makes the product 64-bit. Sizes step by 7919 bytes and times by one minute, so no two
  // assets of a project share them.
  a.source_size = 180'000'000 + static_cast<std::uint64_t>(i) * 7919;
  a.source_modified_ms = 1760000000000 + static_cast<std::uint64_t>(i) * 60'000;
  a.source_created_ms = a.source_modified_ms;
  a.info.kind = zo_contracts::MediaKind::video;
  a.info.duration_us = 60'000'000;
  a.info.width = 1920;
  a.info.height = 1080;
  a.info.video_codec = "hevc";
  a.info.frame_rate = zo_contracts::Rational{30000, 1001};
  a.info.time_base = zo_contracts::Rational{1, 600};
  a.info.has_audio = true;
  a.info.audio_codec = "aac";
  a.info.audio_sample_rate = 48000;
  a.thumbnail_path = "data/artifacts/p/thumbnails/" + a.id + ".jpg";
  // Samples lie 10 s apart from 0 to 50 s, inside the 60 s duration. The second time is 33,367 us
  // later, one frame at 30000/1001.
  for (int s = 0; s < 6; ++s) {
    a.samples.push_back(zo_contracts::FrameSample{a.id, s * 10'000'000LL, s * 10'000'000LL + 33'367,
                                                  "data/artifacts/p/frames/" + a.id + "/frame-00000" +
                                                      std::to_string(s + 1) + ".jpg",
                                                  640, 360});
  }
  return a;
}

// A project with `assets` video assets and a timeline of `clips` back-to-back clips over them.
// `create` makes it through the store; otherwise its record is written directly, which skips the
// by-name link rebuild (a read of every project) that each create does.
zo_contracts::Project fill(const Editor& editor, const std::string& name, int assets, int clips, bool create) {
  zo_contracts::Project p;
  if (create) {
    p = must(editor.create(zo_contracts::CreateProject{name, hd()}), "create");
  } else {
    // This branch bypasses the store's create, so the id, the timeline's link to it and the output
    // profile must be set by hand.
    p.id = zo_basics::new_id();
    p.name = name;
    p.timeline.project_id = p.id;
    p.timeline.output = hd();
  }
  for (int i = 0; i < assets; ++i) p.assets.push_back(video_asset(i));
  std::int64_t at = 0;
  // Assets are reused in turn, so `assets` must be above zero when `clips` is. Clip 8 takes asset
  // 8 (given more than 8), starts 1 s into it and runs 1.5 + 3 * 0.25 = 2.25 s; no clip reaches
  // past 8.5 s of its 60 s source.
  for (int i = 0; i < clips; ++i) {
    zo_contracts::Clip c;
    c.id = zo_basics::new_id();
    c.asset_id = p.assets[static_cast<std::size_t>(i % assets)].id;
    c.source_in_us = (i % 7) * 1'000'000;
    c.source_out_us = c.source_in_us + 1'500'000 + (i % 5) * 250'000;
    c.timeline_start_us = at;
    at += c.source_out_us - c.source_in_us;
    p.timeline.clips.push_back(std::move(c));
  }
  // Held until the function returns, so it covers both the path lookup and the write.
  auto lock = editor.write_lock();
  auto file = must(editor.task_path(p.id), "task path");
  if (auto w = editor.write_json(file, p); !w) die("write project", w.error());
  return p;
}

// Collected while the benchmarks run and printed by main afterwards. A benchmark that is filtered
// out leaves its figures at zero.
struct Figures {
  double save_ms = 0;
  std::uintmax_t save_bytes = 0;
  double list_ms = 0;
  std::uintmax_t list_bytes = 0;  // all project.json files read by one list
  double list_bare_ms = 0;
  std::uintmax_t list_bare_bytes = 0;
  double create_first_ms = 0, create_last_ms = 0;
};
Figures g;

// Sums the sizes on disk; an entry without a readable project.json is skipped.
std::uintmax_t tasks_bytes(const Editor& e) {
  std::uintmax_t total = 0;
  for (const auto& d : fs::directory_iterator(e.root() / e.tasks())) {
    std::error_code ec;
    auto n = fs::file_size(d.path() / "project.json", ec);
    if (!ec) total += n;
  }
  return total;
}

// Built once: Google Benchmark calls a benchmark several times while it sizes the run.
struct SaveRoot {
  // Members are initialised in this order and destroyed in reverse: the folder must exist before
  // the store opens on it, and it goes last.
  DataRoot root;
  Editor editor = must(Editor::make(root.path), "open store");
  zo_contracts::Project project = fill(editor, "Trip", kAssets, kClips, true);
  zo_contracts::Timeline timeline = project.timeline;
  fs::path file = must(editor.task_path(project.id), "task path");
};

void BM_SaveTimeline(benchmark::State& state) {
  static SaveRoot s;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    // An edit: the last two clips swap places, then the timeline is laid out again.
    auto& clips = s.timeline.clips;
    // The last two clips run 2.25 s and 2.5 s, so each swap moves the start of the last one, and
    // the timeline differs from the one saved before.
    std::swap(clips[kClips - 1], clips[kClips - 2]);
    std::int64_t at = 0;
    for (auto& c : clips) {
      c.timeline_start_us = at;
      at += c.source_out_us - c.source_in_us;
    }
    auto saved = s.editor.save_timeline(s.project.id, s.timeline);
    if (!saved) {
      state.SkipWithError(saved.error().to_string().c_str());
      return;
    }
    // Carries the stored version into the next iteration, which would otherwise send the version
    // from before this save.
    s.timeline.version = saved->timeline.version;
    bytes += fs::file_size(s.file);
  }
  state.counters["bytes_per_save"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The library may call this function several times; the last call's size is the one kept.
  g.save_bytes = fs::file_size(s.file);
}

// One data root of kProjects projects for the list runs; `bare` leaves them as created.
struct ListRoot {
  DataRoot root;
  Editor editor = must(Editor::make(root.path), "open store");
  explicit ListRoot(bool bare) {
    for (int i = 0; i < kProjects; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      // Names count down from "Project 1000" to "Project 1", the reverse of creation order.
      std::string name = "Project " + std::to_string(kProjects - i);
      if (bare)
        (void)must(editor.create(zo_contracts::CreateProject{name, hd()}), "create");
      else
        (void)fill(editor, name, kListedAssets, kListedAssets * 2, false);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // Adding a tenth of each of ten times gives their mean: projects 0 to 9 here, 990 to 999
      // below.
      if (bare && i < 10) g.create_first_ms += ms / 10;
      if (bare && i >= kProjects - 10) g.create_last_ms += ms / 10;
    }
  }
};

void run_list(benchmark::State& state, ListRoot& lr, bool bare) {
  std::size_t listed = 0;
  for (auto _ : state) {
    auto list = lr.editor.list();
    if (!list) {
      state.SkipWithError(list.error().to_string().c_str());
      return;
    }
    listed = list->size();
    benchmark::DoNotOptimize(list);
  }
  // A short list would make the time look better than it is, so the run is marked as failed.
  if (listed != kProjects) state.SkipWithError("list did not name every project");
  // Measured after the loop, so walking the folder is not timed. The throughput below counts every
  // project.json once per iteration.
  std::uintmax_t bytes = tasks_bytes(lr.editor);
  state.counters["projects"] = static_cast<double>(listed);
  state.counters["bytes_read"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  (bare ? g.list_bare_bytes : g.list_bytes) = bytes;
}

void BM_ListBare(benchmark::State& state) {
  // Built on the first call, before the timed loop, and reused by later calls.
  static ListRoot lr(true);
  run_list(state, lr, true);
}
void BM_ListFilled(benchmark::State& state) {
  static ListRoot lr(false);
  run_list(state, lr, false);
}

// The millisecond unit is relied on: TimeReporter stores the adjusted time as it comes, and main
// prints it as ms.
BENCHMARK(BM_SaveTimeline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListBare)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListFilled)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      double ms = r.GetAdjustedRealTime();  // in the benchmark's unit, milliseconds here
      // The library appends settings such as the minimum time to the name, hence the prefix match.
      std::string n = r.benchmark_name();
      if (n.starts_with("BM_SaveTimeline")) g.save_ms = ms;
      if (n.starts_with("BM_ListBare")) g.list_bare_ms = ms;
      if (n.starts_with("BM_ListFilled")) g.list_ms = ms;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nsave_timeline, %d clips over %d assets: %.2f ms per save, %ju bytes written per save\n", kClips,
              kAssets, g.save_ms, g.save_bytes);
  // Milliseconds * 1000 / kProjects gives microseconds per project: a 50 ms list of 1000 projects
  // is 50 us each.
  std::printf("list, %d projects as created:        %.2f ms (%.1f us per project), %ju bytes read\n", kProjects,
              g.list_bare_ms, g.list_bare_ms * 1000 / kProjects, g.list_bare_bytes);
  std::printf("list, %d projects of %d assets, %d clips: %.2f ms (%.1f us per project), %ju bytes read\n", kProjects,
              kListedAssets, kListedAssets * 2, g.list_ms, g.list_ms * 1000 / kProjects, g.list_bytes);
  // Stays zero unless BM_ListBare ran, since only its setup times the creates.
  if (g.create_last_ms > 0)
    std::printf("create: %.2f ms per project for the first 10, %.2f ms for the last 10 of %d (links rebuilt from "
                "every project)\n",
                g.create_first_ms, g.create_last_ms, kProjects);
  benchmark::Shutdown();
}
