// A stream that changes part way (its picture's size, its sound's rate or layout): ffmpeg sets its
// filter graph up again there. The sound of every path lands where ffmpeg's own decode of the
// source has it, after every change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace stream_changes {
namespace {

using namespace zo_test::media;
using zo_contracts::Clip;
using zo_media::FfmpegBackend;

// One part of a changing file: 2 s of picture at this size and of sound at this rate and channel
// count, with a 0.1 s burst of a 1 kHz tone at 0.5 s and at 1.2 s.
struct Part {
  std::string size;
  int rate;
  int channels;
};

// The file's name, its codecs and its parts, joined by ffmpeg's concat demuxer without re-encoding
// as a recorder or a joining tool writes them.
struct Changing {
  std::string name;
  std::string file;
  std::string codecs;
  std::vector<Part> parts;
};
void PrintTo(const Changing& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kToleranceUs = 40'000;

fs::path make_changing(const fs::path& dir, const Changing& c) {
  std::string list;
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    const Part& p = c.parts[i];
    const fs::path part = dir / fmt::format("{}-{}.mkv", c.file, i);
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size={}:rate=30:duration=2 "
                   "-f lavfi -i \"aevalsrc='if(between(t,0.5,0.6)+between(t,1.2,1.3),sin(2*PI*1000*t),0)'"
                   ":sample_rate={}:duration=2\" -ac {} -pix_fmt yuv420p {} {}",
                   p.size, p.rate, p.channels, c.codecs, quote(part)));
    list += "file " + quote(part) + "\n";
  }
  const fs::path listed = dir / (c.file + ".txt");
  write_text(listed, list);
  const fs::path out = dir / c.file;
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f concat -safe 0 -i {} -c copy {}", quote(listed),
                 quote(out)));
  return out;
}

// Where ffmpeg's decode of the source has each burst, by the times of its sound frames, on the time
// axis (the video stream's start taken off): a silence's end that the next silence starts 50–200 ms
// after. (A graph set up again also ends the silence it was in at its last frame.)
std::vector<std::int64_t> source_bursts(const fs::path& file, std::int64_t start_us) {
  auto out = zo_media::run_tool(
      zo_basics::Command{"ffmpeg", {"-hide_banner", "-nostats", "-copyts", "-i", file.string(), "-map", "0:a:0", "-af",
                                    "silencedetect=n=-30dB:d=0.03", "-f", "null", "-"}},
      "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out) return {};
  std::vector<std::int64_t> bursts;
  const std::regex event("silence_(start|end): (-?[0-9.]+)");
  std::optional<double> end;
  const std::string& text = out->stderr_bytes;
  for (std::sregex_iterator it(text.begin(), text.end(), event), last; it != last; ++it) {
    const double t = std::stod((*it)[2]);
    if ((*it)[1] == "end") {
      end = t;
      continue;
    }
    if (end && t - *end > 0.05 && t - *end < 0.2) bursts.push_back(std::llround(*end * 1e6) - start_us);
    end.reset();
  }
  return bursts;
}

// Where each burst starts in a file's sound as a player plays it: its samples in turn from the
// first, at 48 kHz.
std::vector<std::int64_t> played_bursts(const fs::path& file) {
  auto out = zo_media::run_tool(
      zo_basics::Command{"ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-ar", "48000",
                                    "-f", "s16le", "-"}},
      "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out) return {};
  const std::string& pcm = out->stdout_bytes;
  std::vector<std::int64_t> bursts;
  std::size_t quiet = SIZE_MAX;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const int v = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) | static_cast<std::uint8_t>(pcm[i + 1]) << 8);
    if (std::abs(v) > 8000) {
      // 30 ms of quiet before: a new burst.
      if (quiet > 1440) bursts.push_back(static_cast<std::int64_t>(i / 2) * 1'000'000 / 48000);
      quiet = 0;
    } else if (quiet != SIZE_MAX) {
      ++quiet;
    }
  }
  return bursts;
}

// The bursts of `source` that lie wholly in [from, to), put on a clip that starts at `from`.
std::vector<std::int64_t> within(const std::vector<std::int64_t>& source, std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (const std::int64_t t : source)
    if (t >= from && t + 100'000 <= to) out.push_back(t - from);
  return out;
}

void expect_bursts_at(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got) << " against " << ::testing::PrintToString(want);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(double(got[i]), double(want[i]), double(kToleranceUs)) << "burst " << i;
}

class ChangingStream : public ::testing::TestWithParam<Changing> {};

// Each file's clip from inside its first part to its end, exported by one ffmpeg process (at the
// file's first size and rate) and by the renderer, the two clips joined as the export joins them,
// the clip played twice as fast and joined, and the file's proxy: every burst where the source has
// it, within 40 ms.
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

  const Clip clip = video_clip(300'000, asset.info.duration_us);
  const std::vector<std::int64_t> want = within(heard, clip.source_in_us, clip.source_out_us);
  const zo_contracts::RenderProfile profile{320, 240, {30, 1}};
  const fs::path one = dir.path / "one.mp4";
  const fs::path rendered = dir.path / "rendered.mp4";
  // Each path in a function of its own, so that a path that fails leaves the others checked.
  [&] {
    SCOPED_TRACE("one process");
    take_export_path(refuse, true);
    fs::remove(log);
    auto done = zo_media::render::trim(b, asset, clip, profile, one);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(read_text(log).find("pipe:1"), std::string::npos) << "the rendered path ran";
    expect_bursts_at(played_bursts(one), want);
  }();
  [&] {
    SCOPED_TRACE("rendered");
    take_export_path(refuse, false);
    auto done = zo_media::render::trim(b, asset, clip, profile, rendered);
    ASSERT_TRUE(done) << done.error().to_string();
    expect_bursts_at(played_bursts(rendered), want);
  }();
  [&] {
    SCOPED_TRACE("joined");
    ASSERT_TRUE(fs::exists(one) && fs::exists(rendered));
    auto first = b.probe(one);
    auto second = b.probe(rendered);
    ASSERT_TRUE(first && second);
    const fs::path joined = dir.path / "joined.mp4";
    auto done = b.assemble_video({{one, first->duration_us}, {rendered, second->duration_us}}, profile, joined, {});
    ASSERT_TRUE(done) << done.error().to_string();
    std::vector<std::int64_t> both = want;
    for (const std::int64_t t : want) both.push_back(t + first->duration_us);
    expect_bursts_at(played_bursts(joined), both);
  }();
  [&] {
    SCOPED_TRACE("played twice as fast, joined");
    Clip faster = clip;
    faster.retime = zo_contracts::Retime{(clip.source_out_us - clip.source_in_us) / 2, false};
    const fs::path out = dir.path / "faster.mp4";
    auto done = zo_media::render::trim(b, asset, faster, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    auto probed = b.probe(out);
    ASSERT_TRUE(probed);
    const fs::path joined = dir.path / "faster-joined.mp4";
    auto joined_done = b.assemble_video({{out, probed->duration_us}, {out, probed->duration_us}}, profile, joined, {});
    ASSERT_TRUE(joined_done) << joined_done.error().to_string();
    std::vector<std::int64_t> halved;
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

// A browser's recording of a window resized (its WebM changes size), a TS joined from recordings
// of another rate or layout, a Matroska file that changes twice.
INSTANTIATE_TEST_SUITE_P(
    Files, ChangingStream,
    ::testing::Values(
        Changing{"WebM whose picture changes size", "size.webm", "-c:v libvpx -b:v 300k -g 15 -c:a libopus",
                 {{"320x240", 48000, 2}, {"256x144", 48000, 2}}},
        Changing{"TS whose sound changes rate", "rate.ts", "-c:v libx264 -preset ultrafast -g 15 -c:a mp2",
                 {{"320x240", 44100, 2}, {"320x240", 48000, 2}}},
        Changing{"TS whose sound changes layout", "layout.ts", "-c:v libx264 -preset ultrafast -g 15 -c:a aac",
                 {{"320x240", 48000, 1}, {"320x240", 48000, 2}}},
        Changing{"MKV that changes twice", "twice.mkv", "-c:v libx264 -preset ultrafast -g 15 -c:a mp2",
                 {{"320x240", 44100, 2}, {"320x240", 48000, 2}, {"256x144", 48000, 1}}}),
    [](const ::testing::TestParamInfo<Changing>& p) {
      std::string name = p.param.file;
      for (char& ch : name)
        if (ch == '.') ch = '_';
      return name;
    });

}  // namespace
}  // namespace stream_changes
