// A stream that changes part way (its picture's size, its sound's rate or layout): ffmpeg sets its
// filter graph up again there. The sound of every path lands where ffmpeg's own decode of the
// source has it, after every change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_render/timing.hpp"
#include "zo_test/changing_streams.hpp"
#include "zo_test/stamped_sound.hpp"

namespace stream_changes {
namespace {

using namespace zo_test::media;
using zo_contracts::Clip;
using zo_media::FfmpegBackend;

class ChangingStream : public ::testing::TestWithParam<Changing> {};

// The clip's frames at 30 fps, in µs, halves up.
std::int64_t clip_length_us(const Clip& clip, const zo_contracts::RenderProfile& profile) {
  return (*zo_render::timing::clip_frames(clip, profile) * 1'000'000 + 15) / 30;
}

// A clip exported from the changing file: its sound lasts as long as the clip, with every burst
// where the source has it.
void expect_clip_sound(const fs::path& out, const Clip& clip, const zo_contracts::RenderProfile& profile,
                       const std::vector<std::int64_t>& heard) {
  const Played sound = played(out);
  // The sound ends with the clip, to within the encoder's frame of 1,024 samples.
  const std::int64_t length_us = clip_length_us(clip, profile);
  EXPECT_NEAR(double(sound.length_us), double(length_us), 1024.0 * 1e6 / 48000);
  expect_bursts_at(sound.bursts, within(heard, clip.source_in_us, clip.source_out_us));
}

// Each file's clips, from inside its first part and from after its first change to its end, each
// exported by one ffmpeg process (at the file's first size and rate) and by the renderer, the four
// joined as the export joins them, the first clip played twice as fast and joined, and the file's
// proxy: every burst where the source has it, within 40 ms, each clip as long as its frames and its
// sound as long.
TEST_P(ChangingStream, EveryPathPlacesTheSoundWhereTheSourceHasIt) {
  const Changing& c = GetParam();
  TempDir dir;
  const fs::path refuse = dir.path / "refuse";
  const fs::path log = dir.path / "commands.txt";
  FfmpegBackend b(path_switching_ffmpeg(dir.path, refuse, log), "ffprobe");
  const fs::path source = make_changing(dir.path, c);
  zo_contracts::MediaAsset asset = probed_asset(b, source);
  // The rate its frames come at, which sends a clip at the file's size down the one-process path.
  asset.info.frame_rate = zo_contracts::Rational{30, 1};
  const std::vector<std::int64_t> heard = source_bursts(source, asset.info.start_time_us);
  ASSERT_EQ(heard.size(), 2 * c.parts.size()) << ::testing::PrintToString(heard);

  const zo_contracts::RenderProfile profile{320, 240, {30, 1}};
  struct Row {
    const char* name;
    Clip clip;
    bool one_process;
  };
  const Clip first = video_clip(300'000, asset.info.duration_us);
  const Clip after_change = video_clip(kPartUs + 300'000, asset.info.duration_us);
  const Row rows[] = {{"one process", first, true},
                      {"rendered", first, false},
                      {"in-point after the change, one process", after_change, true},
                      {"in-point after the change, rendered", after_change, false}};
  std::vector<zo_contracts::VideoSegment> segments;
  std::vector<std::int64_t> joined_bursts;
  std::int64_t timeline_us = 0, joined_us = 0, timeline_frames = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = dir.path / fmt::format("clip-{}.mp4", segments.size());
    take_export_path(refuse, row.one_process);
    fs::remove(log);
    auto done = zo_media::render::trim(b, asset, row.clip, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    if (row.one_process) {
      EXPECT_EQ(read_text(log).find("pipe:1"), std::string::npos) << "the rendered path ran";
    }
    expect_clip_sound(out, row.clip, profile, heard);
    const std::int64_t length_us = clip_length_us(row.clip, profile);
    for (const std::int64_t t : within(heard, row.clip.source_in_us, row.clip.source_out_us))
      joined_bursts.push_back(timeline_us + t);
    // Joined by the length its probe gives, as the export joins it.
    auto probed = b.probe(out);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->duration_us, length_us) << "the clip's length";
    segments.push_back({out, probed->duration_us});
    joined_us += probed->duration_us;
    timeline_us += length_us;
    timeline_frames += *zo_render::timing::clip_frames(row.clip, profile);
  }
  [&] {
    SCOPED_TRACE("joined");
    const fs::path joined = dir.path / "joined.mp4";
    auto done = b.assemble_video(segments, profile, joined, {});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(picture_count(joined), timeline_frames) << "the timeline's length";
    const Played sound = played(joined);
    EXPECT_NEAR(double(sound.length_us), double(joined_us), 1024.0 * 1e6 / 48000) << "the timeline's length";
    expect_bursts_at(sound.bursts, joined_bursts);
  }();
  [&] {
    SCOPED_TRACE("played twice as fast, joined");
    Clip faster = first;
    faster.retime = zo_contracts::Retime{(first.source_out_us - first.source_in_us) / 2, false};
    const fs::path out = dir.path / "faster.mp4";
    auto done = zo_media::render::trim(b, asset, faster, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    auto probed = b.probe(out);
    ASSERT_TRUE(probed);
    const fs::path joined = dir.path / "faster-joined.mp4";
    auto joined_done = b.assemble_video({{out, probed->duration_us}, {out, probed->duration_us}}, profile, joined, {});
    ASSERT_TRUE(joined_done) << joined_done.error().to_string();
    std::vector<std::int64_t> halved;
    const std::vector<std::int64_t> want = within(heard, first.source_in_us, first.source_out_us);
    for (const std::int64_t t : want) halved.push_back(t / 2);
    for (const std::int64_t t : want) halved.push_back(t / 2 + probed->duration_us);
    expect_bursts_at(played_bursts(joined), halved);
  }();
  [&] {
    SCOPED_TRACE("proxy");
    const fs::path out = dir.path / "proxy.mp4";
    auto proxy = b.create_proxy(asset, out, {});
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    expect_bursts_at(played_bursts(out), within(heard, 0, asset.info.duration_us));
  }();
}

INSTANTIATE_TEST_SUITE_P(Files, ChangingStream, ::testing::ValuesIn(changing_files()), changing_name);

class StampedSound : public ::testing::TestWithParam<Stamped> {};

// A file whose sound lies where its stamps put it (a hole, a jump, a late start, an overlap at a
// join), cut from its in-point to its end by each export path, the two joined as the export joins
// them, and its proxy (the same for every in-point): at every mark the click plays with its white frame, within 40 ms,
// and no click plays elsewhere.
TEST_P(StampedSound, EveryPathPlaysTheSoundAtItsStamps) {
  const Stamped& s = GetParam();
  TempDir dir;
  const fs::path refuse = dir.path / "refuse";
  const fs::path log = dir.path / "commands.txt";
  FfmpegBackend b(path_switching_ffmpeg(dir.path, refuse, log), "ffprobe");
  const fs::path source = make_stamped(dir.path, s);
  zo_contracts::MediaAsset asset = probed_asset(b, source);
  asset.info.frame_rate = zo_contracts::Rational{30, 1};
  const std::vector<std::int64_t> marks = s.marks_us();
  const zo_contracts::RenderProfile profile{320, 240, {30, 1}};
  const Clip cut = video_clip(s.in_us, asset.info.duration_us);
  std::vector<zo_contracts::VideoSegment> segments;
  std::vector<std::int64_t> joined_marks;
  std::int64_t joined_us = 0;
  for (const bool one_process : {true, false}) {
    SCOPED_TRACE(one_process ? "one process" : "rendered");
    const fs::path out = dir.path / fmt::format("clip-{}.mp4", segments.size());
    take_export_path(refuse, one_process);
    fs::remove(log);
    auto done = zo_media::render::trim(b, asset, cut, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    if (one_process) {
      EXPECT_EQ(read_text(log).find("pipe:1"), std::string::npos) << "the rendered path ran";
    }
    expect_marks_in_sync(out, within(marks, cut.source_in_us, cut.source_out_us));
    auto probed = b.probe(out);
    ASSERT_TRUE(probed);
    for (const std::int64_t t : within(marks, cut.source_in_us, cut.source_out_us))
      joined_marks.push_back(joined_us + t);
    segments.push_back({out, probed->duration_us});
    joined_us += probed->duration_us;
  }
  [&] {
    SCOPED_TRACE("joined");
    const fs::path joined = dir.path / "joined.mp4";
    auto done = b.assemble_video(segments, profile, joined, {});
    ASSERT_TRUE(done) << done.error().to_string();
    expect_marks_in_sync(joined, joined_marks);
  }();
  if (s.in_us > 0) return;
  [&] {
    SCOPED_TRACE("proxy");
    const fs::path out = dir.path / "proxy.mp4";
    auto proxy = b.create_proxy(asset, out, {});
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    expect_marks_in_sync(out, within(marks, 0, asset.info.duration_us));
  }();
}

INSTANTIATE_TEST_SUITE_P(Files, StampedSound, ::testing::ValuesIn(stamped_files()), stamped_name);

}  // namespace
}  // namespace stream_changes
