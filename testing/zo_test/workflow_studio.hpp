#pragma once
// A temp data root with a project, a running run and tiny media made with ffmpeg's lavfi sources.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zo_basics/ids.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_observability/files.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/files.hpp"

namespace zo_test::workflows {

namespace fs = std::filesystem;

using zo_test::write_text;
using zo_test::read_text;
// Runs ffmpeg quietly with the arguments; the test fails when it does.
inline void ffmpeg(std::vector<std::string> args) {
  zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y"});
  for (auto& a : args) cmd.arg(std::move(a));
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
}

// One second of 160x120 at 10 frames per second.
inline void make_video(const fs::path& target) {
  fs::create_directories(target.parent_path());
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-pix_fmt", "yuv420p", "-c:v", "libx264",
          "-f", target.extension() == ".MOV" || target.extension() == ".mov" ? "mov" : "mp4", target.string()});
}

inline void make_still(const fs::path& target) {
  fs::create_directories(target.parent_path());
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120", "-frames:v", "1", "-update", "1", target.string()});
}

// The real backend, with a hook that runs after each thumbnail, sampling or proxy it makes, an
// optional one that runs before each trim, and how many clips it trims at once (one by default).
class HookedBackend final : public zo_contracts::MediaBackend {
 public:
  HookedBackend(const zo_contracts::MediaBackend& real, std::function<void()> after) : real_(real), after_(std::move(after)) {}
  zo_contracts::Result<zo_contracts::MediaInfo> probe(const fs::path& f) const override { return real_.probe(f); }
  zo_contracts::Result<zo_contracts::CaptureProbe> probe_capture(const fs::path& f) const override {
    return real_.probe_capture(f);
  }
  zo_contracts::Result<void> thumbnail(const fs::path& s, const fs::path& t) const override {
    auto out = real_.thumbnail(s, t);
    after_();
    return out;
  }
  zo_contracts::Result<std::vector<zo_contracts::FrameSample>> sample_frames(
      const zo_contracts::MediaAsset& a, const zo_contracts::SampleRequest& r, const fs::path& folder,
      const zo_contracts::ProgressSink& p = {}) const override {
    if (before_read) before_read();
    auto out = real_.sample_frames(a, r, folder, p);
    if (after_read) after_read();
    after_();
    return out;
  }
  zo_contracts::Result<zo_contracts::ProxyReference> create_proxy(
      const zo_contracts::MediaAsset& a, const fs::path& t, const zo_contracts::ProgressSink& p = {}) const override {
    if (before_read) before_read();
    auto out = real_.create_proxy(a, t, p);
    if (after_read) after_read();
    after_();
    return out;
  }
  zo_contracts::Result<void> trim(const zo_contracts::MediaAsset& a, const zo_contracts::Clip& c,
                                  const zo_contracts::RenderProfile& o, const fs::path& t,
                                  const zo_contracts::ProgressSink& p = {}) const override {
    if (before_trim) before_trim(c);
    if (before_read) before_read();
    auto out = [&] {
      if (!on_trim_share || !p) return real_.trim(a, c, o, t, p);
      return real_.trim(a, c, o, t, zo_contracts::ProgressSink([this, p](double share) {
                          on_trim_share(share);
                          p(share);
                          if (after_trim_share) after_trim_share(share);
                        }));
    }();
    if (after_read) after_read();
    return out;
  }
  zo_contracts::Result<void> assemble_video(const std::vector<zo_contracts::VideoSegment>& s,
                                            const zo_contracts::RenderProfile& o, const fs::path& t,
                                            const zo_contracts::ProgressSink& p = {}) const override {
    return real_.assemble_video(s, o, t, p);
  }
  zo_contracts::Result<void> mix_bgm(const fs::path& v, const fs::path& s, const zo_contracts::bgm::BgmClip& b, bool m,
                                     const fs::path& t, const zo_contracts::ProgressSink& p = {}) const override {
    return real_.mix_bgm(v, s, b, m, t, p);
  }
  zo_contracts::Result<void> render_bgm(const fs::path& s, const zo_contracts::bgm::BgmClip& b, std::int64_t d,
                                        const fs::path& t) const override {
    return real_.render_bgm(s, b, d, t);
  }
  zo_contracts::Result<void> check_bgm_format(const fs::path& s) const override { return real_.check_bgm_format(s); }

  std::size_t concurrent_trims() const override { return trims_at_once; }

  std::function<void(const zo_contracts::Clip&)> before_trim;
  // Run just before and just after each trim, sampling or proxy reads its source: where a test
  // changes the source once the run has checked it.
  std::function<void()> before_read;
  std::function<void()> after_read;
  // Hears each share a trim tells before the export does (and may hold it there a while), and
  // after it (with on_trim_share set).
  std::function<void(double)> on_trim_share;
  std::function<void(double)> after_trim_share;
  std::size_t trims_at_once = 1;

 private:
  const zo_contracts::MediaBackend& real_;
  std::function<void()> after_;
};

struct Studio {
  TempDir base;  // the data root and the media beside it
  fs::path root = base.path / "root";
  fs::path media = base.path / "media";  // outside the data root: where the user's footage lies
  std::string project_id;
  zo_media::FfmpegBackend backend;

  Studio() {
    fs::create_directories(media);
    write_paths(root);
    auto project = editor().create(zo_contracts::CreateProject{"trip", {1920, 1080, {30, 1}}});
    EXPECT_TRUE(project.has_value()) << project.error().to_string();
    if (project) project_id = project->id;
  }

  zo_editor::project::Editor editor() const {
    auto e = zo_editor::project::Editor::make(root);
    EXPECT_TRUE(e.has_value()) << e.error().to_string();
    return *e;
  }

  // A running run of the project and its log.
  zo_observability::RunLog run(const std::string& run_id) const {
    auto files = zo_observability::files::RunFiles::open(root);
    EXPECT_TRUE(files.has_value()) << files.error().to_string();
    zo_contracts::RunRecord record;
    record.id = run_id;
    record.task_id = project_id;
    record.operation = "import";
    record.status = zo_contracts::RunStatus::running;
    record.stage = "starting";
    EXPECT_TRUE(files->save_run(record).has_value());
    return zo_observability::RunLog(*files, run_id);
  }

  zo_contracts::Project project() const {
    auto p = editor().load(project_id);
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    return p ? *p : zo_contracts::Project{};
  }

  fs::path artifacts() const { return root / "data" / "artifacts" / project_id; }
  fs::path events(const std::string& run_id) const { return root / "data" / "runs" / run_id / "events.jsonl"; }

  // The warnings a run's record holds, as {stage, details} pairs.
  std::vector<std::pair<std::string, zo_contracts::json::Value>> run_warnings(const std::string& run_id) const {
    std::vector<std::pair<std::string, zo_contracts::json::Value>> out;
    auto files = zo_observability::files::RunFiles::open(root);
    EXPECT_TRUE(files.has_value()) << files.error().to_string();
    if (!files) return out;
    auto record = files->read_run(run_id);
    EXPECT_TRUE(record.has_value()) << record.error().to_string();
    if (record)
      for (const auto& w : record->warnings) out.emplace_back(w.stage, w.details);
    return out;
  }

  std::vector<zo_contracts::json::Value> event_lines(const std::string& run_id) const {
    std::vector<zo_contracts::json::Value> lines;
    std::ifstream in(events(run_id));
    for (std::string line; std::getline(in, line);) {
      auto v = zo_contracts::json::parse_value(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) lines.push_back(*v);
    }
    return lines;
  }
};

// The progress a run's record shows, read every few milliseconds on a thread of its own from the
// watch's making until `stop`, as a client polling the run would see it: each value once, in order.
class ProgressWatch {
 public:
  ProgressWatch(const Studio& studio, std::string run_id)
      : file_(studio.root / "data" / "runs" / run_id / "run.json"), thread_([this] { watch(); }) {}
  ProgressWatch(const ProgressWatch&) = delete;
  ~ProgressWatch() { stop(); }

  // The values seen, the record's last one included.
  std::vector<double> stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Waits until the watch has read the record as it stands now (at most a minute), so that a value
  // the run holds only briefly is seen on any machine.
  void catch_up() {
    std::unique_lock lock(mutex_);
    const std::uint64_t asked = reads_;
    read_.wait_for(lock, std::chrono::minutes(1), [&] { return reads_ >= asked + 2 || done_; });
  }

 private:
  void watch() {
    for (;;) {
      const bool last = done_;
      auto record = zo_contracts::from_json<zo_contracts::RunRecord>(read_text(file_));
      {
        std::lock_guard lock(mutex_);
        if (record && (seen_.empty() || seen_.back() != record->progress)) seen_.push_back(record->progress);
        ++reads_;
      }
      read_.notify_all();
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  fs::path file_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable read_;
  std::uint64_t reads_ = 0;  // whole reads of the record
  std::vector<double> seen_;
  std::thread thread_;
};

}  // namespace zo_test::workflows
