#include "zo_editor/export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "zo_basics/ids.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/text.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_editor/timeline.hpp"
#include "zo_render/timing.hpp"

namespace zo_editor {

namespace fs = std::filesystem;
using zo_contracts::ExportRecord;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;

namespace project {

Result<Project> Editor::add_export(std::string_view id, ExportRecord record) const {
  Project saved;
  ZO_TRY(update_project(*this, id, [&](Project& p) -> Result<void> {
    p.exports.push_back(record);
    saved = p;
    return {};
  }));
  return saved;
}

}  // namespace project

namespace export_ {

namespace {

struct Work {
  const project::Editor& store;
  const zo_contracts::MediaBackend& backend;
  const zo_contracts::MediaLocator& locator;
  const Project& project;
  const zo_observability::RunLog& run;
  fs::path folder;
};

// The trims' progress in the run: clip i of n fills the share from i / (n + 1), where its "trim"
// event stands, to (i + 1) / (n + 1). The run hears the sum of what every clip has done, so clips
// trimmed at once move it together and it never passes what the finished clips give.
class TrimProgress {
 public:
  TrimProgress(const zo_observability::RunLog& run, std::size_t n) : run_(run.progress_sink()), done_(n, 0.0) {}
  TrimProgress(const TrimProgress&) = delete;

  // The sink of clip i; used only while this lives.
  zo_contracts::ProgressSink clip(std::size_t i) {
    return zo_contracts::ProgressSink([this, i](double share) { heard(i, share); });
  }

 private:
  void heard(std::size_t i, double share) {
    double total = 0.0;
    {
      std::lock_guard lock(mutex_);
      if (!(share > done_[i])) return;
      total_ += share - done_[i];
      done_[i] = share;
      total = total_;
    }
    run_(total / static_cast<double>(done_.size() + 1));
  }

  zo_contracts::ProgressSink run_;
  std::mutex mutex_;
  std::vector<double> done_;
  double total_ = 0.0;
};

// One clip's trim and the probe of its file, on a thread of its own when the backend takes several
// at once.
struct Trimmed {
  Result<zo_contracts::MediaAsset> located = std::unexpected(ToolError("internal", ""));
  fs::path file;
  std::future<Result<zo_contracts::MediaInfo>> done;
};

Result<zo_contracts::MediaAsset> locate(const Work& w, const zo_contracts::Clip& clip) {
  const zo_contracts::MediaAsset* asset = w.project.find_asset(clip.asset_id);
  if (!asset) return std::unexpected(ToolError("asset_not_found", "镜头引用的素材不存在"));
  zo_contracts::MediaAsset located = *asset;
  fs::path source = ZO_TRY(w.locator.locate(*asset));
  located.source_path = zo_contracts::text::lossy_utf8(source.native());
  return located;
}

Result<zo_contracts::MediaInfo> trim_and_probe(const Work& w, const zo_contracts::MediaAsset& asset,
                                               const zo_contracts::Clip& clip, const fs::path& file,
                                               const zo_contracts::ProgressSink& progress) {
  ZO_TRY(w.backend.trim(asset, clip, w.project.timeline.output, file, progress));
  return w.backend.probe(file);
}

Result<void> trim_event(const Work& w, const zo_contracts::Clip& clip, std::size_t i, std::size_t n) {
  Value fields = zo_contracts::json::object_of({{"asset_id", Value(clip.asset_id)},
                                                {"clip_id", Value(clip.id)}});
  return w.run.event("trim", static_cast<double>(i) / static_cast<double>(n + 1), std::move(fields));
}

// The clips joined into `video`, with the music mixed in when the timeline has a music clip.
Result<void> join(const Work& w, const std::vector<zo_contracts::VideoSegment>& segments, const fs::path& video) {
  const zo_contracts::Timeline& timeline = w.project.timeline;
  if (!timeline.bgm || !w.project.bgm) return w.backend.assemble_video(segments, timeline.output, video);
  fs::path joined = w.folder / "assembled.mp4";
  ZO_TRY(w.backend.assemble_video(segments, timeline.output, joined));
  Value mix = zo_contracts::json::object_of({{"gain_db", Value(timeline.bgm->gain_db)},
                                             {"original_muted", Value(timeline.original_audio_muted)}});
  ZO_TRY(w.run.event("mix_bgm", 0.95, std::move(mix)));
  fs::path song = ZO_TRY(w.store.inside_root(w.project.bgm->file));
  ZO_TRY(w.backend.mix_bgm(joined, song, *timeline.bgm, timeline.original_audio_muted, video));
  std::error_code ec;
  fs::remove(joined, ec);
  return {};
}

Result<ExportRecord> body(const Work& w) {
  const zo_contracts::Timeline& timeline = w.project.timeline;
  fs::path snapshot = w.folder / "timeline.json";
  ZO_TRY(w.store.write_json(snapshot, timeline));

  std::vector<zo_contracts::DerivedClip> clips;
  std::vector<zo_contracts::VideoSegment> segments;
  const std::size_t n = timeline.clips.size();
  auto keep = [&](std::size_t i, const zo_contracts::MediaInfo& info, const fs::path& file) -> Result<void> {
    const zo_contracts::Clip& clip = timeline.clips[i];
    zo_contracts::DerivedClip derived;
    derived.clip_id = clip.id;
    derived.asset_id = clip.asset_id;
    derived.source_in_us = clip.source_in_us;
    derived.source_out_us = clip.source_out_us;
    derived.image_duration_us = clip.image_duration_us;
    derived.path = ZO_TRY(w.store.relative(file));
    derived.duration_us = info.duration_us;
    clips.push_back(std::move(derived));
    segments.push_back({file, info.duration_us});
    return w.store.write_json(w.folder / "clips.json", clips);
  };

  TrimProgress progress(w.run, n);
  const std::size_t width = std::max<std::size_t>(1, w.backend.concurrent_trims());
  if (width == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      const zo_contracts::Clip& clip = timeline.clips[i];
      zo_contracts::MediaAsset located = ZO_TRY(locate(w, clip));
      ZO_TRY(trim_event(w, clip, i, n));
      fs::path file = w.folder / clip_file_name(i + 1);
      zo_contracts::MediaInfo info = ZO_TRY(trim_and_probe(w, located, clip, file, progress.clip(i)));
      ZO_TRY(keep(i, info, file));
    }
  } else {
    // Up to `width` clips are trimmed at once, each into its own file; their events, results and
    // "clips.json" follow the timeline's order, and a failure leaves the folder as trimming one
    // clip after the other would: the clips after the failed one are waited for and removed.
    std::deque<Trimmed> flight;
    std::size_t launched = 0;
    bool refused = false;
    auto launch = [&] {
      const std::size_t i = launched++;
      Trimmed t;
      t.file = w.folder / clip_file_name(i + 1);
      t.located = locate(w, timeline.clips[i]);
      if (!t.located) {
        refused = true;
      } else {
        auto work = [&w, asset = *t.located, &clip = timeline.clips[i], file = t.file, sink = progress.clip(i)] {
          return trim_and_probe(w, asset, clip, file, sink);
        };
        try {
          t.done = std::async(std::launch::async, work);
        } catch (const std::system_error&) {
          std::promise<Result<zo_contracts::MediaInfo>> now;
          now.set_value(work());
          t.done = now.get_future();
        }
      }
      flight.push_back(std::move(t));
    };
    auto abandon = [&]() {
      for (auto& t : flight) {
        if (!t.done.valid()) continue;
        t.done.wait();
        std::error_code ec;
        fs::remove(t.file, ec);
      }
      flight.clear();
    };
    for (std::size_t i = 0; i < n; ++i) {
      while (!refused && launched < n && launched < i + width) launch();
      Trimmed t = std::move(flight.front());
      flight.pop_front();
      if (!t.located) {
        abandon();
        return std::unexpected(t.located.error());
      }
      if (auto told = trim_event(w, timeline.clips[i], i, n); !told) {
        // Trimming in turn, this clip would not have been started.
        flight.push_front(std::move(t));
        abandon();
        return std::unexpected(told.error());
      }
      auto kept = [&]() -> Result<void> {
        zo_contracts::MediaInfo info = ZO_TRY(t.done.get());
        return keep(i, info, t.file);
      }();
      if (!kept) {
        abandon();
        return std::unexpected(kept.error());
      }
    }
  }

  Value assembled = zo_contracts::json::object_of({{"clips", Value(static_cast<std::uint64_t>(n))}});
  ZO_TRY(w.run.event("assemble", 0.9, std::move(assembled)));

  fs::path video = w.folder / "video.mp4";
  ZO_TRY(join(w, segments, video));

  ExportRecord record;
  record.run_id = w.run.run_id();
  record.timeline_version = timeline.version;
  record.timeline_snapshot_path = ZO_TRY(w.store.relative(snapshot));
  record.video_path = ZO_TRY(w.store.relative(video));
  record.clips = std::move(clips);
  ZO_TRY(w.store.write_json(w.folder / "manifest.json", record));
  ZO_TRY(w.store.add_export(w.project.id, record));
  return record;
}

}  // namespace

std::string clip_file_name(std::uint64_t position) { return fmt::format("clip-{:04}.mp4", position); }

Result<ExportRecord> export_video(const project::Editor& store, const zo_contracts::MediaBackend& backend,
                                  const zo_contracts::MediaLocator& locator, Project project,
                                  const zo_observability::RunLog& run) {
  const zo_contracts::Timeline& timeline = project.timeline;
  ZO_TRY(timeline::validate(timeline, project.assets));
  ZO_TRY(timeline::validate_bgm(timeline, project.bgm ? &*project.bgm : nullptr));
  if (timeline.clips.empty()) return std::unexpected(ToolError("empty_timeline", "请先在时间线加入镜头"));
  for (const auto& clip : timeline.clips) ZO_TRY(zo_render::timing::clip_frames(clip, timeline.output));

  // The run id names a folder: it must be a plain id before it is put into a path.
  ZO_TRY(zo_basics::check_plain_id(run.run_id()));
  fs::path folder = ZO_TRY(store.artifact_dir(project.id, "exports/" + run.run_id()));

  auto result = body(Work{store, backend, locator, project, run, folder});
  if (!result && result.error().code == "cancelled") (void)project::remove_path(folder);
  return result;
}

}  // namespace export_
}  // namespace zo_editor
