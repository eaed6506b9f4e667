// The video export: a timeline of tiny lavfi clips rendered, joined (with and without music),
// probed back and recorded; refusals before any folder; a stop and a lost source on the third clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "../../tools/media/src/test_seams.hpp"
#include "bgm_fakes.hpp"
#include "zo_editor/export.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_test/held_call.hpp"
#include "zo_test/large_photos.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/export.hpp"

namespace {

using namespace zo_test::workflows;
using zo_contracts::Clip;
using zo_contracts::ExportRecord;
using zo_contracts::Project;
using zo_contracts::json::Value;

TEST(ExportFiles, ClipNamesHaveAtLeastFourDigits) {
  const std::pair<std::uint64_t, std::string> rows[] = {
      {1, "clip-0001.mp4"}, {12, "clip-0012.mp4"}, {9999, "clip-9999.mp4"}, {10000, "clip-10000.mp4"}};
  for (const auto& [n, name] : rows) {
    SCOPED_TRACE(n);
    EXPECT_EQ(zo_editor::export_::clip_file_name(n), name);
  }
}

// Three sources outside the data root (two videos, one with sound, and a photo) registered as
// assets, and a timeline at 160x90, 10 frames a second: 1 s, 0.5 s and a 0.5 s photo.
struct Footage {
  Studio& s;
  Project project;

  explicit Footage(Studio& studio) : s(studio) {
    fs::path a = s.media / "a.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=1", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac",
            "-shortest", a.string()});
    fs::path b = s.media / "b.mp4";
    make_video(b);
    fs::path c = s.media / "c.png";
    make_still(c);
    auto stored = zo_editor::project::update_project(s.editor(), s.project_id, [&](Project& p) {
      for (const auto& [id, file] : {std::pair{"a", a}, {"b", b}, {"c", c}}) {
        zo_contracts::MediaAsset asset;
        asset.id = id;
        asset.name = file.filename().string();
        asset.source_path = file.string();
        auto info = s.backend.probe(file);
        if (!info) return zo_contracts::Result<void>(std::unexpected(info.error()));
        asset.info = *info;
        zo_test::media::record_source(asset);
        p.assets.push_back(asset);
      }
      p.timeline.output = {160, 90, {10, 1}};
      p.timeline.clips = {clip("c1", "a", 0, 1000000, 0), clip("c2", "b", 200000, 700000, 1000000),
                          clip("c3", "c", 0, 0, 1500000)};
      p.timeline.clips[2].image_duration_us = 500000;
      return zo_contracts::Result<void>();
    });
    EXPECT_TRUE(stored) << stored.error().to_string();
    project = s.project();
  }

  static Clip clip(std::string id, std::string asset, std::int64_t in, std::int64_t out, std::int64_t start) {
    Clip c;
    c.id = std::move(id);
    c.asset_id = std::move(asset);
    c.source_in_us = in;
    c.source_out_us = out;
    c.timeline_start_us = start;
    return c;
  }

  // A 2 s song stored in the project's artifacts, and the timeline's music clip over it.
  void add_music() {
    fs::path song = s.artifacts() / "bgm" / "song" / "audio.wav";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-ac", "2", "-c:a", "pcm_s16le",
            (fs::create_directories(song.parent_path()), song.string())});
    zo_contracts::bgm::BgmAsset asset;
    asset.id = "song";
    asset.title = "song";
    asset.duration_us = 2000000;
    asset.file = *s.editor().relative(song);
    project.bgm = asset;
    project.timeline.bgm = zo_contracts::bgm::BgmClip{"song", 0, 2000000, -3.0, 0, 0};
    project.timeline.original_audio_muted = true;
  }
};

// (stage, progress) of the run's events, and the fields of each.
std::vector<std::pair<std::string, double>> stages(const Studio& s, const std::string& run_id) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& line : s.event_lines(run_id)) out.emplace_back(line["stage"].as_string(), line["progress"].number());
  return out;
}

// Where an export's passes lie on its bar, by their work up to 0.99: the trims render the clips'
// frames, the join renders them all once more, the music mix a tenth of that. Half the work is
// done when the trims are, without music: the join starts at 0.495, not at 0.9.
struct Bar {
  double trims_end;
  double join_end;
};
Bar export_bar(bool music) {
  const double total = 1.0 + 1.0 + (music ? 0.1 : 0.0);
  return {0.99 / total, 0.99 * (1.0 + 1.0) / total};
}

std::string probe_streams(const fs::path& file) {
  auto out = zo_media::run_tool(
      zo_basics::Command{"ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                     "stream=codec_type,codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
                                     file.string()}},
      "ffprobe");
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? out->stdout_bytes : "";
}

TEST(ExportVideo, ThreeClipsRenderedJoinedProbedAndRecorded) {
  for (bool music : {false, true}) {
    SCOPED_TRACE(music ? "with music" : "without music");
    Studio s;
    Footage f(s);
    if (music) f.add_music();
    const std::string run_id = "run-1";
    auto record = zo_workflows::export_video(s.editor(), s.backend, f.project, s.run(run_id));
    ASSERT_TRUE(record) << record.error().to_string();

    fs::path folder = s.artifacts() / "exports" / run_id;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"clip-0001.mp4", "clip-0002.mp4", "clip-0003.mp4", "clips.json",
                                               "manifest.json", "timeline.json", "video.mp4"}));

    // 10 + 5 + 5 frames at 10 a second, one picture and one sound stream.
    const std::string streams = probe_streams(folder / "video.mp4");
    EXPECT_TRUE(streams.starts_with("h264,video,160,90,20\naac,audio,")) << streams;
    auto info = s.backend.probe(folder / "video.mp4");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_NEAR(static_cast<double>(info->duration_us), 2000000.0, 50000.0);

    EXPECT_EQ(record->run_id, run_id);
    EXPECT_EQ(record->timeline_version, f.project.timeline.version);
    const std::string base = "data/artifacts/" + s.project_id + "/exports/" + run_id + "/";
    EXPECT_EQ(record->timeline_snapshot_path, base + "timeline.json");
    EXPECT_EQ(record->video_path, base + "video.mp4");
    ASSERT_EQ(record->clips.size(), 3u);
    const std::int64_t lengths[] = {1000000, 500000, 500000};
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto& c = record->clips[i];
      EXPECT_EQ(c.clip_id, f.project.timeline.clips[i].id);
      EXPECT_EQ(c.path, base + zo_editor::export_::clip_file_name(i + 1));
      EXPECT_EQ(c.image_duration_us, f.project.timeline.clips[i].image_duration_us);
      EXPECT_NEAR(static_cast<double>(c.duration_us), static_cast<double>(lengths[i]), 30000.0);
    }
    EXPECT_EQ(zo_contracts::from_json<ExportRecord>(read_text(folder / "manifest.json")), *record);
    EXPECT_EQ(zo_contracts::from_json<std::vector<zo_contracts::DerivedClip>>(read_text(folder / "clips.json")),
              record->clips);
    EXPECT_EQ(zo_contracts::from_json<zo_contracts::Timeline>(read_text(folder / "timeline.json")),
              f.project.timeline);
    ASSERT_EQ(s.project().exports.size(), 1u);
    EXPECT_EQ(s.project().exports[0], *record);

    // The trims share the bar up to the join by their frames: 10, 5 and 5 of 20; the join has as
    // much as all the trims, the mix a tenth of that.
    const Bar bar = export_bar(music);
    std::vector<std::pair<std::string, double>> want = {{"trim", 0.0},
                                                        {"trim", bar.trims_end * 10 / 20},
                                                        {"trim", bar.trims_end * 15 / 20},
                                                        {"assemble", bar.trims_end}};
    if (music) want.emplace_back("mix_bgm", bar.join_end);
    EXPECT_EQ(stages(s, run_id), want);
    const auto lines = s.event_lines(run_id);
    EXPECT_EQ(lines[1]["details"]["asset_id"].as_string(), "b");
    EXPECT_EQ(lines[1]["details"]["clip_id"].as_string(), "c2");
    EXPECT_EQ(lines[3]["details"]["clips"], Value(3));
    if (music) {
      EXPECT_EQ(lines[4]["details"]["gain_db"], Value(-3.0));
      EXPECT_EQ(lines[4]["details"]["original_muted"], Value(true));
    }
  }
}

TEST(ExportVideo, RefusedBeforeAnyFolderIsMade) {
  struct Row {
    std::string name;
    std::function<void(Project&)> change;
    std::string run_id;
    std::string code;
    std::string message;
  };
  const Row rows[] = {
      {"no clips", [](Project& p) { p.timeline.clips.clear(); }, "run-1", "empty_timeline", "请先在时间线加入镜头"},
      {"music without song",
       [](Project& p) { p.timeline.bgm = zo_contracts::bgm::BgmClip{"song", 0, 1000000, 0.0, 0, 0}; }, "run-1",
       "invalid_bgm", "时间线引用了背景音乐，但工程里没有这首音频"},
      // 40 ms at 10 frames a second starts and ends on frame 0.
      {"clip without a frame",
       [](Project& p) {
         p.timeline.clips.resize(1);
         p.timeline.clips[0].source_out_us = 40000;
       },
       "run-1", "invalid_range", "镜头区间未覆盖输出帧，请调整切点或输出帧率"},
      {"odd output width", [](Project& p) { p.timeline.output.width = 161; }, "run-1", "invalid_profile",
       "H.264 输出宽高必须为正偶数，帧率必须为正有理数"},
      {"run id that is no plain id", [](Project&) {}, "../run", "invalid_id", "无效的项目或运行标识"},
      // Whoever wrote the record, the song mixed in is this project's own.
      {"music of another project",
       [](Project& p) {
         zo_contracts::bgm::BgmAsset theirs;
         theirs.id = "song";
         theirs.title = "song";
         theirs.duration_us = 1'000'000;
         theirs.file = "data/artifacts/other/bgm/song/audio.wav";
         p.bgm = theirs;
         p.timeline.bgm = zo_contracts::bgm::BgmClip{"song", 0, 1'000'000, 0.0, 0, 0};
       },
       "run-1", "invalid_path", "产物不在项目内"},
  };
  Studio s;
  Footage f(s);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Project p = f.project;
    row.change(p);
    auto files = zo_observability::files::RunFiles::open(s.root);
    ASSERT_TRUE(files);
    auto record = zo_workflows::export_video(s.editor(), s.backend, p, zo_observability::RunLog(*files, row.run_id));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().code, row.code);
    EXPECT_EQ(record.error().message, row.message);
    EXPECT_FALSE(fs::exists(s.artifacts() / "exports"));
  }
  EXPECT_TRUE(s.project().exports.empty());
}

// The first 60 % of a video whose index is at the front still promises its whole length: recorded
// with that length (as imports before the pictures' end was measured made it), a clip past its
// decodable end fails the export with the analyses' error for a cut-off file, naming the clip, the
// asset and its file, while a clip inside the decodable part still exports.
TEST(ExportVideo, ACutOffSourceFailsTheClipPastItsDecodableEnd) {
  Studio s;
  const fs::path whole = s.media / "whole.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=10", "-pix_fmt", "yuv420p", "-c:v", "libx264",
          "-g", "10", "-movflags", "+faststart", whole.string()});
  const fs::path cut = s.media / "cut.mp4";
  zo_test::media::cut_off_copy(whole, cut, 0.6);
  auto stored = zo_editor::project::update_project(s.editor(), s.project_id, [&](Project& p) {
    zo_contracts::MediaAsset asset;
    asset.id = "cut";
    asset.name = "cut.mp4";
    asset.source_path = cut.string();
    auto info = s.backend.probe(cut);
    if (!info) return zo_contracts::Result<void>(std::unexpected(info.error()));
    asset.info = *info;
    asset.info.duration_us = 10'000'000;
    zo_test::media::record_source(asset);
    p.assets.push_back(asset);
    p.timeline.output = {80, 60, {5, 1}};
    return zo_contracts::Result<void>();
  });
  ASSERT_TRUE(stored) << stored.error().to_string();
  struct Row {
    std::string name;
    std::vector<Clip> clips;
    bool fails;
  };
  const Row rows[] = {
      {"inside the decodable part", {Footage::clip("c1", "cut", 1'000'000, 3'000'000, 0)}, false},
      {"past the decodable end",
       {Footage::clip("c1", "cut", 1'000'000, 3'000'000, 0), Footage::clip("c2", "cut", 4'000'000, 10'000'000, 2'000'000)},
       true},
  };
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Project p = s.project();
    p.timeline.clips = row.clips;
    auto record = zo_workflows::export_video(s.editor(), s.backend, p, s.run("run-" + std::to_string(++run)));
    if (!row.fails) {
      EXPECT_TRUE(record) << record.error().to_string();
      continue;
    }
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().code, "media_error");
    EXPECT_EQ(record.error().message, "视频没有完整解码，文件可能不完整");
    EXPECT_TRUE(record.error().details.value_or("").starts_with("asset cut (" + cut.string() + "): clip c2: decoded 4.000000–"))
        << record.error().to_string();
  }
}

// A stop while the look at a clip's source after its trim is held in the kernel (a mount that
// stopped answering) ends the export as stopped at once, its folder gone; the look ends on its own.
TEST(ExportVideo, AStopEndsAnExportHeldAtTheLookAfterATrim) {
  Studio s;
  Footage f(s);
  auto trimmed = std::make_shared<std::atomic<bool>>(false);
  HookedBackend backend(s.backend, [] {});
  backend.after_read = [trimmed] { trimmed->store(true); };
  auto hold = std::make_shared<zo_test::HeldCall>();
  zo_media::ScopedSourceLook seam([hold, trimmed, first = s.media / "a.mp4"](const fs::path& path) {
    if (path == first && trimmed->load()) hold->hold();
  });
  std::thread stopper([&] { hold->stop_when_held(*s.backend.stop()); });
  auto record = zo_workflows::export_video(s.editor(), backend, f.project, s.run("run-1"), s.backend.stop().get());
  stopper.join();
  EXPECT_TRUE(hold->release()) << "the export waited for the held look";
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), zo_contracts::ToolError("cancelled", "已停止"));
  EXPECT_FALSE(fs::exists(s.artifacts() / "exports" / "run-1"));
  EXPECT_TRUE(s.project().exports.empty());
}

TEST(ExportVideo, StopOnTheThirdClipRemovesTheFolderALostSourceKeepsIt) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "lost source");
    Studio s;
    Footage f(s);
    int trims = 0;
    HookedBackend backend(s.backend, [] {});
    backend.before_trim = [&](const Clip&) {
      ++trims;
      if (stop && trims == 3) s.backend.stop()->store(true);
      if (!stop && trims == 2) fs::remove(s.media / "c.png");
    };
    auto record = zo_workflows::export_video(s.editor(), backend, f.project, s.run("run-1"));
    ASSERT_FALSE(record);
    fs::path folder = s.artifacts() / "exports" / "run-1";
    if (stop) {
      EXPECT_EQ(record.error().code, "cancelled");
      EXPECT_EQ(trims, 3);
      EXPECT_FALSE(fs::exists(folder));
    } else {
      EXPECT_EQ(record.error().code, "source_missing");
      EXPECT_EQ(record.error().message, "原片不存在，请恢复原片位置");
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"clip-0001.mp4", "clip-0002.mp4", "clips.json", "timeline.json"}));
      auto clips = zo_contracts::from_json<std::vector<zo_contracts::DerivedClip>>(read_text(folder / "clips.json"));
      ASSERT_TRUE(clips);
      EXPECT_EQ(clips->size(), 2u);
    }
    EXPECT_TRUE(s.project().exports.empty());
  }
}

// Clips trimmed side by side give the records of clips trimmed in turn; a clip that fails leaves
// the folder as trimming in turn would, without the later clips that were trimmed beside it.
TEST(ExportVideo, ClipsTrimmedSideBySideKeepTheOrderAndTheFolderOfOneByOne) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "second clip broken" : "all good");
    Studio s;
    Footage f(s);
    if (broken) {
      // The file its record names, but it no longer decodes.
      write_text(s.media / "b.mp4", "not a video");
      for (auto& asset : f.project.assets)
        if (asset.id == "b") zo_test::media::record_source(asset);
    }
    std::vector<std::vector<zo_contracts::DerivedClip>> made;
    for (std::size_t width : {1u, 3u}) {
      SCOPED_TRACE(width);
      HookedBackend backend(s.backend, [] {});
      backend.trims_at_once = width;
      const std::string run_id = "run-" + std::to_string(width);
      auto record = zo_workflows::export_video(s.editor(), backend, f.project, s.run(run_id));
      fs::path folder = s.artifacts() / "exports" / run_id;
      auto clips = zo_contracts::from_json<std::vector<zo_contracts::DerivedClip>>(read_text(folder / "clips.json"));
      ASSERT_TRUE(clips);
      made.push_back(*clips);
      if (!broken) {
        ASSERT_TRUE(record) << record.error().to_string();
        EXPECT_EQ(record->clips, *clips);
        continue;
      }
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().code, "media_error");
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"clip-0001.mp4", "clips.json", "timeline.json"}));
    }
    ASSERT_EQ(made.size(), 2u);
    for (auto& list : made)
      for (auto& c : list) c.path.clear();
    EXPECT_EQ(made[0], made[1]);
    EXPECT_EQ(made[1].size(), broken ? 1u : 3u);
  }
}

// The six-second fixture stored as asset "a", and a timeline of its first two `length_us` stretches.
void two_clips_of_six_seconds(Studio& s, std::int64_t length_us, const zo_contracts::RenderProfile& output) {
  auto stored = zo_editor::project::update_project(s.editor(), s.project_id, [&](Project& p) {
    zo_contracts::MediaAsset asset = zo_test::media::probed_asset(s.backend, zo_test::media::fx_six_seconds(), "a");
    asset.name = "six-seconds.mp4";
    p.assets.push_back(asset);
    p.timeline.output = output;
    p.timeline.clips = {Footage::clip("c1", "a", 0, length_us, 0),
                        Footage::clip("c2", "a", length_us, 2 * length_us, length_us)};
    return zo_contracts::Result<void>();
  });
  ASSERT_TRUE(stored) << stored.error().to_string();
}

// While a clip is trimmed the run's progress moves through that clip's share: the trims fill the
// bar up to the join (0.495), each by its frames. The values a client sees only rise and one lies
// strictly between the events. Each trim is held a moment once three quarters are done, so that
// the run records that share, and until the watch has read it: on a one-clip timeline, and in the
// last of two clips trimmed in turn, it lies above what an even split of the trims' part by clips
// (1/2, 2/3 of it) would reach.
TEST(ExportVideo, ProgressMovesDuringTheTrimsWithinTheirShare) {
  struct Row {
    const char* name;
    std::size_t clips;
    std::size_t width;
  };
  const Row rows[] = {{"one clip", 1, 1}, {"two clips in turn", 2, 1}, {"two clips side by side", 2, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Studio s;
    two_clips_of_six_seconds(s, 2'000'000, {160, 90, {10, 1}});
    if (row.clips == 1) {
      auto one = zo_editor::project::update_project(s.editor(), s.project_id, [](Project& p) {
        p.timeline.clips.resize(1);
        p.timeline.clips[0].source_out_us = 4'000'000;
        return zo_contracts::Result<void>();
      });
      ASSERT_TRUE(one) << one.error().to_string();
    }
    HookedBackend backend(s.backend, [] {});
    backend.trims_at_once = row.width;
    auto log = s.run("run-1");
    ProgressWatch watch(s, "run-1");
    // Per trimming thread: the last share heard and whether this trim was held (a share below the
    // last one starts the next trim on that thread). The held share comes a while after the one
    // the run recorded before it, so the run records it too, and the trim goes on once the watch
    // has read it.
    struct Trim {
      double last = 0.0;
      bool held = false;
      bool holding = false;
    };
    std::mutex trims_mutex;
    std::map<std::thread::id, Trim> trims;
    backend.on_trim_share = [&](double share) {
      {
        std::lock_guard lock(trims_mutex);
        Trim& t = trims[std::this_thread::get_id()];
        if (share < t.last) t.held = false;
        t.last = share;
        if (share < 0.75 || t.held) return;
        t.held = t.holding = true;
      }
      std::this_thread::sleep_for(zo_observability::RunLog::kProgressEvery + std::chrono::milliseconds(50));
    };
    backend.after_trim_share = [&](double) {
      {
        std::lock_guard lock(trims_mutex);
        Trim& t = trims[std::this_thread::get_id()];
        if (!std::exchange(t.holding, false)) return;
      }
      watch.catch_up();
    };
    auto record = zo_workflows::export_video(s.editor(), backend, s.project(), log);
    const std::vector<double> seen = watch.stop();
    ASSERT_TRUE(record) << record.error().to_string();

    const double trims_end = export_bar(false).trims_end;
    std::vector<std::pair<std::string, double>> events = {
        {"trim", 0.0}, {"trim", trims_end * 20 / 40}, {"assemble", trims_end}};
    if (row.clips == 1) events.erase(events.begin() + 1);
    EXPECT_EQ(stages(s, "run-1"), events);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](double v) {
      return v > 0.0 && v < trims_end &&
             std::none_of(events.begin(), events.end(), [&](const auto& e) { return e.second == v; });
    })) << ::testing::PrintToString(seen);
    if (row.width == 1) {
      const double even_split = trims_end * static_cast<double>(row.clips) / static_cast<double>(row.clips + 1);
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](double v) { return v > even_split && v < trims_end; }))
          << ::testing::PrintToString(seen);
    }
  }
}

// The join, the music mix and the hand-off's trims move the run between their events, as the
// export's trims do: two 3 s clips at 640x360, 30 frames a second, each pass reading its media at
// four times its rate, so that it reports before its end on any machine.
// The hand-off's trims share their part by the frames each clip renders, as the export's do: a 1 s
// clip before a 3 s one has a quarter of it.
TEST(ExportVideo, ProgressMovesThroughTheJoinTheMixAndTheHandoffTrims) {
  struct Row {
    const char* name;
    bool music;
    bool handoff;
    double from, to;  // where the pass's values must lie, besides the events'
    std::vector<std::pair<std::string, double>> events;
    std::int64_t first_us = 3'000'000;  // the first clip's length; the second is 3 s
  };
  const Bar plain = export_bar(false);
  const Bar mixed = export_bar(true);
  const Row rows[] = {
      {"export: the join",
       false,
       false,
       plain.trims_end,
       0.99,
       {{"trim", 0.0}, {"trim", plain.trims_end * 90 / 180}, {"assemble", plain.trims_end}}},
      {"export: the join before a music mix",
       true,
       false,
       mixed.trims_end,
       mixed.join_end,
       {{"trim", 0.0},
        {"trim", mixed.trims_end * 90 / 180},
        {"assemble", mixed.trims_end},
        {"mix_bgm", mixed.join_end}}},
      {"hand-off: the trims", false, true, 0.05, 0.95, {{"premiere", 0.02}, {"trim", 0.05}, {"trim", 0.5}}},
      {"hand-off: the trims of clips of 30 and 90 frames",
       false,
       true,
       0.05,
       0.95,
       {{"premiere", 0.02}, {"trim", 0.05}, {"trim", 0.05 + 0.9 * 30 / 120}},
       1'000'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Studio s;
    two_clips_of_six_seconds(s, 3'000'000, {640, 360, {30, 1}});
    Project project = s.project();
    if (row.first_us != 3'000'000) {
      project.timeline.clips = {Footage::clip("c1", "a", 0, row.first_us, 0),
                                Footage::clip("c2", "a", row.first_us, row.first_us + 3'000'000, row.first_us)};
    }
    if (row.music) {
      fs::path song = s.artifacts() / "bgm" / "song" / "audio.wav";
      fs::create_directories(song.parent_path());
      ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=6", "-ac", "2", "-c:a", "pcm_s16le",
              song.string()});
      zo_contracts::bgm::BgmAsset music;
      music.id = "song";
      music.title = "song";
      music.duration_us = 6'000'000;
      music.file = *s.editor().relative(song);
      project.bgm = music;
      project.timeline.bgm = zo_contracts::bgm::BgmClip{"song", 0, 6'000'000, -3.0, 0, 0};
    }
    zo_test::TempDir tools;
    auto backend = std::make_shared<zo_media::FfmpegBackend>(zo_test::media::paced_ffmpeg(tools.path, 4), "ffprobe");
    auto log = s.run("run-1");
    ProgressWatch watch(s, "run-1");
    bool done = false;
    if (row.handoff) {
      auto record = zo_workflows::export_handoff(s.editor(), backend, project, log);
      done = record.has_value();
      EXPECT_TRUE(record) << record.error().to_string();
    } else {
      auto record = zo_workflows::export_video(s.editor(), *backend, project, log);
      done = record.has_value();
      EXPECT_TRUE(record) << record.error().to_string();
    }
    const std::vector<double> seen = watch.stop();
    ASSERT_TRUE(done);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    auto events = stages(s, "run-1");
    events.resize(std::min(events.size(), row.events.size()));
    EXPECT_EQ(events, row.events);
    // A value of the pass itself: inside its share, and none of the events' values.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](double v) {
      if (!(v > row.from && v <= row.to)) return false;
      return std::none_of(row.events.begin(), row.events.end(), [&](const auto& e) { return e.second == v; });
    })) << ::testing::PrintToString(seen);
  }
}

// A phone panorama (16000 × 3000) and a 108 MP photo (12000 × 9000), larger than the renderer takes
// on a side, export with every frame showing the photo fitted over the blurred fill, trimmed one
// after the other and side by side.
TEST(ExportVideo, PhotosOfAnySizeExportFitted) {
  Studio s;
  auto stored = zo_editor::project::update_project(s.editor(), s.project_id, [&](Project& p) {
    p.assets = {zo_test::media::probed_asset(s.backend, zo_test::media::fx_panorama_jpeg(), "pano"),
                zo_test::media::probed_asset(s.backend, zo_test::media::fx_large_jpeg(), "large")};
    p.timeline.output = {320, 180, {10, 1}};
    p.timeline.clips = {Footage::clip("c1", "pano", 0, 0, 0), Footage::clip("c2", "large", 0, 0, 300000)};
    for (auto& c : p.timeline.clips) c.image_duration_us = 300000;
    return zo_contracts::Result<void>();
  });
  ASSERT_TRUE(stored) << stored.error().to_string();
  struct Fitted {
    const fs::path& (*photo)();
    std::size_t w, h;
  };
  const Fitted fitted[] = {{zo_test::media::fx_panorama_jpeg, 320, 60}, {zo_test::media::fx_large_jpeg, 240, 180}};
  for (std::size_t width : {1u, 3u}) {
    SCOPED_TRACE(width);
    HookedBackend backend(s.backend, [] {});
    backend.trims_at_once = width;
    const std::string run_id = "run-" + std::to_string(width);
    auto record = zo_workflows::export_video(s.editor(), backend, s.project(), s.run(run_id));
    ASSERT_TRUE(record) << record.error().to_string();
    const fs::path folder = s.artifacts() / "exports" / run_id;
    EXPECT_TRUE(probe_streams(folder / "video.mp4").starts_with("h264,video,320,180,6\n"));
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      zo_test::media::expect_fitted(folder / zo_editor::export_::clip_file_name(i + 1), fitted[i].photo(), 320, 180,
                                    fitted[i].w, fitted[i].h);
    }
  }
}

// The loudest sample of a file's sound, in dB, as ffmpeg's volumedetect hears it.
double loudest_db(const fs::path& file) {
  auto level = zo_media::run_tool(zo_basics::Command("ffmpeg", {"-hide_banner", "-nostdin", "-i", file.string(), "-af",
                                                                "volumedetect", "-f", "null", "-"}),
                                  "ffmpeg");
  EXPECT_TRUE(level.has_value());
  if (!level) return 0;
  const auto at = level->stderr_bytes.find("max_volume: ");
  EXPECT_NE(at, std::string::npos);
  return at == std::string::npos ? 0 : std::stod(level->stderr_bytes.substr(at + 12));
}

// A song imported from a near-silent file, whose file is then filled with a tone copied over it keeping
// its size and times (cp -p): the export mixes the song as the file is now, heard in the video.
TEST(ExportVideo, TheMusicMixedIsTheSongsSourceAsItIsNow) {
  Studio s;
  Footage f(s);
  zo_workflows_test::SongScripts scripts;
  scripts.analyser(zo_workflows_test::writing_analysis("{version: 1, duration_us: 2000000, bpm: 120, beats: []}"));
  const fs::path source = s.media / "song.wav";
  const fs::path tone = s.media / "tone.wav";
  // Near silence, not zeros: a WAV ending in zeros is watched a while as possibly unfilled.
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=2", "-af", "volume=0.01", "-c:a",
          "pcm_s16le", source.string()});
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=2", "-c:a", "pcm_s16le", tone.string()});
  ASSERT_EQ(fs::file_size(source), fs::file_size(tone));
  zo_contracts::bgm::ImportBgmRequest request;
  request.path = source.string();
  auto song = zo_workflows::bgm::import_bgm(s.editor(), scripts.tools(), s.project_id, request, s.run("song"));
  ASSERT_TRUE(song.has_value()) << song.error().to_string();
  ASSERT_TRUE(std::system(("touch -r '" + source.string() + "' '" + tone.string() + "' && cp -p '" + tone.string() +
                           "' '" + source.string() + "'")
                              .c_str()) == 0);

  Project p = s.project();
  p.timeline.original_audio_muted = true;
  const zo_workflows::bgm::SongTools tools = scripts.tools();
  auto record = zo_workflows::export_video(s.editor(), s.backend, p, s.run("run-1"), nullptr, &tools);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_GT(loudest_db(s.artifacts() / "exports" / "run-1" / "video.mp4"), -30.0);
}

}  // namespace
