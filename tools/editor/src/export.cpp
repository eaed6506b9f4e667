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

#include "trim_progress.hpp"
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

// Where the passes lie on the run's bar, by their work. The trims render every clip's output frames
// (each clip by its own frames); the join decodes and encodes all those frames once more, as much
// work again; the music mix copies the picture and encodes only the sound, counted as a tenth of
// that. The passes end at 0.99: the run reaches 1 only when it is done.
constexpr double kJoinWork = 1.0;  // per frame the trims render
constexpr double kMixWork = 0.1;
constexpr double kPassesEnd = 0.99;

struct Bar {
  double trims_end;  // the join's "assemble" event
  double join_end;   // the mix's "mix_bgm" event, or the passes' end without music
};

Bar bar_of(const Project& project) {
  const bool music = project.timeline.bgm && project.bgm;
  const double total = 1.0 + kJoinWork + (music ? kMixWork : 0.0);
  return {kPassesEnd / total, kPassesEnd * (1.0 + kJoinWork) / total};
}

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

// A clip whose source changed while it was read is no clip of the asset: its file goes.
Result<zo_contracts::MediaInfo> trim_and_probe(const Work& w, const zo_contracts::MediaAsset& asset,
                                               const zo_contracts::Clip& clip, const fs::path& file,
                                               const zo_contracts::ProgressSink& progress) {
  auto read = zo_contracts::after_reading(
      w.locator, asset, [&] { return w.backend.trim(asset, clip, w.project.timeline.output, file, progress); });
  if (!read) {
    std::error_code ec;
    fs::remove(file, ec);
    return std::unexpected(std::move(read).error());
  }
  return w.backend.probe(file);
}

Result<void> trim_event(const Work& w, const zo_contracts::Clip& clip, const TrimProgress& progress, std::size_t i) {
  Value fields = zo_contracts::json::object_of({{"asset_id", Value(clip.asset_id)},
                                                {"clip_id", Value(clip.id)}});
  return w.run.event("trim", progress.start(i), std::move(fields));
}

// The clips finished so far, in timeline order: their records, rewritten to "clips.json" after
// each one, and the files to join.
struct Finished {
  std::vector<zo_contracts::DerivedClip> clips;
  std::vector<zo_contracts::VideoSegment> segments;

  Result<void> keep(const Work& w, std::size_t i, const zo_contracts::MediaInfo& info, const fs::path& file) {
    const zo_contracts::Clip& clip = w.project.timeline.clips[i];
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
  }
};

Result<void> trim_in_turn(const Work& w, TrimProgress& progress, Finished& done) {
  const auto& all = w.project.timeline.clips;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const zo_contracts::Clip& clip = all[i];
    zo_contracts::MediaAsset located = ZO_TRY(locate(w, clip));
    ZO_TRY(trim_event(w, clip, progress, i));
    fs::path file = w.folder / clip_file_name(i + 1);
    zo_contracts::MediaInfo info = ZO_TRY(trim_and_probe(w, located, clip, file, progress.clip(i)));
    ZO_TRY(done.keep(w, i, info, file));
  }
  return {};
}

// Up to `width` clips are trimmed at once, each into its own file; their events, results and
// "clips.json" follow the timeline's order, and a failure leaves the folder as trimming one clip
// after the other would: the clips after the failed one are waited for and removed.
Result<void> trim_in_flight(const Work& w, std::size_t width, TrimProgress& progress, Finished& done) {
  const auto& all = w.project.timeline.clips;
  const std::size_t n = all.size();
  std::deque<Trimmed> flight;
  std::size_t launched = 0;
  bool refused = false;
  auto launch = [&] {
    const std::size_t i = launched++;
    Trimmed t;
    t.file = w.folder / clip_file_name(i + 1);
    t.located = locate(w, all[i]);
    if (!t.located) {
      refused = true;
    } else {
      auto work = [&w, asset = *t.located, &clip = all[i], file = t.file, sink = progress.clip(i)] {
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
    if (auto told = trim_event(w, all[i], progress, i); !told) {
      // Trimming in turn, this clip would not have been started.
      flight.push_front(std::move(t));
      abandon();
      return std::unexpected(told.error());
    }
    auto kept = [&]() -> Result<void> {
      zo_contracts::MediaInfo info = ZO_TRY(t.done.get());
      return done.keep(w, i, info, t.file);
    }();
    if (!kept) {
      abandon();
      return std::unexpected(kept.error());
    }
  }
  return {};
}

// The finished clips joined into "video.mp4", with the music mixed in when the timeline has it.
Result<fs::path> join_clips(const Work& w, const std::vector<zo_contracts::VideoSegment>& segments) {
  const zo_contracts::Timeline& timeline = w.project.timeline;
  Value assembled = zo_contracts::json::object_of(
      {{"clips", Value(static_cast<std::uint64_t>(timeline.clips.size()))}});
  const Bar bar = bar_of(w.project);
  ZO_TRY(w.run.event("assemble", bar.trims_end, std::move(assembled)));

  fs::path video = w.folder / "video.mp4";
  // The join moves the run from its "assemble" event on, and the mix from its "mix_bgm" event, as
  // ffmpeg reports; neither reaches 1 before the run is done.
  const zo_contracts::ProgressSink progress = w.run.progress_sink();
  if (timeline.bgm && w.project.bgm) {
    fs::path joined = w.folder / "assembled.mp4";
    ZO_TRY(w.backend.assemble_video(segments, timeline.output, joined, progress.part(bar.trims_end, bar.join_end)));
    Value mix = zo_contracts::json::object_of({{"gain_db", Value(timeline.bgm->gain_db)},
                                               {"original_muted", Value(timeline.original_audio_muted)}});
    ZO_TRY(w.run.event("mix_bgm", bar.join_end, std::move(mix)));
    fs::path song = ZO_TRY(w.store.project_file(w.project.id, w.project.bgm->file));
    ZO_TRY(w.backend.mix_bgm(joined, song, *timeline.bgm, timeline.original_audio_muted, video,
                             progress.part(bar.join_end, kPassesEnd)));
    std::error_code ec;
    fs::remove(joined, ec);
  } else {
    ZO_TRY(w.backend.assemble_video(segments, timeline.output, video, progress.part(bar.trims_end, kPassesEnd)));
  }
  return video;
}

// The export's record, written to "manifest.json" and added to the project.
Result<ExportRecord> record_export(const Work& w, const fs::path& snapshot, const fs::path& video,
                                   std::vector<zo_contracts::DerivedClip> clips) {
  ExportRecord record;
  record.run_id = w.run.run_id();
  record.timeline_version = w.project.timeline.version;
  record.timeline_snapshot_path = ZO_TRY(w.store.relative(snapshot));
  record.video_path = ZO_TRY(w.store.relative(video));
  record.clips = std::move(clips);
  ZO_TRY(w.store.write_json(w.folder / "manifest.json", record));
  ZO_TRY(w.store.add_export(w.project.id, record));
  return record;
}

// The export folder filled: the timeline's snapshot, every clip trimmed, the clips joined, the
// record written.
Result<ExportRecord> write_export(const Work& w) {
  fs::path snapshot = w.folder / "timeline.json";
  ZO_TRY(w.store.write_json(snapshot, w.project.timeline));
  Finished done;
  TrimProgress progress(w.run.progress_sink(), w.project.timeline.clips, w.project.timeline.output, 0.0,
                        bar_of(w.project).trims_end);
  const std::size_t width = std::max<std::size_t>(1, w.backend.concurrent_trims());
  ZO_TRY(width == 1 ? trim_in_turn(w, progress, done) : trim_in_flight(w, width, progress, done));
  fs::path video = ZO_TRY(join_clips(w, done.segments));
  return record_export(w, snapshot, video, std::move(done.clips));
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
  // The song to mix is this project's own, whoever wrote the record; checked again where it is read.
  if (timeline.bgm && project.bgm) ZO_TRY(store.project_file(project.id, project.bgm->file));
  // Every source is there and still the file its asset recorded before anything is made or
  // rendered; each is located again where its clip is trimmed.
  for (const auto& clip : timeline.clips)
    if (const zo_contracts::MediaAsset* asset = project.find_asset(clip.asset_id)) ZO_TRY(locator.locate(*asset));

  // The run id names a folder: it must be a plain id before it is put into a path.
  ZO_TRY(zo_basics::check_plain_id(run.run_id()));
  fs::path folder = ZO_TRY(store.artifact_dir(project.id, "exports/" + run.run_id()));

  auto result = write_export(Work{store, backend, locator, project, run, folder});
  if (!result && result.error().code == "cancelled") (void)project::remove_path(folder);
  return result;
}

}  // namespace export_
}  // namespace zo_editor
