// Every run that reads a source checks it again once its reading is done, and takes a read that
// failed for a failure: an export on both trim paths, a hand-off's pre-cut clips, a proxy and a
// sample set whose source is copied over (even with the same file), cut short, replaced by a
// shorter take, cut short and put back with its old time (as `cp -p` does over it), or whose reads
// fail (EIO, ETIMEDOUT once, ENXIO, from a library preloaded into ffmpeg) or come back empty while
// the run reads it (in every reader, or in ffmpeg alone, so that the file looks whole to every look
// after the decode), or whose sound's own read fails once with words the failed reads' words leave
// out (EINVAL, ENOENT) or comes back empty once, fail named, and nothing is recorded as made.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "zo_editor/project_update.hpp"
#include "zo_media/files.hpp"
#include "zo_test/env.hpp"
#include "zo_test/files.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/long_frames.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_understanding_agent/visual.hpp"
#include "zo_workflows/export.hpp"
#include "zo_workflows/sampling.hpp"

namespace {

using namespace zo_test::workflows;
using zo_contracts::Project;
using zo_contracts::Result;

// A 3 s take with sound, its index in front, imported as asset "a"; the same file kept aside to
// copy over it, and a 1 s take to replace it with.
struct Take : Studio {
  fs::path file = media / "take.mp4";
  fs::path same = base.path / "same.mp4";
  fs::path shorter = base.path / "shorter.mp4";

  Take() {
    for (const auto& [path, seconds] : {std::pair{same, "3"}, std::pair{shorter, "1"}})
      ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=160x120:rate=10:duration=") + seconds, "-f", "lavfi",
              "-i", std::string("sine=frequency=440:sample_rate=48000:duration=") + seconds, "-pix_fmt", "yuv420p",
              "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-shortest", "-movflags", "+faststart", path.string()});
    put_back();
    auto stored = zo_editor::project::update_project(editor(), project_id, [&](Project& p) {
      zo_contracts::MediaAsset asset = zo_test::media::probed_asset(backend, file, "a");
      asset.name = "take.mp4";
      p.assets.push_back(asset);
      return Result<void>();
    });
    EXPECT_TRUE(stored) << stored.error().to_string();
  }

  // The take as it was imported, dated 2020-01-01, so that a copy over it has another time.
  void put_back() const {
    fs::copy_file(same, file, fs::copy_options::overwrite_existing);
    const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
};

// The reads of the take from its middle on fail with `error` in every child started while it
// lives (of `program` alone, with one; of the one pass among its children with `argument` among
// its arguments, with one): the first `count` of them in each child, or every one.
struct FailingReads {
  zo_test::ScopedEnv preload;
  zo_test::ScopedEnv file;
  zo_test::ScopedEnv from;
  zo_test::ScopedEnv error;
  zo_test::ScopedEnv count;
  zo_test::ScopedEnv program;
  zo_test::ScopedEnv argument;
  explicit FailingReads(const fs::path& take, int errnum = EIO, std::optional<int> times = std::nullopt,
                        std::optional<std::string> only = std::nullopt,
                        std::optional<std::string> pass = std::nullopt)
      : preload("LD_PRELOAD", ZO_READ_FAULT_LIBRARY),
        file("ZO_READ_FAULT_FILE", take.string()),
        from("ZO_READ_FAULT_FROM", std::to_string(fs::file_size(take) / 2)),
        error("ZO_READ_FAULT_ERRNO", std::to_string(errnum)),
        count("ZO_READ_FAULT_COUNT", times ? std::optional(std::to_string(*times)) : std::nullopt),
        program("ZO_READ_FAULT_PROGRAM", std::move(only)),
        argument("ZO_READ_FAULT_ARGUMENT", std::move(pass)) {}
};

Project with_clip(const Take& t, const zo_contracts::RenderProfile& output) {
  Project p = t.project();
  p.timeline.output = output;
  zo_contracts::Clip clip;
  clip.id = "c1";
  clip.asset_id = "a";
  clip.source_in_us = 0;
  clip.source_out_us = 3'000'000;
  p.timeline.clips = {clip};
  return p;
}

Result<void> export_at(const Take& t, const HookedBackend& b, const std::string& run,
                       const zo_contracts::RenderProfile& output) {
  ZO_TRY(zo_workflows::export_video(t.editor(), b, with_clip(t, output), t.run(run)));
  return {};
}

// Whether anything of the run stands as made: its record in the project, or its output under its name.
bool export_kept(const Take& t, const std::string& run) {
  const auto exports = t.project().exports;
  return std::any_of(exports.begin(), exports.end(), [&](const auto& e) { return e.run_id == run; }) ||
         fs::exists(t.artifacts() / "exports" / run / "video.mp4");
}

struct Route {
  std::string name;
  std::function<Result<void>(const Take&, HookedBackend&, const std::string&)> run;
  std::function<bool(const Take&, const std::string&)> kept;
  // Whether it plays the take's sound (a pass of its own reads it).
  bool sound = true;
};

const Route kRoutes[] = {
    // At the take's own size and rate: one ffmpeg trims and encodes the clip.
    {"export, one ffmpeg per clip",
     [](const Take& t, HookedBackend& b, const std::string& run) { return export_at(t, b, run, {160, 120, {10, 1}}); },
     export_kept},
    // Another size and rate: decoded, drawn and encoded.
    {"export, rendered",
     [](const Take& t, HookedBackend& b, const std::string& run) { return export_at(t, b, run, {80, 60, {5, 1}}); },
     export_kept},
    {"hand-off",
     [](const Take& t, HookedBackend& b, const std::string& run) -> Result<void> {
       const std::shared_ptr<zo_contracts::MediaBackend> shared(std::shared_ptr<void>(), &b);
       ZO_TRY(zo_workflows::export_handoff(t.editor(), shared, with_clip(t, {80, 60, {10, 1}}), t.run(run)));
       return {};
     },
     [](const Take& t, const std::string& run) {
       const auto handoffs = t.project().handoffs;
       return std::any_of(handoffs.begin(), handoffs.end(), [&](const auto& h) { return h.run_id == run; }) ||
              fs::exists(t.artifacts() / "handoff" / run);
     }},
    {"proxy",
     [](const Take& t, HookedBackend& b, const std::string& run) -> Result<void> {
       ZO_TRY(zo_workflows::proxy_asset(t.editor(), b, t.project_id, "a", t.run(run)));
       return {};
     },
     [](const Take& t, const std::string& run) {
       const std::string name = "a-" + run + ".mp4";
       const auto proxy = t.project().find_asset("a")->proxy;
       return (proxy && proxy->path.ends_with("/" + name)) || fs::exists(t.artifacts() / "proxies" / name);
     }},
    {"samples",
     [](const Take& t, HookedBackend& b, const std::string& run) -> Result<void> {
       zo_contracts::SampleRequest request;
       request.interval_us = 250'000;
       request.max_width = 80;
       ZO_TRY(zo_workflows::sample_asset(t.editor(), b, t.project_id, "a", request, t.run(run)));
       return {};
     },
     [](const Take& t, const std::string& run) {
       const auto samples = t.project().find_asset("a")->samples;
       return std::any_of(samples.begin(), samples.end(),
                          [&](const auto& f) { return f.image_path.find("/" + run + "/") != std::string::npos; }) ||
              fs::exists(t.artifacts() / "frames" / "a" / run / "samples.json");
     },
     false},
};

enum class When { before_the_pass, after_the_pass };

struct Fault {
  std::string name;
  When when;
  std::function<void(Take&, std::optional<FailingReads>&)> apply;
  std::string code;
  // The system's words the failure names the read with (io_error).
  int errnum = EIO;
  // Applied once the pass is done, after `apply` before it.
  std::function<void(Take&)> then = {};
  // Met by the pass that reads the sound alone.
  bool sound_pass = false;
};

// The reads of the pass that reads the take's sound alone (its output is "-f nut"), the picture's
// passes and every look reading the file whole: a read that stopped short, with words the failed
// reads' words leave out or none.
void sound_reads(std::optional<FailingReads>& reads, const Take& t, int errnum) {
  reads.emplace(t.file, errnum, 1, std::nullopt, "nut");
}

void copy_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

const Fault kFaults[] = {
    {"copied over with the same file", When::before_the_pass, [](Take& t, auto&) { copy_over(t.same, t.file); },
     "source_changed"},
    {"copied over with the same file once read", When::after_the_pass,
     [](Take& t, auto&) { copy_over(t.same, t.file); }, "source_changed"},
    {"cut short", When::before_the_pass,
     [](Take& t, auto&) { fs::resize_file(t.file, fs::file_size(t.file) * 6 / 10); }, "source_changed"},
    {"cut short once read", When::after_the_pass,
     [](Take& t, auto&) { fs::resize_file(t.file, fs::file_size(t.file) * 6 / 10); }, "source_changed"},
    {"replaced by a shorter take", When::before_the_pass, [](Take& t, auto&) { copy_over(t.shorter, t.file); },
     "source_changed"},
    {"replaced by a shorter take once read", When::after_the_pass,
     [](Take& t, auto&) { copy_over(t.shorter, t.file); }, "source_changed"},
    // As `cp -p` over it while the pass reads it: the pass finds it cut short, then the same bytes
    // stand with the same size and time.
    {"cut short and put back with its old time", When::before_the_pass,
     [](Take& t, auto&) {
       zo_test::past_change_time(t.file);
       fs::resize_file(t.file, fs::file_size(t.file) * 4 / 10);
     },
     "source_changed", 0,
     [](Take& t) { t.put_back(); }},
    {"read failing from its middle on", When::before_the_pass,
     [](Take& t, std::optional<FailingReads>& reads) { reads.emplace(t.file); }, "io_error"},
    // A share's soft time-out: one read fails, the next would not.
    {"one read timing out in its middle", When::before_the_pass,
     [](Take& t, std::optional<FailingReads>& reads) { reads.emplace(t.file, ETIMEDOUT, 1); }, "io_error", ETIMEDOUT},
    // A card reader gone.
    {"reads failing from its middle on with its device gone", When::before_the_pass,
     [](Take& t, std::optional<FailingReads>& reads) { reads.emplace(t.file, ENXIO); }, "io_error", ENXIO},
    // Reads that come back empty from its middle on, which ffmpeg takes for the file's end.
    {"reads ending at its middle", When::before_the_pass,
     [](Take& t, std::optional<FailingReads>& reads) { reads.emplace(t.file, 0); }, "media_error", 0},
    // The same in ffmpeg alone: every look at the file after its decode finds it whole, with
    // pictures after where the decode ended.
    {"reads ending at its middle in ffmpeg alone", When::before_the_pass,
     [](Take& t, std::optional<FailingReads>& reads) { reads.emplace(t.file, 0, std::nullopt, "ffmpeg"); },
     "media_error", 0},
    // Once, in the sound's pass alone: ffmpeg takes the read for its input's end and exits 0.
    {"a read of its sound failing once with EINVAL", When::before_the_pass,
     [](Take& t, std::optional<FailingReads>& reads) { sound_reads(reads, t, EINVAL); }, "media_error", 0, {}, true},
    {"a read of its sound failing once with ENOENT", When::before_the_pass,
     [](Take& t, std::optional<FailingReads>& reads) { sound_reads(reads, t, ENOENT); }, "media_error", 0, {}, true},
    {"a read of its sound coming back empty once", When::before_the_pass,
     [](Take& t, std::optional<FailingReads>& reads) { sound_reads(reads, t, 0); }, "media_error", 0, {}, true},
};

TEST(SourceRead, ARunWhoseSourceChangedOrFailedWhileReadFailsNamedAndKeepsNothing) {
  for (const Route& route : kRoutes) {
    Take t;
    int n = 0;
    // Untouched, each route makes its output: the rows below fail only by their fault.
    {
      SCOPED_TRACE(route.name + ", untouched");
      HookedBackend backend(t.backend, [] {});
      const std::string run = "run-" + std::to_string(++n);
      auto made = route.run(t, backend, run);
      ASSERT_TRUE(made) << made.error().to_string();
      ASSERT_TRUE(route.kept(t, run));
    }
    Take fresh;
    for (const Fault& fault : kFaults) {
      if (fault.sound_pass && !route.sound) continue;
      SCOPED_TRACE(route.name + ", " + fault.name);
      fresh.put_back();
      std::optional<FailingReads> reads;
      bool applied = false;
      auto apply = [&] {
        if (!std::exchange(applied, true)) fault.apply(fresh, reads);
      };
      HookedBackend backend(fresh.backend, [] {});
      (fault.when == When::before_the_pass ? backend.before_read : backend.after_read) = apply;
      if (fault.then) backend.after_read = [&] { fault.then(fresh); };
      const std::string run = "run-" + std::to_string(++n);
      auto made = route.run(fresh, backend, run);
      reads.reset();
      ASSERT_TRUE(applied);
      EXPECT_FALSE(route.kept(fresh, run));
      EXPECT_FALSE(made) << "made although the source was " << fault.name;
      if (made) continue;
      EXPECT_EQ(made.error().code, fault.code) << made.error().to_string();
      const std::string details = made.error().details.value_or("");
      if (fault.code == "source_changed") {
        EXPECT_EQ(made.error().message, "原片已变化，请恢复原片或重新导入");
        EXPECT_TRUE(details.starts_with("asset a (" + fresh.file.string() + "): now ")) << details;
      } else if (fault.code == "media_error") {
        EXPECT_EQ(made.error().message, "视频没有完整解码，文件可能不完整");
        EXPECT_TRUE(details.starts_with("asset a (" + fresh.file.string() + "): ")) << details;
      } else {
        EXPECT_NE(details.find(std::string(::strerrordesc_np(fault.errnum)) + " reading " + fresh.file.string()),
                  std::string::npos)
            << details;
      }
    }
  }
}

// A window model that describes every window in the same words.
struct SameWords final : zo_understanding_agent::visual::WindowModel {
  Result<void> ready() override { return {}; }
  Result<zo_contracts::json::Value> describe(const zo_contracts::visual::VisualOptions&,
                                             const zo_contracts::visual::VisualContext&) override {
    return *zo_contracts::json::parse_value(R"({"output": {"title": "t", "description": "d", "claims": [{"text": "c",
        "kind": "observation", "evidence_ids": []}], "uncertainties": [], "scene": {}}})");
  }
};

// The visual understanding reads the take's frames through an ffmpeg that is the system's, with a
// change of the take around its first run that reads the take: a copy that keeps the take's times
// made while the frames are read (`cp -p` of the same bytes over it, such a copy renamed over it,
// the take cut short and then the same bytes put back with their old time) leaves size and time as
// the import recorded them, yet the understanding fails named and nothing of it is recorded.
TEST(SourceRead, AVisualUnderstandingWhoseSourceWasCopiedOverWithItsTimesKeptFailsNamedAndKeepsNothing) {
  struct Row {
    std::string name;
    // Shell lines run before and after the first ffmpeg run that reads "$take"; "$kept" is a copy
    // of the take with its times, "$cut" 40 % of its size.
    std::string before;
    std::string after;
    bool recorded;
  };
  const Row rows[] = {
      {"left alone", ":", ":", true},
      {"cp -p of the same bytes over it", R"(cp -p "$kept" "$take")", ":", false},
      {"a copy with its times renamed over it", R"(cp -p "$kept" "$take.part" && mv "$take.part" "$take")", ":", false},
      {"cut short, then the same bytes put back with their old time", R"(truncate -s "$cut" "$take")",
       R"(cp -p "$kept" "$take")", false},
  };
  Take t;
  const fs::path kept = t.base.path / "kept.mp4";
  fs::copy_file(t.file, kept);
  const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), times, 0), 0);
  const auto files = zo_media::files::MediaFiles::open(t.root);
  ASSERT_TRUE(files) << files.error().to_string();
  zo_contracts::analysis::AnalysisRequest request;
  request.tools = {zo_contracts::analysis::AnalysisTool::visual};
  request.visual.provider = "p";
  request.visual.model = "m";
  request.visual.interval_us = 1'000'000;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    t.put_back();
    const std::string run = "run-" + std::to_string(++n);
    const fs::path tools = t.base.path / run;
    fs::create_directories(tools);
    const fs::path ffmpeg = zo_test::media::fake_tool(
        tools, "ffmpeg",
        fmt::format("take={}; kept={}; cut={}; once={}\n"
                    "case \"$*\" in *\"$take\"*) if mkdir \"$once\" 2>/dev/null; then\n"
                    "  {}\n  ffmpeg \"$@\"; rc=$?\n  {}\n  exit $rc\nfi;; esac\n"
                    "exec ffmpeg \"$@\"",
                    zo_test::media::quote(t.file), zo_test::media::quote(kept), fs::file_size(t.file) * 4 / 10,
                    zo_test::media::quote(tools / "once"), row.before, row.after));
    const zo_media::FfmpegBackend backend(ffmpeg, "ffprobe");
    const auto version = backend.version();
    ASSERT_TRUE(version) << version.error().to_string();
    const zo_understanding_agent::visual::VisualRunContext context{
        t.editor(), backend, *files, t.project_id, request, std::make_shared<SameWords>(), *version};
    // Any change of the take from here on moves its change time.
    zo_test::past_change_time(t.file);
    auto made = zo_understanding_agent::visual::analyze_asset(context, "a", t.run(run), {}, false, nullptr, true);
    EXPECT_TRUE(fs::exists(tools / "once")) << "the take's frames were read";
    const Project project = t.project();
    const auto& analyses = project.find_asset("a")->analyses;
    const bool recorded = std::any_of(analyses.begin(), analyses.end(), [&](const auto& r) {
      return r.tool == zo_contracts::analysis::AnalysisTool::visual && r.run_id == run;
    });
    EXPECT_EQ(recorded, row.recorded);
    if (row.recorded) {
      EXPECT_TRUE(made && made->recorded) << (made ? "partial" : made.error().to_string());
      continue;
    }
    EXPECT_FALSE(fs::exists(t.artifacts() / "visual" / "a" / run / "result.json"));
    EXPECT_FALSE(made) << "understood although the take was " << row.name;
    if (made) continue;
    EXPECT_EQ(made.error().code, "source_changed") << made.error().to_string();
    EXPECT_EQ(made.error().message, "原片已变化，请重新导入后分析");
    EXPECT_TRUE(made.error().details.value_or("").starts_with("asset a (" + t.file.string() + "): now "))
        << made.error().details.value_or("");
  }
}

// A proxy's record states the length of its own file, not the asset's: a record that states less
// than the take holds gives way to the proxy's length, a held last frame lasts in the proxy until
// the stream's end and a last frame after a pause ends where the source's does, as ffmpeg's fps
// filter shows the source, and a take cut short while the proxy reads it fails the run with no
// proxy recorded.
TEST(SourceRead, AProxyRecordsItsOwnLength) {
  struct Row {
    std::string name;
    // Changes the asset before the run; the file whose length the proxy must have.
    std::function<fs::path(Take&)> prepare;
    // Applied as the proxy's pass starts; none for a run that must make its proxy.
    std::function<void(Take&)> fault;
  };
  const Row rows[] = {
      {"a record shorter than the take",
       [](Take& t) {
         EXPECT_TRUE(zo_editor::project::update_project(t.editor(), t.project_id, [](Project& p) {
           p.find_asset("a")->info.duration_us = 2'000'000;
           return Result<void>();
         }));
         return t.file;
       },
       {}},
      {"a held last frame",
       [](Take& t) {
         const fs::path held = zo_test::media::make_long_frames(t.media, "mp4", false);
         EXPECT_TRUE(zo_editor::project::update_project(t.editor(), t.project_id, [&](Project& p) {
           *p.find_asset("a") = zo_test::media::probed_asset(t.backend, held, "a");
           return Result<void>();
         }));
         return held;
       },
       {}},
      {"a source that ends on a pause",
       [](Take& t) {
         // Frames at 30 fps to 1 s, then one at 3 s, the last; the file ends a frame after it.
         const fs::path late = t.media / "late.mp4";
         ffmpeg({"-f", "lavfi", "-i", zo_test::media::kLongFramePicture, "-vf", "select='lt(n,31)+eq(n,90)'",
                 "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", late.string()});
         EXPECT_TRUE(zo_editor::project::update_project(t.editor(), t.project_id, [&](Project& p) {
           *p.find_asset("a") = zo_test::media::probed_asset(t.backend, late, "a");
           return Result<void>();
         }));
         return late;
       },
       {}},
      {"a take cut short as the proxy reads it", [](Take& t) { return t.file; },
       [](Take& t) { fs::resize_file(t.file, fs::file_size(t.file) * 6 / 10); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Take t;
    const fs::path source = row.prepare(t);
    HookedBackend backend(t.backend, [] {});
    if (row.fault) backend.before_read = [&] { row.fault(t); };
    auto proxy = zo_workflows::proxy_asset(t.editor(), backend, t.project_id, "a", t.run("run-1"));
    if (row.fault) {
      ASSERT_FALSE(proxy);
      EXPECT_EQ(proxy.error().code, "source_changed") << proxy.error().to_string();
      EXPECT_FALSE(t.project().find_asset("a")->proxy);
      continue;
    }
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    const fs::path made = t.artifacts() / "proxies" / "a-run-1.mp4";
    auto own = t.backend.probe(made);
    auto whole = t.backend.probe(source);
    ASSERT_TRUE(own) << own.error().to_string();
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(proxy->duration_us, own->duration_us);
    EXPECT_EQ(proxy->duration_us, whole->duration_us);
    // Frame by frame, the proxy over its length shows what the source shows over its own.
    zo_test::media::expect_frames_as(zo_test::media::reference_colours(made, 0, proxy->duration_us),
                                     zo_test::media::reference_colours(source, 0, whole->duration_us));
  }
}

}  // namespace
