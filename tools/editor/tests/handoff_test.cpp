#include "zo_editor/handoff.hpp"
#include "zo_editor/timeline.hpp"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_render/timing.hpp"
#include "zo_test/changing_streams.hpp"
#include "zo_test/file_size_limit.hpp"
#include "zo_test/large_photos.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/long_frames.hpp"
#include "zo_test/stamped_sound.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::Clip;
using zo_contracts::HandoffRecord;
using zo_contracts::MediaAsset;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_editor::handoff::export_handoff;
using zo_editor::handoff::safe_name;

TEST(HandoffNames, SafeNames) {
  struct Case {
    std::string text, want;
  };
  const std::string sixty_x(59, 'x');
  const Case cases[] = {
      {"a/b:c?", "a_b_c_"},
      {" . ", "Zorvane"},
      {"", "Zorvane"},
      {"..Trip. ", "Trip"},
      {"\"*<>|\\", "______"},
      {"tab\there\x7f"
       "c1\xC2\x85",
       "tab_here_c1_"},
      {"\xE3\x80\x80旅行\xE3\x80\x80", "旅行"},  // ideographic spaces trimmed
      // 80 characters: cut to the first 60 (59 x and a blank) before trimming
      {sixty_x + " " + std::string(20, 'y'), sixty_x},
      // What reorders the text around it goes, as in the by-name links.
      {"abc\u202Egpj.mp4", "abcgpj.mp4"},
      {"\u200Eq\u200F\u2066x\u2069", "qx"},
      {"\u202E\u2028", "Zorvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(safe_name(c.text, "Zorvane"), c.want);
  }
}

std::vector<zo_contracts::json::Value> event_lines(const fs::path& file) {
  std::vector<zo_contracts::json::Value> out;
  std::istringstream in(zo_test::read_text(file));
  for (std::string line; std::getline(in, line);) out.push_back(*zo_contracts::json::parse_value(line));
  return out;
}

// A data root with a stored project, a run of the hand-off and the real media backend.
struct HandoffRun {
  zo_editor_test::DataRoot root;
  zo_editor::project::Editor store = root.editor();
  std::shared_ptr<zo_media::FfmpegBackend> backend = std::make_shared<zo_media::FfmpegBackend>();
  std::shared_ptr<zo_media::files::LocalMediaLocator> locator = std::make_shared<zo_media::files::LocalMediaLocator>();
  zo_observability::files::RunFiles runs = *zo_observability::files::RunFiles::open(root.path);
  std::string run_id = zo_basics::new_id();
  Project project;

  HandoffRun() {
    project = *store.create({"Trip: 1", {320, 240, {30, 1}}});
    zo_contracts::RunRecord record;
    record.id = run_id;
    record.task_id = project.id;
    record.operation = "handoff";
    record.stage = "starting";
    EXPECT_TRUE(runs.save_run(record));
  }
  zo_observability::RunLog log(std::string id = {}) const { return {runs, id.empty() ? run_id : id}; }
  fs::path folder() const { return root.artifacts() / project.id / "handoff" / run_id; }
  Project stored() const { return *store.load(project.id); }

  MediaAsset add_asset(const std::string& id, const std::string& name, const fs::path& file) {
    MediaAsset a = zo_test::media::probed_asset(*backend, file, id);
    a.name = name;
    project.assets.push_back(a);
    return a;
  }
  void add_clip(const std::string& asset_id, std::int64_t in, std::int64_t out,
                std::optional<std::int64_t> shown = {}) {
    Clip c;
    c.id = "c" + std::to_string(project.timeline.clips.size() + 1);
    c.asset_id = asset_id;
    c.source_in_us = in;
    c.source_out_us = out;
    c.image_duration_us = shown;
    c.timeline_start_us = zo_editor::timeline::duration(project.timeline);
    project.timeline.clips.push_back(c);
  }
  void save() { ASSERT_TRUE(store.write_json(*store.task_path(project.id), project)); }

  // A 1 kHz song of `seconds` kept as Ogg Vorbis, with its converted wav when `with_wav`, and the
  // timeline's music clip over it.
  void add_vorbis_song(std::int64_t seconds, bool with_wav) {
    const fs::path dir = root.path / "data/artifacts" / project.id / "bgm/s1";
    fs::create_directories(dir);
    zo_test::media::sh("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:duration=" + std::to_string(seconds) +
                       " -c:a libvorbis " + zo_test::media::quote(dir / "original.ogg"));
    if (with_wav) {
      zo_test::media::sh("ffmpeg -v error -y -i " + zo_test::media::quote(dir / "original.ogg") +
                         " -ar 48000 -ac 2 -c:a pcm_s16le " + zo_test::media::quote(dir / "audio.wav"));
    }
    zo_contracts::bgm::BgmAsset song;
    song.id = "s1";
    song.title = "Song";
    song.duration_us = seconds * 1'000'000;
    song.file = "data/artifacts/" + project.id + "/bgm/s1/audio.wav";
    song.original_file = "data/artifacts/" + project.id + "/bgm/s1/original.ogg";
    project.bgm = song;
    project.timeline.bgm = zo_contracts::bgm::BgmClip{"s1", 0, seconds * 1'000'000, 0, 0, 0};
  }
};

TEST(HandoffExport, ChecksComeBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    std::function<void(HandoffRun&)> change;
    ToolError want;
    std::string run_id{};
  };
  const Case cases[] = {
      {"no clips", [](HandoffRun& r) { r.project.timeline.clips.clear(); },
       ToolError("empty_timeline", "请先在时间线加入镜头")},
      {"music clip without a song",
       [](HandoffRun& r) { r.project.timeline.bgm = zo_contracts::bgm::BgmClip{"s", 0, 1'000'000, 0, 0, 0}; },
       ToolError("invalid_bgm", "时间线引用了背景音乐，但工程里没有这首音频")},
      {"29.97 written as 2997/100",
       [](HandoffRun& r) {
         r.project.timeline.output.frame_rate = {2997, 100};
       },
       ToolError("unsupported_frame_rate", "Premiere 的 XML 只能写整数帧率或 NTSC 帧率，当前输出帧率为 2997/100")},
      {"a clip covering no frame",
       [](HandoffRun& r) {
         r.project.timeline.clips[0].source_out_us = 10'000;
         r.project.timeline.clips[1].timeline_start_us = 10'000;
       },
       ToolError("invalid_range", "镜头区间未覆盖输出帧，请调整切点或输出帧率")},
      {"two sources missing",
       [](HandoffRun& r) {
         r.project.assets[0].source_path = (r.root.path / "gone-1.mp4").string();
         r.project.assets[1].source_path = (r.root.path / "gone-2.mp4").string();
       },
       ToolError("source_missing", "有原片找不到，Premiere 的 XML 需要指向原片").with_details("a.mp4、b.mp4")},
      {"a run id that is no plain id", [](HandoffRun&) {}, ToolError("invalid_id", "无效的项目或运行标识"), "../up"},
      // Cannot be given back in its own format, and its converted wav has gone too.
      {"a song kept as Ogg Vorbis without its wav", [](HandoffRun& r) { r.add_vorbis_song(1, false); },
       ToolError("unsupported_audio", "不能按原格式（vorbis）输出背景音乐")},
      // The song the record names must be this project's own, whoever wrote the record.
      {"a song in another project's folder",
       [](HandoffRun& r) {
         r.add_vorbis_song(1, true);
         const std::string theirs = "data/artifacts/other/bgm/s1/audio.wav";
         fs::create_directories((r.root.path / theirs).parent_path());
         fs::copy_file(r.root.path / r.project.bgm->file, r.root.path / theirs);
         r.project.bgm->file = theirs;
         r.project.bgm->original_file.reset();
       },
       ToolError("invalid_path", "产物不在项目内").with_details("data/artifacts/other/bgm/s1/audio.wav")},
      {"an original in another project's folder",
       [](HandoffRun& r) {
         r.add_vorbis_song(1, true);
         const std::string theirs = "data/artifacts/other/bgm/s1/original.ogg";
         fs::create_directories((r.root.path / theirs).parent_path());
         fs::copy_file(r.root.path / *r.project.bgm->original_file, r.root.path / theirs);
         r.project.bgm->original_file = theirs;
       },
       ToolError("invalid_path", "产物不在项目内").with_details("data/artifacts/other/bgm/s1/original.ogg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRun r;
    r.add_asset("A", "a.mp4", zo_test::media::fx_video());
    r.add_asset("B", "b.mp4", zo_test::media::fx_silent());
    r.add_clip("A", 0, 500'000);
    r.add_clip("B", 0, 500'000);
    c.change(r);
    r.save();
    auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log(c.run_id));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want) << got.error().to_string();
    EXPECT_FALSE(fs::exists(r.root.artifacts() / r.project.id / "handoff"));
    EXPECT_TRUE(r.stored().handoffs.empty());
  }
}

// A clip that fails to render ends the hand-off with its error and takes the folder with it.
TEST(HandoffExport, AFailedHandoffRemovesItsFolder) {
  HandoffRun r;
  const fs::path broken = r.root.path / "media" / "b.mp4";
  fs::create_directories(broken.parent_path());
  fs::copy_file(zo_test::media::fx_silent(), broken);
  r.add_asset("A", "a.mp4", zo_test::media::fx_video());
  r.add_asset("B", "b.mp4", broken);
  r.add_clip("A", 0, 500'000);
  r.add_clip("B", 0, 500'000);
  // Found, and the file its record names, but it does not decode.
  zo_test::write_text(broken, "no longer a video");
  const auto now = *zo_media::files::source_signature(broken);
  r.project.assets[1].source_size = now.size;
  r.project.assets[1].source_modified_ms = now.modified_ms;
  r.save();

  auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "media_error") << got.error().to_string();
  EXPECT_FALSE(fs::exists(r.folder()));
  EXPECT_TRUE(r.stored().handoffs.empty());
}

// A clip whose last writes fail (every file limited to a little under the clip's size) fails the
// hand-off as the write it is, on the rendered path and on the one-process path alike.
TEST(HandoffExport, AClipThatCannotBeWrittenWholeFailsAsAWriteError) {
  const zo_contracts::RenderProfile profiles[] = {{320, 240, {30, 1}}, {160, 120, {10, 1}}};
  for (const auto& profile : profiles) {
    SCOPED_TRACE(profile.width);
    HandoffRun r;
    r.project.timeline.output = profile;
    const MediaAsset asset = r.add_asset("V", "v.mp4", zo_test::media::fx_long());
    r.add_clip("V", 500'000, 3'500'000);
    r.save();
    const fs::path whole = r.root.path / "whole.mp4";
    ASSERT_TRUE(r.backend->trim(asset, r.project.timeline.clips[0], profile, whole));
    const auto size = fs::file_size(whole);
    fs::remove(whole);

    Result<HandoffRecord> got;
    {
      zo_test::FileSizeLimit limit(size - 512);
      got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
    }
    EXPECT_FALSE(got.has_value()) << "the clip was taken as written";
    if (got) continue;
    EXPECT_EQ(got.error().code, "io_error") << got.error().to_string();
    EXPECT_EQ(got.error().message, "文件读取或写入失败");
    EXPECT_TRUE(got.error().details.value_or("").starts_with("File too large: ")) << got.error().to_string();
    EXPECT_FALSE(fs::exists(r.folder()));
    EXPECT_TRUE(r.stored().handoffs.empty());
  }
}

// A kept original that the hand-off cannot write in its own format goes as the song's converted
// wav, and the notes say why.
TEST(HandoffExport, AnOriginalInAnUnfitFormatGoesAsWav) {
  HandoffRun r;
  r.add_asset("A", "a.mp4", zo_test::media::fx_video());
  r.add_clip("A", 0, 1'000'000);
  r.add_vorbis_song(2, true);
  r.save();

  auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(got->has_bgm);
  EXPECT_TRUE(got->bgm_as_wav);
  const fs::path premiere = r.folder() / "Trip_ 1_Premiere";
  const fs::path capcut = r.folder() / "Trip_ 1_CapCut";
  const std::string wav = "\n这首背景音乐的原格式不能直接交给剪辑软件，只能以 wav 格式给出。\n";
  EXPECT_TRUE(zo_test::read_text(capcut / "使用说明.txt").ends_with(wav));
  EXPECT_TRUE(zo_test::read_text(premiere / "使用说明.txt").ends_with(wav));
  // Both music files are the song, in wav and not silent: the copy whole, the rendered music as
  // long as the sequence.
  const std::pair<fs::path, std::string> files[] = {{premiere / "Song.wav", "pcm_s16le,2.000000\n"},
                                                    {capcut / "bgm.wav", "pcm_s16le,1.000000\n"}};
  for (const auto& [music, streams] : files) {
    SCOPED_TRACE(music.filename().string());
    auto probe =
        zo_media::run_tool(zo_basics::Command("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,duration",
                                                          "-of", "csv=p=0", music.string()}),
                           "ffprobe");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->stdout_bytes, streams);
    auto level = zo_media::run_tool(zo_basics::Command("ffmpeg", {"-hide_banner", "-nostdin", "-i", music.string(),
                                                                  "-af", "volumedetect", "-f", "null", "-"}),
                                    "ffmpeg");
    ASSERT_TRUE(level.has_value());
    const auto at = level->stderr_bytes.find("max_volume: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stod(level->stderr_bytes.substr(at + 12)), -30.0) << level->stderr_bytes.substr(at, 30);
  }
}

// The clip files are rendered by the media backend's trim.
TEST(HandoffExport, WritesBothFoldersTheManifestAndTheRecord) {
  HandoffRun r;
  r.add_asset("V", "IMG_0007.MOV", zo_test::media::fx_long());
  r.add_asset("P", "beach.jpg", zo_test::media::fx_jpeg());
  r.add_clip("V", 0, 1'000'000);
  r.add_clip("P", 0, 0, 500'000);
  r.add_clip("V", 2'000'000, 3'000'000);
  // A song kept only as its converted wav.
  const std::string song_rel = "data/artifacts/" + r.project.id + "/bgm/s1/audio.wav";
  fs::create_directories((r.root.path / song_rel).parent_path());
  fs::copy_file(zo_test::media::fx_song(), r.root.path / song_rel);
  zo_contracts::bgm::BgmAsset song;
  song.id = "s1";
  song.title = "Sea/Song";
  song.duration_us = 2'000'000;
  song.file = song_rel;
  r.project.bgm = song;
  r.project.timeline.bgm = zo_contracts::bgm::BgmClip{"s1", 0, 2'000'000, -3.0, 500'000, 500'000};
  r.project.timeline.original_audio_muted = true;
  r.save();

  auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();

  const fs::path premiere = r.folder() / "Trip_ 1_Premiere";
  const fs::path capcut = r.folder() / "Trip_ 1_CapCut";
  EXPECT_EQ(zo_test::media::file_names(premiere),
            (std::vector<std::string>{"Sea_Song.wav", "Trip_ 1.xml", "使用说明.txt"}));
  EXPECT_EQ(
      zo_test::media::file_names(capcut),
      (std::vector<std::string>{"001_IMG_0007.mp4", "002_beach.mp4", "003_IMG_0007.mp4", "bgm.wav", "使用说明.txt"}));
  EXPECT_TRUE(
      zo_media::run_tool(zo_basics::Command("xmllint", {"--noout", (premiere / "Trip_ 1.xml").string()}), "xmllint"));

  // Each clip at the output size with exactly its frame count.
  const char* clips[] = {"001_IMG_0007.mp4", "002_beach.mp4", "003_IMG_0007.mp4"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(clips[i]);
    auto probe =
        zo_media::run_tool(zo_basics::Command("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                          "-show_entries", "stream=width,height,nb_read_frames", "-of",
                                                          "csv=p=0", (capcut / clips[i]).string()}),
                           "ffprobe");
    ASSERT_TRUE(probe.has_value());
    const auto frames = *zo_render::timing::clip_frames(r.project.timeline.clips[i], r.project.timeline.output);
    EXPECT_EQ(probe->stdout_bytes, fmt::format("320,240,{}\n", frames));
  }

  const std::string wav =
      "\n这首背景音乐是在保留原始文件之前导入的，只能以 wav 格式给出；重新导入这首歌后再导出，即为原格式。\n";
  const std::string capcut_note = zo_test::read_text(capcut / "使用说明.txt");
  EXPECT_TRUE(capcut_note.ends_with("4. 这个工程关闭了视频原声：拖入后请在 CapCut 里把各段视频的原声关掉。\n" + wav));
  EXPECT_TRUE(zo_test::read_text(premiere / "使用说明.txt").ends_with("Premiere 里这些镜头显示为黑边。\n" + wav));

  HandoffRecord want;
  want.run_id = r.run_id;
  want.timeline_version = r.project.timeline.version;
  const std::string base = "data/artifacts/" + r.project.id + "/handoff/" + r.run_id;
  want.directory = base;
  want.premiere_dir = base + "/Trip_ 1_Premiere";
  want.xml_path = base + "/Trip_ 1_Premiere/Trip_ 1.xml";
  want.capcut_dir = base + "/Trip_ 1_CapCut";
  want.clip_count = 3;
  want.has_bgm = true;
  want.bgm_as_wav = true;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(zo_contracts::from_json<HandoffRecord>(zo_test::read_text(r.folder() / "manifest.json")), want);
  EXPECT_EQ(r.stored().handoffs, std::vector<HandoffRecord>{want});

  struct Event {
    std::string stage;
    double progress;
  };
  std::vector<Event> events;
  for (const auto& line : event_lines(r.root.path / "data" / "runs" / r.run_id / "events.jsonl")) {
    events.push_back({line["stage"].as_string(), line["progress"].as_f64()});
  }
  // The trims share 0.05 to 0.95 by the frames each clip renders.
  std::vector<std::int64_t> frames;
  for (const auto& clip : r.project.timeline.clips)
    frames.push_back(*zo_render::timing::clip_frames(clip, r.project.timeline.output));
  const double total = static_cast<double>(frames[0] + frames[1] + frames[2]);
  const Event expected[] = {{"premiere", 0.02},
                            {"trim", 0.05},
                            {"trim", 0.05 + 0.9 * static_cast<double>(frames[0]) / total},
                            {"trim", 0.05 + 0.9 * static_cast<double>(frames[0] + frames[1]) / total},
                            {"bgm", 0.97}};
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].stage, expected[i].stage);
    EXPECT_NEAR(events[i].progress, expected[i].progress, 1e-12);
  }
}

// A clip cut at a frame's time as the analyses give it, cut down to the microsecond (frame 31 of
// 30 fps is 1,033,333 µs), inside a key frame interval: the hand-off's clip shows every source frame
// once from that frame on, at the source's own size (one ffmpeg process) and at another (the
// renderer), and the sequence's in-point is that frame.
TEST(HandoffExport, AClipCutAtAFramesOwnTimeShowsEachFrameOnce) {
  struct Row {
    const char* name;
    zo_contracts::RenderProfile profile;
  };
  const Row rows[] = {{"30 at the source's size", {160, 120, {30, 1}}},
                      {"29.97 at another size", {320, 240, {30000, 1001}}}};
  constexpr std::int64_t kInFrame = 31;
  constexpr std::int64_t kFrames = 30;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HandoffRun r;
    const auto [num, den] = row.profile.frame_rate;
    const fs::path source = r.root.path / "source.mp4";
    zo_test::media::sh(fmt::format(
        "ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate={}/{} -frames:v {} "
        "-c:v libx264 -preset veryfast -g 12 -bf 2 -pix_fmt yuv420p {}",
        num, den, kInFrame + kFrames + 10, zo_test::media::quote(source)));
    auto frame_us = [&](std::int64_t n) { return n * den * 1'000'000 / num; };
    r.project.timeline.output = row.profile;
    r.add_asset("V", "IMG_0031.MOV", source);
    r.add_clip("V", frame_us(kInFrame), frame_us(kInFrame + kFrames));
    r.save();
    auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
    ASSERT_TRUE(got.has_value()) << got.error().to_string();

    const auto frames = zo_test::media::shown_frames(source, 80, 60);
    const auto clip = zo_test::media::shown_frames(r.folder() / "Trip_ 1_CapCut/001_IMG_0031.mp4", 80, 60);
    const std::int64_t count = *zo_render::timing::clip_frames(r.project.timeline.clips[0], row.profile);
    ASSERT_EQ(std::int64_t(clip.size()), count);
    std::vector<std::size_t> shown, want;
    for (std::size_t i = 0; i < clip.size(); ++i) {
      shown.push_back(zo_test::media::nearest_frame(clip[i], frames));
      want.push_back(std::size_t(kInFrame) + i);
    }
    EXPECT_EQ(shown, want);
    const std::string xml = zo_test::read_text(r.folder() / "Trip_ 1_Premiere/Trip_ 1.xml");
    EXPECT_NE(xml.find(fmt::format("<in>{}</in><out>{}</out>", kInFrame, kInFrame + count)), std::string::npos);
  }
}

// The pre-cut clips of variable-rate footage (a pause, a held last frame) show, at each of their
// frames, the frame on screen there as ffmpeg's fps filter shows it, wherever a clip lies against
// the long frames: inside the pause or the held last frame a clip holds that frame, in every
// container.
TEST(HandoffExport, ClipsAgainstLongFramesShowTheFrameOnScreen) {
  for (const std::string container : {"mp4", "mov", "mkv", "webm"}) {
    SCOPED_TRACE(container);
    HandoffRun r;
    r.project.timeline.output = {64, 36, {30, 1}};
    const fs::path source = zo_test::media::make_long_frames(r.root.path, container);
    const MediaAsset asset = r.add_asset("V", "REC." + container, source);
    const auto rows = zo_test::media::long_frame_clips(asset.info.duration_us);
    for (const auto& row : rows) r.add_clip("V", row.in_us, row.out_us);
    r.save();
    auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      const fs::path clip = r.folder() / fmt::format("Trip_ 1_CapCut/{:03}_REC.mp4", i + 1);
      zo_test::media::expect_frames_as(zo_test::media::shown_colours(clip),
                                       zo_test::media::reference_colours(source, rows[i].in_us, rows[i].out_us));
    }
  }
}

// A DVD clip (576i-style MPEG-2 in MPEG-PS, woven fields) goes to the editor progressive: idet reads
// the source's frames as interlaced and the clip's as progressive.
TEST(HandoffExport, AnInterlacedClipIsDeinterlaced) {
  HandoffRun r;
  const fs::path source = r.root.path / "dvd.mpg";
  zo_test::media::sh(
      "ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x240:rate=50:duration=1.2"
      " -vf interlace=scan=tff,setfield=tff -c:v mpeg2video -q:v 2 -g 12 -flags +ilme+ildct -top 1"
      " -f vob " +
      zo_test::media::quote(source));
  r.add_asset("D", "dvd.mpg", source);
  r.add_clip("D", 200'000, 1'000'000);
  r.save();
  auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // idet's frame-by-frame findings: (top or bottom field first, progressive).
  const auto fields = [](const fs::path& file) {
    auto out =
        zo_media::run_tool(zo_basics::Command("ffmpeg", {"-hide_banner", "-nostdin", "-v", "info", "-i", file.string(),
                                                         "-an", "-vf", "scale=320:240,idet", "-f", "null", "-"}),
                           "ffmpeg");
    EXPECT_TRUE(out.has_value());
    std::pair<int, int> read{0, 0};
    if (!out) return read;
    const std::string& log = out->stderr_bytes;
    const auto at = log.find("Single frame detection:");
    EXPECT_NE(at, std::string::npos) << log;
    if (at == std::string::npos) return read;
    int tff = 0, bff = 0, progressive = 0;
    EXPECT_EQ(std::sscanf(log.c_str() + at, "Single frame detection: TFF: %d BFF: %d Progressive: %d", &tff, &bff,
                          &progressive),
              3);
    return std::pair<int, int>{tff + bff, progressive};
  };
  const auto source_read = fields(source);
  EXPECT_GE(source_read.first * 4, (source_read.first + source_read.second) * 3);
  const auto clip_read = fields(r.folder() / "Trip_ 1_CapCut" / "001_dvd.mp4");
  EXPECT_GT(clip_read.second, 0);
  EXPECT_GE(clip_read.second * 4, (clip_read.first + clip_read.second) * 3)
      << clip_read.first << " interlaced, " << clip_read.second << " progressive";
}

// A phone panorama (16000 × 3000) and a 108 MP photo (12000 × 9000), larger than the renderer takes
// on a side, go into the CapCut folder with every frame showing the photo fitted over the blurred fill.
TEST(HandoffExport, PhotosOfAnySizeGoFitted) {
  HandoffRun r;
  r.project.timeline.output = {320, 180, {10, 1}};
  r.add_asset("P", "panorama.jpg", zo_test::media::fx_panorama_jpeg());
  r.add_asset("L", "large.jpg", zo_test::media::fx_large_jpeg());
  r.add_clip("P", 0, 0, 300'000);
  r.add_clip("L", 0, 0, 300'000);
  r.save();

  auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const fs::path capcut = r.folder() / "Trip_ 1_CapCut";
  zo_test::media::expect_fitted(capcut / "001_panorama.mp4", zo_test::media::fx_panorama_jpeg(), 320, 180, 320, 60);
  zo_test::media::expect_fitted(capcut / "002_large.mp4", zo_test::media::fx_large_jpeg(), 320, 180, 240, 180);
}

// A source whose stream changes part way (picture size, sound rate or layout), with a clip from
// inside its first part and one from after its first change: the editor's clips hold every burst
// of the sound where ffmpeg's decode of the source has it, within 40 ms, their sound as long as
// the clip, and the sequence keeps each clip's in-point.
class HandoffChangingStream : public ::testing::TestWithParam<zo_test::media::Changing> {};

TEST_P(HandoffChangingStream, ClipsPlaceTheSoundWhereTheSourceHasIt) {
  using namespace zo_test::media;
  HandoffRun r;
  const fs::path source = make_changing(r.root.path, GetParam());
  const MediaAsset asset = r.add_asset("V", "REC" + source.extension().string(), source);
  const std::vector<std::int64_t> heard = source_bursts(source, asset.info.start_time_us);
  ASSERT_EQ(heard.size(), 2 * GetParam().parts.size()) << ::testing::PrintToString(heard);
  r.add_clip("V", 300'000, asset.info.duration_us);
  r.add_clip("V", kPartUs + 300'000, asset.info.duration_us);
  r.save();
  auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const std::string xml = zo_test::read_text(r.folder() / "Trip_ 1_Premiere/Trip_ 1.xml");
  for (std::size_t i = 0; i < r.project.timeline.clips.size(); ++i) {
    const Clip& clip = r.project.timeline.clips[i];
    SCOPED_TRACE(clip.id);
    const Played sound = played(r.folder() / fmt::format("Trip_ 1_CapCut/{:03}_REC.mp4", i + 1));
    const std::int64_t frames = *zo_render::timing::clip_frames(clip, r.project.timeline.output);
    EXPECT_NEAR(double(sound.length_us), double(frames * 1'000'000 / 30), 1024.0 * 1e6 / 48000);
    expect_bursts_at(sound.bursts, within(heard, clip.source_in_us, clip.source_out_us));
    EXPECT_NE(xml.find(fmt::format("<in>{}</in>", clip.source_in_us * 30 / 1'000'000)), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HandoffChangingStream, ::testing::ValuesIn(zo_test::media::changing_files()),
                         zo_test::media::changing_name);

// A source whose sound lies where its stamps put it (a hole, a jump, a late start, an overlap at a
// join, a clock that wraps, jittered stamps), cut from its in-point (seconds past a key frame where
// key frames lie far apart) to its out-point: the editor's clip plays each click with its white frame,
// within 40 ms, and no click elsewhere.
class HandoffStampedSound : public ::testing::TestWithParam<zo_test::media::Stamped> {};

TEST_P(HandoffStampedSound, TheClipPlaysTheSoundAtItsStamps) {
  using namespace zo_test::media;
  HandoffRun r;
  const fs::path source = make_stamped(r.root.path, GetParam());
  const MediaAsset asset = r.add_asset("V", "REC" + source.extension().string(), source);
  r.add_clip("V", GetParam().in_us, GetParam().out_us.value_or(asset.info.duration_us));
  r.save();
  auto got = export_handoff(r.store, r.backend, r.locator, r.project, r.log());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const Clip& clip = r.project.timeline.clips.front();
  const fs::path made = r.folder() / "Trip_ 1_CapCut/001_REC.mp4";
  expect_marks_in_sync(made, within(GetParam().marks_us(), clip.source_in_us, clip.source_out_us));
  expect_tone_unbroken(GetParam(), made);
}

INSTANTIATE_TEST_SUITE_P(Files, HandoffStampedSound, ::testing::ValuesIn(zo_test::media::stamped_files()),
                         zo_test::media::stamped_name);

}  // namespace
