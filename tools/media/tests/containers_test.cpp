// One table over every container the import accepts: each file is probed, exported by both export
// paths and sampled, and every step is checked against the picture's own frames. Each fixture's
// frames carry their number in binary in a band at the top (six blocks, black or white), so that a
// frame is told by six bytes whatever the colour conversions on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/render.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_render/timing.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_contracts::Rational;
using zo_media::FfmpegBackend;

// The picture: testsrc2 with frame n's number in its top 24 lines, bit b (from the left) white
// where set.
constexpr int kBits = 6;
constexpr const char* kPicture =
    "testsrc2=size={}x{}:rate={}/{}:duration=1.5,"
    "geq=lum='if(lt(Y,24),16+219*mod(floor(N/pow(2,floor(X*{}/W))),2),lum(X,Y))':cb='cb(X,Y)':cr='cr(X,Y)'";
// The frame the clip and the samples start on: inside the first GOP of 12.
constexpr std::size_t kFirst = 5;
constexpr std::size_t kSamples = 5;

struct Row {
  std::string name;
  // The file's name (its extension chooses the muxer unless `args` names one) and ffmpeg's
  // output arguments for it: codec, muxer, GOP.
  std::string file;
  std::string args;
  Rational rate;
  // The clock starts 2 s late (-output_ts_offset 2).
  bool offset = false;
  // The one-process export takes the file at its own rate (a codec it hands on, a stated rate
  // equal to the project's); the rendered path takes every file.
  bool one_process = true;
  // The stored picture size and the filters after kPicture (none: progressive square pixels).
  std::uint32_t width = 160, height = 120;
  std::string filters;
  // Rows of sources whose picture is not what is stored: the width the export shows for a source
  // with non-square pixels, and whether the source is interlaced (the exports come out
  // progressive). The table's checks of frames hold for these rows too.
  std::optional<std::uint32_t> display_width;
  bool interlaced = false;
};

std::vector<Row> table() {
  struct Container {
    std::string name, file, args;
    // Rates where the one-process export takes it: both, the second only, or none.
    int one_process = 2;
    // Its clock can start late.
    bool offsets = true;
  };
  const std::string h264 = "-c:v libx264 -preset veryfast -g 12 -bf 2";
  // The MPEG muxers' clock starts 1.4 s (TS) or 0.5 s (PS) late on its own; with no delay it
  // starts on the first frame's decode time.
  const std::string no_delay = " -muxdelay 0 -muxpreload 0";
  const Container containers[] = {
      {"MP4", "mp4", h264},
      {"MOV", "mov", h264},
      {"3GP", "3gp", h264},
      {"MKV", "mkv", h264},
      {"WebM", "webm", "-c:v libvpx -deadline realtime -g 12"},
      // As a screen recorder remuxes its MKV: whole-millisecond times at a timescale of 16000,
      // whose mean rate is no longer the nominal one.
      {"MP4 remuxed from MKV", "mp4",
       "-vf settb=1/1000 -enc_time_base 1:1000 -fps_mode passthrough " + h264 + " -video_track_timescale 16000", 0},
      // AVI has no clock of its own: a start offset is written as a first frame held 2 s.
      {"AVI", "avi", "-c:v mpeg4 -g 12", 2, false},
      // FLV states a mean rate of 989/33 at 29.97.
      {"FLV", "flv", h264, 1},
      {"MPEG-TS", "ts", h264 + no_delay},
      {"M2TS", "m2ts", h264 + no_delay},
      // A PES packet of 4096 bytes holds more than one picture: a picture that starts inside one
      // has no time of its own in the file, the last one too.
      {"MPEG-PS", "mpg", "-c:v mpeg2video -g 12 -threads 1 -packetsize 4096 -f vob" + no_delay},
      {"ASF", "asf", "-c:v wmv2 -g 12", 0},
      {"OGV", "ogv", "-c:v libtheora -g 12", 0},
  };
  // 29.97 and 24 fps: whole-millisecond times lie off the frames' ideal times at both.
  const Rational rates[] = {{30000, 1001}, {24, 1}};
  std::vector<Row> rows;
  for (const Container& c : containers) {
    for (std::size_t r = 0; r < 2; ++r) {
      for (const bool offset : {false, true}) {
        if (offset && !c.offsets) continue;
        Row row;
        row.name = fmt::format("{} at {}/{}{}", c.name, rates[r].num, rates[r].den, offset ? " from 2 s" : "");
        row.file = fmt::format("{}-{}-{}.{}", rows.size(), rates[r].num, offset, c.file);
        row.args = c.args;
        row.rate = rates[r];
        row.offset = offset;
        row.one_process = c.one_process == 2 || (c.one_process == 1 && r == 1);
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

// A frame read back: its time on the file's own axis (when its time base is given) and the number
// its band shows.
struct Shown {
  std::optional<std::int64_t> time_us;
  std::size_t number;
};

// Every frame of each of `inputs` (files or image patterns) in the order they are shown: the
// number in its band, and with `time_base` its time with the file's own clock; one process for all.
std::vector<std::vector<Shown>> bands(const std::vector<std::string>& inputs, std::uint32_t width,
                                      const fs::path& stem, const std::optional<Rational>& time_base = std::nullopt) {
  zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "info", "-copyts"});
  for (const std::string& input : inputs) cmd.add("-i", input);
  std::string graph;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    graph += fmt::format("{}[{}:v:0]crop={}:16:0:4,scale={}:1:flags=area,format=gray,showinfo@{}[o{}]",
                         i ? ";" : "", i, width, kBits, i, i);
  cmd.add("-filter_complex", graph);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    cmd.add("-map", fmt::format("[o{}]", i), "-fps_mode", "passthrough", "-f", "rawvideo",
            fmt::format("{}-band-{}.raw", stem.string(), i));
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  std::vector<std::vector<Shown>> all(inputs.size());
  if (!out) return all;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::vector<std::int64_t> times;
    const std::string tag = fmt::format("[showinfo@{} ", i);
    std::string_view log = out->stderr_bytes;
    for (std::size_t at = log.find(tag); at != std::string_view::npos; at = log.find(tag, at + 1)) {
      const std::string_view line = log.substr(at, log.find('\n', at) - at);
      if (line.find("pts_time:") == std::string_view::npos) continue;
      times.push_back(zo_media::exact_time_us(line, time_base).value_or(-1));
    }
    const fs::path raw = fmt::format("{}-band-{}.raw", stem.string(), i);
    const std::string bytes = read_text(raw);
    fs::remove(raw);
    for (std::size_t b = 0; b + kBits <= bytes.size(); b += kBits) {
      std::size_t number = 0;
      for (int k = 0; k < kBits; ++k)
        if (static_cast<unsigned char>(bytes[b + k]) >= 128) number |= std::size_t{1} << k;
      const std::size_t n = b / kBits;
      all[i].push_back({n < times.size() && times[n] >= 0 ? std::optional(times[n]) : std::nullopt, number});
    }
  }
  return all;
}

std::vector<std::size_t> numbers(const std::vector<Shown>& shown) {
  std::vector<std::size_t> out;
  for (const Shown& s : shown) out.push_back(s.number);
  return out;
}

// An ffmpeg that refuses one of the two export paths: the rendered one's raw frames, or the
// one-process trim's graph.
fs::path refusing_ffmpeg(const fs::path& dir, const std::string& pattern) {
  fs::create_directories(dir);
  return fake_tool(dir, "ffmpeg", "case \"$*\" in *" + pattern + "*) exit 1;; esac\nexec ffmpeg \"$@\"");
}

void check_row(const Row& row, const fs::path& dir, const FfmpegBackend& one_process, const FfmpegBackend& rendered) {
  SCOPED_TRACE(row.name);
  const fs::path file = dir / row.file;
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i \"{}{}\" {} {} {}",
                 fmt::format(kPicture, row.width, row.height, row.rate.num, row.rate.den, kBits), row.filters,
                 row.args, row.offset ? "-output_ts_offset 2" : "", quote(file)));
  // The import: the picture's span, from the stream's start to the last frame's end, within a frame.
  const auto asset = probed_asset(rendered, file);
  const std::vector<Shown> source = bands({file.string()}, row.width, file, asset.info.time_base).at(0);
  ASSERT_GE(source.size(), 30u);
  for (std::size_t i = 0; i < source.size(); ++i) {
    ASSERT_EQ(source[i].number, i);
    ASSERT_TRUE(source[i].time_us) << i;
  }
  const std::int64_t start = asset.info.start_time_us;
  if (row.offset) {
    EXPECT_GE(start, 2'000'000);
  }
  const double frame_us = 1e6 * row.rate.den / row.rate.num;
  const std::int64_t last_end = *source.back().time_us - start + std::llround(frame_us);
  EXPECT_NEAR(double(asset.info.duration_us), double(last_end), frame_us) << "duration";
  EXPECT_NEAR(double(asset.info.duration_us), double(source.size()) * frame_us, frame_us) << "duration";

  // A clip from frame kFirst's own time to the end shows every frame from it to the last once.
  const std::int64_t in = *source[kFirst].time_us - start;
  const zo_contracts::Clip clip = video_clip(in, asset.info.duration_us);
  const zo_contracts::RenderProfile profile{row.width, row.height, row.rate};
  std::vector<std::size_t> every(source.size() - kFirst);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = kFirst + i;
  std::vector<std::string> read;
  for (const bool direct : {true, false}) {
    if (direct && !row.one_process) continue;
    SCOPED_TRACE(direct ? "one process" : "rendered");
    const fs::path out = dir / fmt::format("{}-{}.mp4", row.file, direct);
    auto done = zo_media::render::trim(direct ? one_process : rendered, asset, clip, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    read.push_back(out.string());
  }

  // Samples at frames' ideal times, and frame_at at the first, show and name the frame itself.
  const fs::path samples = dir / (row.file + "-samples");
  zo_contracts::SampleRequest req;
  req.max_width = row.width;
  req.max_height = row.height;
  req.timestamps_us.emplace();
  for (std::size_t k = kFirst; k < kFirst + kSamples; ++k)
    req.timestamps_us->push_back(std::int64_t(k) * row.rate.den * 1'000'000 / row.rate.num);
  auto taken = rendered.sample_frames(asset, req, samples);
  ASSERT_TRUE(taken) << taken.error().to_string();
  ASSERT_EQ(taken->size(), kSamples);
  // The frame's time on the file's clock and the start are each rounded to the microsecond.
  for (std::size_t i = 0; i < kSamples; ++i)
    EXPECT_NEAR(double((*taken)[i].source_time_us), double(*source[kFirst + i].time_us - start), 1) << "sample " << i;
  // Read with the samples, as the picture after theirs.
  auto single = rendered.frame_at(asset, req.timestamps_us->front(), row.width,
                                  samples / fmt::format("frame-{:06}.jpg", kSamples + 1));
  ASSERT_TRUE(single) << single.error().to_string();
  std::vector<std::size_t> sampled(every.begin(), every.begin() + kSamples);
  sampled.push_back(kFirst);
  read.push_back((samples / "frame-%06d.jpg").string());
  const auto shown = bands(read, row.width, file);
  for (std::size_t i = 0; i + 1 < shown.size(); ++i)
    EXPECT_EQ(numbers(shown[i]), every) << (i == 0 && row.one_process ? "one process" : "rendered");
  EXPECT_EQ(numbers(shown.back()), sampled) << "samples";
}

// Every row runs on its own thread, a few at a time: each is a chain of small ffmpeg runs.
TEST(Containers, EveryContainerImportsExportsAndSamplesEveryFrame) {
  TempDir dir;
  const FfmpegBackend one_process(refusing_ffmpeg(dir.path / "one-process", "rawvideo"), "ffprobe");
  const FfmpegBackend rendered(refusing_ffmpeg(dir.path / "rendered", "tpad="), "ffprobe");
  const std::vector<Row> rows = table();
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < rows.size(); i = next++) check_row(rows[i], dir.path, one_process, rendered);
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) workers.emplace_back(work);
  for (auto& t : workers) t.join();
}

}  // namespace
