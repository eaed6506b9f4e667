// One table over every container the import accepts: each file is probed, exported by both export
// paths and sampled, and every step is checked against the picture's own frames. Each fixture's
// frames carry their number in binary in a band at the top (six blocks, black or white), so that a
// frame is told by six bytes whatever the colour conversions on the way. Camcorder and DVD footage
// has rows of its own: interlaced sources come out progressive on both export paths and in the
// proxy, sources of non-square pixels at their display shape.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/render_trim.hpp"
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
// A black band and a white box for each bit, drawn on the frames whose number has it set.
std::string band() {
  std::string band = "drawbox=x=0:y=0:w=iw:h=24:color=black:t=fill";
  for (int b = 0; b < kBits; ++b)
    band += fmt::format(",drawbox=x={0}*iw/{1}:y=0:w=iw/{1}+1:h=24:color=white:t=fill:enable='mod(floor(n/{2}),2)'", b,
                        kBits, 1 << b);
  return band;
}
// The frame the clip and the samples start on: inside the first GOP of 12.
constexpr std::size_t kFirst = 5;
constexpr std::size_t kSamples = 5;

// A frame read back: its time on the file's own axis (when its time base is given) and the number
// its band shows.
struct Shown {
  std::optional<std::int64_t> time_us;
  std::size_t number;
  // Its "showinfo" line, which gives its time with the file's time base.
  std::string line;
};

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
  // The stored picture size.
  std::uint32_t width = 160, height = 120;
  // Rows of sources whose picture is not what is stored. Interlaced: testsrc2 at twice the rate
  // woven into frames with this field first ("tff", "bff"), the band drawn on the woven frames; the
  // exports and the proxy come out progressive. Non-square pixels of this shape (a setsar value):
  // a white box of half the picture's width, in a black frame, in the middle, shown by the exports
  // and the proxy at the display width. The table's checks of frames hold for these rows too.
  std::string field;
  std::string sar;
  std::optional<std::uint32_t> display_width;
  bool interlaced() const { return !field.empty(); }
  // The file's frames as ffmpeg shows them, read with the other files made of the same picture.
  std::vector<Shown> source;
  // What the row's exports and samples are to show (the frames' numbers, by file), read for all the
  // rows of a picture at once when every row has run.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> expected;
  std::uint32_t shown_width() const { return display_width.value_or(width); }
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
      // MXF states its start as a timecode, not on the clock.
      {"MXF", "mxf", "-c:v mpeg2video -g 12 -bf 2", 2, false},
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
  // Camcorder and DVD footage: interlaced, or of non-square pixels, or both; each at its own rate.
  // DV's frame size is fixed by its format; the others are small pictures of the same shape.
  const auto footage = [&](std::string name, std::string file, std::string args, Rational rate, bool offset,
                           bool one_process, std::uint32_t width, std::uint32_t height, std::string field,
                           std::string sar, std::optional<std::uint32_t> display_width) {
    Row row;
    row.name = std::move(name);
    row.file = fmt::format("{}.{}", rows.size(), file);
    row.args = std::move(args);
    row.rate = rate;
    row.offset = offset;
    row.one_process = one_process;
    row.width = width;
    row.height = height;
    row.field = std::move(field);
    row.sar = std::move(sar);
    row.display_width = display_width;
    rows.push_back(std::move(row));
  };
  const std::string mpeg2 = "-c:v mpeg2video -q:v 2 -g 12 -bf 2 -threads 1 -flags +ilme+ildct";
  // The one-process export takes neither DV (a codec it does not hand on) nor any clip of
  // non-square pixels at their stored size: these rows export at the display size.
  footage("PAL DV in AVI, 25i bottom field first, 4:3", "avi", "-pix_fmt yuv420p -c:v dvvideo", {25, 1}, false, false,
          720, 576, "bff", "16/15", 768);
  footage("PAL DV in raw DV, 25i bottom field first, 4:3", "dv", "-pix_fmt yuv420p -c:v dvvideo -f dv", {25, 1}, false,
          false, 720, 576, "bff", "16/15", 768);
  footage("NTSC DV in AVI, 29.97i bottom field first, 4:3", "avi", "-pix_fmt yuv411p -c:v dvvideo", {30000, 1001},
          false, false, 720, 480, "bff", "8/9", 640);
  footage("DVD 16:9, MPEG-2 25i top field first in MPEG-PS from 2 s", "mpg", mpeg2 + " -top 1 -f vob" + no_delay,
          {25, 1}, true, true, 180, 144, "tff", "64/45", 256);
  footage("DVD 4:3, MPEG-2 25i bottom field first in MPEG-PS", "mpg", mpeg2 + " -top 0 -f vob" + no_delay, {25, 1},
          false, true, 180, 144, "bff", "16/15", 192);
  footage("MBAFF H.264 29.97i top field first in MPEG-TS from 2 s", "ts",
          h264 + " -pix_fmt yuv420p -flags +ilme+ildct -x264-params tff=1" + no_delay, {30000, 1001}, true, true, 160,
          120, "tff", "", std::nullopt);
  // Studio and camcorder 4:2:2: every colour line is of its own field.
  footage("ProRes 422 25i top field first in QuickTime", "mov",
          "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le -flags +ildct+ilme -top 1", {25, 1}, false, false, 160, 120,
          "tff", "", std::nullopt);
  footage("H.264 4:2:2 25i top field first in QuickTime", "mov",
          h264 + " -pix_fmt yuv422p -flags +ilme+ildct -x264-params tff=1", {25, 1}, false, true, 160, 120, "tff", "",
          std::nullopt);
  footage("HDV 1440x1080 shape (4:3 pixels) in MP4", "mp4", h264 + " -pix_fmt yuv420p", {25, 1}, false, true, 144, 108,
          "", "4/3", 192);
  return rows;
}


// The raw frames of each of `inputs` (a file or image pattern, and the filter it is read through),
// with `output_args` for each output, and the run's log; one process for all.
struct RawFrames {
  std::vector<std::string> bytes;
  std::string log;
};
std::optional<RawFrames> raw_frames(const std::vector<std::pair<std::string, std::string>>& inputs,
                                    const std::vector<std::string>& output_args, const fs::path& stem) {
  zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-y", "-v", "info", "-copyts"});
  std::string graph;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    cmd.add("-i", inputs[i].first);
    graph += fmt::format("{}[{}:v:0]{}[o{}]", i ? ";" : "", i, inputs[i].second, i);
  }
  cmd.add("-filter_complex", graph);
  const auto raw = [&](std::size_t i) { return fmt::format("{}-{}.raw", stem.string(), i); };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    cmd.add("-map", fmt::format("[o{}]", i));
    for (const std::string& a : output_args) cmd.arg(a);
    cmd.add("-f", "rawvideo", raw(i));
  }
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out) return std::nullopt;
  RawFrames frames{{}, std::move(out->stderr_bytes)};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    frames.bytes.push_back(read_text(raw(i)));
    fs::remove(raw(i));
  }
  return frames;
}

// Every frame of each of `inputs` (files or image patterns) in the order they are shown: the
// number in its band, and with `time_base` its time with the file's own clock; one process for all.
std::vector<std::vector<Shown>> bands(const std::vector<std::string>& inputs, const fs::path& stem,
                                      const std::optional<Rational>& time_base = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> read;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    read.emplace_back(inputs[i], fmt::format("crop=iw:16:0:4,scale={}:1:flags=area,format=gray,showinfo@{}", kBits, i));
  const auto out = raw_frames(read, {"-fps_mode", "passthrough"}, stem.string() + "-band");
  std::vector<std::vector<Shown>> all(inputs.size());
  if (!out) return all;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::vector<std::int64_t> times;
    std::vector<std::string> lines;
    const std::string tag = fmt::format("[showinfo@{} ", i);
    std::string_view log = out->log;
    for (std::size_t at = log.find(tag); at != std::string_view::npos; at = log.find(tag, at + 1)) {
      const std::string_view line = log.substr(at, log.find('\n', at) - at);
      if (line.find("pts_time:") == std::string_view::npos) continue;
      times.push_back(zo_media::exact_time_us(line, time_base).value_or(-1));
      lines.emplace_back(line);
    }
    const std::string& bytes = out->bytes[i];
    for (std::size_t b = 0; b + kBits <= bytes.size(); b += kBits) {
      std::size_t number = 0;
      for (int k = 0; k < kBits; ++k)
        if (static_cast<unsigned char>(bytes[b + k]) >= 128) number |= std::size_t{1} << k;
      const std::size_t n = b / kBits;
      all[i].push_back({n < times.size() && times[n] >= 0 ? std::optional(times[n]) : std::nullopt, number,
                        n < lines.size() ? lines[n] : std::string()});
    }
  }
  return all;
}

std::vector<std::size_t> numbers(const std::vector<Shown>& shown) {
  std::vector<std::size_t> out;
  for (const Shown& s : shown) out.push_back(s.number);
  return out;
}

// What a file shows: its first frame's size and sample aspect ratio, and the runs of white pixels
// through the middle of that frame's middle line and middle column.
struct Look {
  std::uint32_t width = 0, height = 0;
  std::string sar;
  std::uint32_t white = 0, white_high = 0;
  bool square() const { return sar == "1/1" || sar == "0/1"; }
};

// The looks of `files`, one process for all.
std::vector<Look> looks(const std::vector<std::string>& files, const fs::path& stem) {
  std::vector<std::pair<std::string, std::string>> read;
  for (std::size_t i = 0; i < files.size(); ++i) read.emplace_back(files[i], fmt::format("showinfo@{},format=gray", i));
  const auto out = raw_frames(read, {"-frames:v", "1"}, stem.string() + "-look");
  std::vector<Look> all(files.size());
  for (std::size_t i = 0; i < files.size() && out; ++i) {
    Look& l = all[i];
    const std::string& px = out->bytes[i];
    // The first frame's line of its showinfo (the first line of all tells the filter's setup).
    const std::string_view log = out->log;
    const std::string tag = fmt::format("[showinfo@{} ", i);
    static const std::regex first(R"( s:(\d+)x(\d+) )");
    static const std::regex shape(R"( sar:(\d+/\d+) )");
    for (std::size_t at = log.find(tag); at != std::string_view::npos && l.width == 0; at = log.find(tag, at + 1)) {
      const std::string line(log.substr(at, log.find('\n', at) - at));
      std::smatch m;
      if (!std::regex_search(line, m, first)) continue;
      l.width = std::stoul(m[1]);
      l.height = std::stoul(m[2]);
      if (std::regex_search(line, m, shape)) l.sar = m[1];
    }
    if (l.width == 0 || px.size() < std::size_t(l.width) * l.height) continue;
    // The run through the middle pixel along `step` (1: the line, the width: the column), `at` the
    // middle's place in the `count` pixels of that line or column.
    const auto run = [&](std::size_t step, std::size_t at, std::size_t count) {
      const std::size_t middle = std::size_t(l.height / 2) * l.width + l.width / 2;
      auto white = [&](std::size_t i) { return static_cast<unsigned char>(px[middle + i * step - at * step]) > 128; };
      std::size_t low = at, high = at;
      if (!white(at)) return std::uint32_t{0};
      while (low > 0 && white(low - 1)) --low;
      while (high + 1 < count && white(high + 1)) ++high;
      return static_cast<std::uint32_t>(high - low + 1);
    };
    l.white = run(1, l.width / 2, l.width);
    l.white_high = run(l.width, l.height / 2, l.height);
  }
  return all;
}

// An export or proxy of a row: its file, the width it is to have, and whether its frames were RGBA
// on their way (the rendered path's).
struct Output {
  std::string file;
  std::uint32_t width = 0;
  bool rgba = false;
};

// The exports and the proxy of a source of non-square pixels at its display shape, filling the
// frame: the box half its width and half its height (within two pixels).
void expect_shown(const Row& row, const std::vector<Output>& outputs, const fs::path& stem) {
  if (!row.display_width) return;
  std::vector<std::string> files;
  for (const Output& out : outputs) files.push_back(out.file);
  const std::vector<Look> got = looks(files, stem);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i].file);
    const Look& l = got[i];
    const std::uint32_t width = outputs[i].width;
    EXPECT_EQ(l.width, width);
    EXPECT_TRUE(l.square()) << l.sar;
    EXPECT_NEAR(double(l.white), width / 2.0, 2.0) << l.width << "x" << l.height;
    EXPECT_NEAR(double(l.white_high), l.height / 2.0, 2.0) << l.width << "x" << l.height;
  }
}

// Every frame of each of `inputs` (a file and the filter it is read through) at `width` x `height`
// in 4:2:0, in the order they are shown; one process for all.
std::vector<std::vector<std::string>> yuv_frames(const std::vector<std::pair<std::string, std::string>>& inputs,
                                                 std::uint32_t width, std::uint32_t height, const fs::path& stem) {
  std::vector<std::pair<std::string, std::string>> read;
  for (const auto& [file, filter] : inputs)
    read.emplace_back(file, fmt::format("{},scale={}:{},format=yuv420p", filter, width, height));
  const auto out = raw_frames(read, {"-fps_mode", "passthrough"}, stem.string() + "-yuv");
  std::vector<std::vector<std::string>> all(inputs.size());
  const std::size_t frame = std::size_t(width) * height * 3 / 2;
  for (std::size_t i = 0; i < inputs.size() && out; ++i) {
    const std::string& bytes = out->bytes[i];
    EXPECT_EQ(bytes.size() % frame, 0u) << inputs[i].first;
    for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) all[i].push_back(bytes.substr(at, frame));
  }
  return all;
}

// The number a 4:2:0 frame's band shows: the middle half of each bit's box, below and above its edges.
std::size_t band_number(std::string_view frame, std::uint32_t width) {
  std::size_t number = 0;
  for (int b = 0; b < kBits; ++b) {
    const std::size_t from = (4 * b + 1) * width / (4 * kBits), to = (4 * b + 3) * width / (4 * kBits);
    std::size_t sum = 0;
    for (std::size_t y = 4; y < 20; ++y)
      for (std::size_t x = from; x < to; ++x) sum += static_cast<unsigned char>(frame[y * width + x]);
    if (sum >= 128 * 16 * (to - from)) number |= std::size_t{1} << b;
  }
  return number;
}

// The mean difference of two frames' bytes from `from` to `to`.
double mean_difference(std::string_view a, std::string_view b, std::size_t from, std::size_t to) {
  std::uint64_t sum = 0;
  for (std::size_t i = from; i < to; ++i)
    sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
  return double(sum) / double(to - from);
}

// The pixel format a row's file stores, at 8 bits: the one its arguments name, else 4:2:0.
std::string pixel_format(const Row& row) {
  static const std::regex named(R"(-pix_fmt (yuv4\d\dp))");
  std::smatch m;
  return std::regex_search(row.args, m, named) ? m[1].str() : "yuv420p";
}

// The exports and the proxy of an interlaced source, frame by frame at the row's shown size: nearer in
// light to the source as bwdif deinterlaces it than to the woven source, and nearer in colour to it
// than to the source deinterlaced after its colour was resampled (each line of colour then mixes
// both fields). Each is held against references taken through its own path's conversions: the
// rendered path's frames are RGBA on their way.
void expect_deinterlaced(const Row& row, const fs::path& source, const std::vector<Output>& outputs,
                         const fs::path& stem) {
  const std::string bwdif = "bwdif=mode=send_frame:parity=auto:deint=all";
  // The colour as a path that converted it first would have it: 4:2:0 colour taken to full size, as
  // for RGBA, and other colour taken to 4:2:0, the exports' own.
  const std::string resampled = pixel_format(row) == "yuv420p" ? "format=yuv444p," : "format=yuv420p,";
  const std::uint32_t width = row.shown_width(), height = row.height;
  const std::string rgba = fmt::format("scale={}:{},format=rgba", width, height);
  std::vector<std::pair<std::string, std::string>> inputs = {{source.string(), "null"},
                                                             {source.string(), bwdif},
                                                             {source.string(), resampled + bwdif},
                                                             {source.string(), bwdif + "," + rgba},
                                                             {source.string(), resampled + bwdif + "," + rgba}};
  for (const Output& out : outputs) inputs.emplace_back(out.file, "null");
  const auto frames = yuv_frames(inputs, width, height, stem);
  const auto& woven = frames[0];
  for (std::size_t r = 0; r < 5; ++r) ASSERT_EQ(frames[r].size(), row.source.size()) << inputs[r].second;
  const std::size_t light = std::size_t(width) * height, all = light * 3 / 2;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    SCOPED_TRACE(outputs[o].file);
    const auto& right = frames[outputs[o].rgba ? 3 : 1];
    const auto& mixed = frames[outputs[o].rgba ? 4 : 2];
    const auto& got = frames[5 + o];
    EXPECT_FALSE(got.empty());
    for (std::size_t k = 0; k < got.size(); ++k) {
      const std::size_t n = band_number(got[k], width);
      SCOPED_TRACE(fmt::format("frame {} showing {}", k, n));
      ASSERT_LT(n, woven.size());
      const double y_right = mean_difference(got[k], right[n], 0, light);
      const double y_woven = mean_difference(got[k], woven[n], 0, light);
      const double c_right = mean_difference(got[k], right[n], light, all);
      const double c_mixed = mean_difference(got[k], mixed[n], light, all);
      EXPECT_LT(y_right, y_woven);
      EXPECT_LT(c_right, c_mixed);
    }
  }
}

// An ffmpeg that refuses one of the two export paths: the rendered one's raw frames, or the
// one-process trim's graph.
fs::path refusing_ffmpeg(const fs::path& dir, const std::string& pattern) {
  fs::create_directories(dir);
  return fake_tool(dir, "ffmpeg", "case \"$*\" in *" + pattern + "*) exit 1;; esac\nexec ffmpeg \"$@\"");
}

// The lavfi picture of a row: testsrc2 (woven from twice the rate when interlaced), the box of a
// row of non-square pixels, the band, the pixels' shape.
std::string picture_of(const Row& row) {
  std::string picture = fmt::format("testsrc2=size={}x{}:rate={}/{}:duration=1.5", row.width, row.height,
                                    row.rate.num * (row.interlaced() ? 2 : 1), row.rate.den);
  // Fields are woven in the file's own pixel format, so that each line of colour keeps to its
  // field as a camera's does (a 4:2:0 weave converted to 4:1:1 would mix the fields' colour).
  if (row.interlaced())
    picture += fmt::format(",format={1},interlace=scan={0},setfield={0}", row.field, pixel_format(row));
  if (row.display_width)
    picture += ",drawbox=x=iw/4-4:y=ih/4-4:w=iw/2+8:h=ih/2+8:color=black:t=fill,"
               "drawbox=x=iw/4:y=ih/4:w=iw/2:h=ih/2:color=white:t=fill";
  picture += "," + band();
  if (!row.sar.empty()) picture += ",setsar=" + row.sar;
  return picture;
}

// The files of the rows of one picture, written by one ffmpeg from one source, and their frames read
// by one more.
void make_files(std::vector<Row>& rows, const std::vector<std::size_t>& group, const fs::path& dir) {
  std::string cmd = fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i \"{}\"", picture_of(rows[group[0]]));
  std::vector<std::string> files;
  for (const std::size_t i : group) {
    const Row& row = rows[i];
    files.push_back((dir / row.file).string());
    cmd += fmt::format(" {} {} {}", row.args, row.offset ? "-output_ts_offset 2" : "", quote(files.back()));
  }
  sh(cmd);
  auto shown = bands(files, dir / fmt::format("source-{}", group[0]));
  for (std::size_t k = 0; k < group.size(); ++k) rows[group[k]].source = std::move(shown[k]);
}

void check_row(Row& row, const fs::path& dir, const FfmpegBackend& one_process, const FfmpegBackend& rendered) {
  SCOPED_TRACE(row.name);
  const fs::path file = dir / row.file;
  // The import: the picture's span, from the stream's start to the last frame's end, within a frame.
  const auto asset = probed_asset(rendered, file);
  if (row.display_width) {
    EXPECT_EQ(zo_contracts::display_size(asset.info),
              (zo_contracts::DisplaySize{*row.display_width, row.height}));
  }
  std::vector<Shown> source = row.source;
  for (Shown& frame : source) frame.time_us = zo_media::exact_time_us(frame.line, asset.info.time_base);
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
  const zo_contracts::RenderProfile profile{row.shown_width(), row.height, row.rate};
  std::vector<std::size_t> every(source.size() - kFirst);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = kFirst + i;
  std::vector<std::string> read;
  std::vector<Output> outputs;
  for (const bool direct : {true, false}) {
    if (direct && !row.one_process) continue;
    SCOPED_TRACE(direct ? "one process" : "rendered");
    const fs::path out = dir / fmt::format("{}-{}.mp4", row.file, direct);
    auto done = zo_media::render::trim(direct ? one_process : rendered, asset, clip, profile, out);
    ASSERT_TRUE(done) << done.error().to_string();
    read.push_back(out.string());
    outputs.push_back({out.string(), profile.width, !direct});
  }
  // The proxy of an interlaced source or one of non-square pixels: progressive, at the display
  // width (even).
  if (row.interlaced() || row.display_width) {
    SCOPED_TRACE("proxy");
    const fs::path proxy = dir / (row.file + "-proxy.mp4");
    auto made = rendered.create_proxy(asset, proxy);
    ASSERT_TRUE(made) << made.error().to_string();
    outputs.push_back({proxy.string(), row.shown_width() & ~1u});
  }
  expect_shown(row, outputs, dir / (row.file + "-shape"));
  if (row.interlaced()) expect_deinterlaced(row, file, outputs, dir / (row.file + "-fields"));

  // Samples at frames' ideal times, and frame_at at the first, show and name the frame itself.
  const fs::path samples = dir / (row.file + "-samples");
  zo_contracts::SampleRequest req;
  req.max_width = row.shown_width();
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
  auto single = rendered.frame_at(asset, req.timestamps_us->front(), row.shown_width(),
                                  samples / fmt::format("frame-{:06}.jpg", kSamples + 1));
  ASSERT_TRUE(single) << single.error().to_string();
  std::vector<std::size_t> sampled(every.begin(), every.begin() + kSamples);
  sampled.push_back(kFirst);
  for (const std::string& out : read) row.expected.emplace_back(out, every);
  row.expected.emplace_back((samples / "frame-%06d.jpg").string(), sampled);
}

// The exports and samples of the rows of one picture, read by one process: each shows what its row
// expects.
void check_shown(const std::vector<Row>& rows, const std::vector<std::size_t>& group, const fs::path& dir) {
  std::vector<std::string> files;
  for (const std::size_t i : group)
    for (const auto& [file, numbers] : rows[i].expected) files.push_back(file);
  if (files.empty()) return;
  const auto shown = bands(files, dir / fmt::format("shown-{}", group[0]));
  std::size_t k = 0;
  for (const std::size_t i : group) {
    SCOPED_TRACE(rows[i].name);
    for (const auto& [file, expected] : rows[i].expected) EXPECT_EQ(numbers(shown.at(k++)), expected) << file;
  }
}

// The files of one picture are made and read by two processes; then every row runs on its own
// thread, a few at a time (each is a chain of small ffmpeg runs); then one process per picture reads
// what the rows' exports and samples show.
TEST(Containers, EveryContainerImportsExportsAndSamplesEveryFrame) {
  TempDir dir;
  const FfmpegBackend one_process(refusing_ffmpeg(dir.path / "one-process", "rawvideo"), "ffprobe");
  const FfmpegBackend rendered(refusing_ffmpeg(dir.path / "rendered", "trim=end_frame="), "ffprobe");
  std::vector<Row> rows = table();
  std::map<std::string, std::vector<std::size_t>> pictures;
  for (std::size_t i = 0; i < rows.size(); ++i) pictures[picture_of(rows[i])].push_back(i);
  std::vector<std::vector<std::size_t>> groups;
  for (auto& [picture, group] : pictures) groups.push_back(std::move(group));
  const auto in_parallel = [](std::size_t count, const std::function<void(std::size_t)>& f) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < count; i = next++) f(i);
      });
    for (auto& t : workers) t.join();
  };
  in_parallel(groups.size(), [&](std::size_t g) { make_files(rows, groups[g], dir.path); });
  in_parallel(rows.size(), [&](std::size_t i) { check_row(rows[i], dir.path, one_process, rendered); });
  in_parallel(groups.size(), [&](std::size_t g) { check_shown(rows, groups[g], dir.path); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Which frame stands at a slot: every form of the rule against ffmpeg's fps filter.

// A file of the band picture (96 × 48) whose frame n stands at `seconds` (a setpts expression of N),
// on a clock of `ticks` a second, written with `args`.
void make_timed(const fs::path& out, const std::string& seconds, int frames, int ticks, const std::string& args) {
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i \"testsrc2=size=96x48:rate=30,{},"
                 "settb=1/{},setpts='round(({})/TB)'\" -frames:v {} -fps_mode passthrough -enc_time_base 1:{} "
                 "-c:v libx264 -preset veryfast -bf 0 -g 250 {} {}",
                 band(), ticks, seconds, frames, ticks, args, quote(out)));
}

// The numbers the frames of `file` show, read through `filter`.
std::vector<std::size_t> numbers_through(const fs::path& file, const std::string& filter, const fs::path& stem) {
  const auto out = raw_frames({{file.string(), filter + ",crop=iw:16:0:4,scale=6:1:flags=area,format=gray"}},
                              {"-fps_mode", "passthrough"}, stem);
  std::vector<std::size_t> numbers;
  if (!out) return numbers;
  const std::string& bytes = out->bytes.front();
  for (std::size_t b = 0; b + kBits <= bytes.size(); b += kBits) {
    std::size_t number = 0;
    for (int k = 0; k < kBits; ++k)
      if (static_cast<unsigned char>(bytes[b + k]) >= 128) number |= std::size_t{1} << k;
    numbers.push_back(number);
  }
  return numbers;
}

// A clip of the whole file from `in_us`.
zo_contracts::Clip clip_from(std::int64_t in_us, std::int64_t out_us) { return video_clip(in_us, out_us); }

// The frames the render loop shows for a clip from `in_us` at num/den, the source's frames on
// `grid`: frame i takes each next frame that stands by it.
std::vector<std::size_t> loop_frames(const std::vector<std::int64_t>& frames_us, std::size_t count, Rational rate,
                                     const zo_render::timing::SourceGrid& grid, std::int64_t in_us = 0) {
  const zo_contracts::Clip clip = clip_from(in_us, INT64_MAX);
  std::vector<std::size_t> shown;
  std::size_t current = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (current + 1 < frames_us.size() &&
           zo_render::timing::stands_by(clip, grid, frames_us[current + 1], std::int64_t(i), rate.num, rate.den))
      ++current;
    shown.push_back(current);
  }
  return shown;
}

// The steps between the frame numbers (of the band's six bits) that `shown` gives in turn.
std::vector<std::size_t> steps_of(const std::vector<std::size_t>& shown) {
  std::vector<std::size_t> steps;
  for (std::size_t i = 1; i < shown.size(); ++i)
    steps.push_back((shown[i] + (1u << kBits) - shown[i - 1]) % (1u << kBits));
  return steps;
}

// Frame times that ffmpeg's fps filter places, given to every form of the rule: the render loop
// (zo_render::timing::stands_by), the one-process export's filter (slot_frames) at output rates,
// and at the source's own rate the samples' naming (standing_frames, which the analyses' picture
// lookup uses too), their pictures and frame_at. Rows: a constant rate, whole-millisecond ticks,
// a pause of four seconds (MP4 and MKV), a variable-rate phone file and ties (frames exactly half
// an output frame after a slot). Ties that stamps rounded to the millisecond put either side of the
// line by turns (a 60 fps MKV, VP8 WebM or an MKV remuxed by copy to MP4 into 30 fps, a 30 fps MKV
// from half a frame off its grid, 59.94 into 29.97) are resolved one way, which ffmpeg's fps splits
// by its rounding: those rows are judged by the steps between the frames shown, every form and
// every export path (both, and the hand-off's clip) from the row's in-point.
TEST(FrameRule, EveryFormChoosesTheFramesOfFfmpegFps) {
  TempDir dir;
  FfmpegBackend backend;
  const FfmpegBackend one_process(refusing_ffmpeg(dir.path / "one-process", "rawvideo"), "ffprobe");
  const FfmpegBackend rendered(refusing_ffmpeg(dir.path / "rendered", "trim=end_frame="), "ffprobe");
  struct Case {
    std::string name, file, seconds;
    int frames, ticks;
    std::string args;
    // Output rates of the slot forms, and the source's own rate for the samples.
    std::vector<Rational> outputs;
    Rational source;
    // The samples' times as frames of the source's rate (all below `frames` when empty), and the
    // times frame_at is asked, in µs.
    std::vector<std::int64_t> sample_slots;
    std::vector<std::int64_t> singles;
    // Judged by the steps: each output frame `step` source frames after the one before, from the
    // frame numbered `first` at the in-point `in_us`; the file remuxed by copy from an MKV when `remux`.
    std::size_t step = 0, first = 0;
    std::int64_t in_us = 0;
    bool remux = false;
  };
  const std::string pause = "if(lt(N,30),N/30,5+(N-30)/30)";
  // Inside the pause a sample names the frame before it; the frames' own times theirs. The last
  // slots before the frame after the pause are left out: there the stated (mean) rate, not the
  // frames', gives the half frame (the spacing after the frame is not known yet).
  std::vector<std::int64_t> pause_slots;
  for (std::int64_t k = 0; k < 30; ++k) pause_slots.push_back(k);
  for (std::int64_t k : {31, 45, 60, 93, 120, 140, 150, 151, 165, 179}) pause_slots.push_back(k);
  const std::vector<std::int64_t> few = {0, 1, 30, 61};
  const std::string vp8 = "-c:v libvpx -b:v 2M -deadline realtime -cpu-used 8";
  const std::vector<Case> cases = {
      {"constant 30 fps in MP4", "constant.mp4", "N/30", 45, 90000, "", {{30, 1}, {25, 1}, {60, 1}}, {30, 1}, {}, {500'000}},
      {"whole-millisecond ticks at 29.97 in MKV", "ticks.mkv", "N*1001/30000", 45, 1000, "", {{30000, 1001}, {24, 1}},
       {30000, 1001}, {}, {1'001'000}},
      {"a pause of four seconds in MP4", "pause.mp4", pause, 60, 90000, "", {{30, 1}, {25, 1}}, {30, 1}, pause_slots,
       {3'100'000, 4'000'000, 5'000'000}},
      {"a pause of four seconds in MKV", "pause.mkv", pause, 60, 1000, "", {{30, 1}, {25, 1}}, {30, 1}, pause_slots,
       {3'100'000, 4'000'000, 5'000'000}},
      {"a variable-rate phone file", "phone.mp4", "(N+0.15*sin(N*1.7))/30", 45, 90000, "", {{30, 1}, {25, 1}}, {30, 1},
       {}, {700'000}},
      {"ties: 50 fps frames at half the slots of 25", "ties.mp4", "N/50", 50, 90000, "", {{25, 1}}, {50, 1}, {}, {10'000, 30'000}},
      // Half a 30 fps frame is no whole number of microseconds: the frames between two slots are
      // read a third of a microsecond off the half-way point.
      {"ties: 60 fps frames at half the slots of 30", "ties60.mp4", "N/60", 60, 90000, "", {{30, 1}}, {60, 1}, {},
       {8'333}},
      {"ties: 60 fps MKV into 30 from 2 s", "ms60.mkv", "N/60", 240, 1000, "", {{30, 1}}, {60, 1}, few, {}, 2, 120 % 64,
       2'000'000},
      {"ties: 60 fps VP8 WebM into 30 from 2 s", "ms60.webm", "N/60", 240, 1000, vp8, {{30, 1}}, {60, 1}, few, {}, 2,
       120 % 64, 2'000'000},
      {"ties: 60 fps MKV remuxed by copy to MP4 into 30 from 2 s", "ms60.mp4", "N/60", 240, 1000, "", {{30, 1}},
       {60, 1}, few, {}, 2, 120 % 64, 2'000'000, true},
      // From any in-point: a 60 fps frame's own time rounded to the microsecond puts the 30 fps
      // lines a third of a microsecond after the odd frames of an exact clock, and a third of a
      // millisecond off those of whole milliseconds, either side by turns.
      {"ties: 60 fps MKV into 30 from 16,667 µs", "in60.mkv", "N/60", 120, 1000, "", {{30, 1}}, {60, 1}, few, {}, 2, 1,
       16'667},
      {"ties: 60 fps MP4 into 30 from 16,667 µs", "in60.mp4", "N/60", 120, 90000, "", {{30, 1}}, {60, 1}, few, {}, 2,
       1, 16'667},
      {"ties: 30 fps MKV from 5.45 s, half a frame off its grid", "half.mkv", "N/30", 240, 1000, "", {{30, 1}}, {30, 1},
       few, {}, 1, 163 % 64, 5'450'000},
      {"ties: 59.94 fps MKV into 29.97 from 0", "ms5994.mkv", "N*1001/60000", 240, 1000, "", {{30000, 1001}},
       {60000, 1001}, few, {}, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path / c.file;
    if (c.remux) {
      const fs::path mkv = dir.path / (c.file + ".mkv");
      make_timed(mkv, c.seconds, c.frames, c.ticks, c.args);
      sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -i {} -c copy {}", quote(mkv), quote(file)));
    } else {
      make_timed(file, c.seconds, c.frames, c.ticks, c.args);
    }
    const auto asset = probed_asset(backend, file);
    ASSERT_EQ(asset.info.start_time_us, 0);
    const auto grid = zo_media::source_grid(backend, asset);
    ASSERT_TRUE(grid) << grid.error().to_string();
    const auto decoded = bands({file.string()}, dir.path / (c.file + "-frames"), asset.info.time_base).front();
    ASSERT_EQ(decoded.size(), std::size_t(c.frames));
    std::vector<std::int64_t> frames_us;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      ASSERT_EQ(decoded[i].number, i % (1u << kBits));
      ASSERT_TRUE(decoded[i].time_us);
      frames_us.push_back(*decoded[i].time_us);
    }

    for (const Rational& r : c.outputs) {
      SCOPED_TRACE(fmt::format("at {}/{}", r.num, r.den));
      if (c.step == 0) {
        const std::string rate = fmt::format("{}/{}", r.num, r.den);
        const auto want = numbers_through(file, "fps=" + rate, dir.path / (c.file + "-fps-" + std::to_string(r.num)));
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(numbers_through(file, zo_media::slot_frames(0, r.num, r.den, *grid), dir.path / (c.file + "-slots")),
                  want);
        EXPECT_EQ(loop_frames(frames_us, want.size(), r, *grid), want);
        continue;
      }
      const auto shown =
          numbers_through(file, zo_media::slot_frames(c.in_us, r.num, r.den, *grid), dir.path / (c.file + "-slots"));
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.front(), c.first);
      EXPECT_EQ(steps_of(shown), std::vector<std::size_t>(shown.size() - 1, c.step));
      std::vector<std::size_t> looped;
      for (const std::size_t k : loop_frames(frames_us, shown.size(), r, *grid, c.in_us))
        looped.push_back(k % (1u << kBits));
      EXPECT_EQ(looped, shown);
      // Every export path: two seconds from the in-point, at the source's size so that the
      // one-process path takes a clip at the source's own rate.
      const zo_contracts::Clip clip = clip_from(c.in_us, c.in_us + 2'000'000);
      const zo_contracts::RenderProfile profile{96, 48, r};
      const bool own_rate = std::uint64_t(c.source.num) * r.den == std::uint64_t(r.num) * c.source.den;
      struct Path {
        std::string name;
        bool run;
        std::function<zo_contracts::Result<void>(const fs::path&)> trim;
      };
      const Path paths[] = {
          {"one process", own_rate,
           [&](const fs::path& out) { return zo_media::render::trim(one_process, asset, clip, profile, out); }},
          {"rendered", true,
           [&](const fs::path& out) { return zo_media::render::trim(rendered, asset, clip, profile, out); }},
          {"hand-off clip", true, [&](const fs::path& out) { return rendered.trim(asset, clip, profile, out); }},
      };
      for (const Path& p : paths) {
        if (!p.run) continue;
        SCOPED_TRACE(p.name);
        const fs::path out = dir.path / fmt::format("{}-{}-{}.mp4", c.file, r.num, p.name);
        auto done = p.trim(out);
        ASSERT_TRUE(done) << done.error().to_string();
        const auto got = numbers_through(out, "null", dir.path / "export");
        ASSERT_EQ(std::int64_t(got.size()), *zo_render::timing::clip_frames(clip, profile));
        EXPECT_EQ(got.front(), c.first);
        EXPECT_EQ(steps_of(got), std::vector<std::size_t>(got.size() - 1, c.step));
      }
    }

    // At the source's own rate: the samples, named and shown, and frame_at.
    const auto want = numbers_through(file, fmt::format("fps={}/{}", c.source.num, c.source.den),
                                      dir.path / (c.file + "-fps-source"));
    std::vector<std::int64_t> slots = c.sample_slots;
    if (slots.empty())
      for (std::int64_t k = 0; k < c.frames; ++k) slots.push_back(k);
    std::vector<std::int64_t> times;
    std::vector<std::size_t> expected;
    for (const std::int64_t k : slots) {
      if (std::size_t(k) >= want.size()) continue;
      times.push_back(k * c.source.den * 1'000'000 / c.source.num);
      expected.push_back(want[k]);
    }
    // The samples at ascending `at`, named and shown, are the frames `shown` (below 64).
    const auto samples_show = [&](const std::vector<std::int64_t>& at, const std::vector<std::size_t>& shown,
                                  const fs::path& folder) {
      const auto named = zo_render::timing::standing_frames(frames_us, at, asset.info.frame_rate, *grid);
      for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(named[i], shown[i]) << "at " << at[i];
      zo_contracts::SampleRequest req;
      req.max_width = 96;
      req.max_height = 48;
      req.timestamps_us = at;
      auto taken = backend.sample_frames(asset, req, folder);
      ASSERT_TRUE(taken) << taken.error().to_string();
      ASSERT_EQ(taken->size(), at.size());
      for (std::size_t i = 0; i < at.size(); ++i)
        EXPECT_EQ((*taken)[i].source_time_us, frames_us[shown[i]]) << "sample at " << at[i];
      EXPECT_EQ(numbers_through(folder / "frame-%06d.jpg", "null", folder / "read"), shown);
    };
    samples_show(times, expected, dir.path / (c.file + "-samples"));

    if (c.step > 0) {
      // Half way between two frames a time is a tie: the samples, named and shown, and frame_at
      // show the earlier frame, every time.
      std::vector<std::int64_t> half;
      std::vector<std::size_t> earlier;
      for (std::size_t k = 0; k < 12; ++k) {
        half.push_back(std::llround(double(2 * k + 1) * c.source.den * 1e6 / (2.0 * c.source.num)));
        earlier.push_back(k);
      }
      samples_show(half, earlier, dir.path / (c.file + "-halves"));
      for (const std::size_t k : {std::size_t{4}, std::size_t{5}}) {
        const fs::path single = dir.path / (c.file + fmt::format("-half-{}.jpg", k));
        auto got = backend.frame_at(asset, half[k], 96, single);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(numbers_through(single, "null", dir.path / "single"), std::vector<std::size_t>{k}) << half[k];
      }
    }

    for (const std::int64_t t : c.singles) {
      SCOPED_TRACE(fmt::format("frame_at {}", t));
      const fs::path single = dir.path / (c.file + fmt::format("-at-{}.jpg", t));
      auto got = backend.frame_at(asset, t, 96, single);
      ASSERT_TRUE(got) << got.error().to_string();
      const auto standing = zo_render::timing::standing_frames(frames_us, {t}, asset.info.frame_rate, *grid).front();
      ASSERT_TRUE(standing);
      // The frame on screen at t by ffmpeg's fps at the source's rate, where t is one of its slots.
      const std::int64_t k = t * c.source.num / (c.source.den * 1'000'000);
      if (k * c.source.den * 1'000'000 == t * c.source.num && std::size_t(k) < want.size()) {
        EXPECT_EQ(*standing, want[k]);
      }
      EXPECT_EQ(numbers_through(single, "null", dir.path / "single"), std::vector<std::size_t>{*standing});
    }
  }
}

// Two pieces of a 30 fps recording in MPEG-TS joined by `cat`, the second's stamps going back by
// one frame (a recorder that split its file) and by half a second: the proxy drops the second
// piece's frames that are not later than the first piece's last, as the exports' slots do, and
// shows every frame it keeps at the frame's own time, those after the join included.
TEST(Containers, AJoinWhoseStampsGoBackShowsEachFrameOfTheProxyAtItsOwnTime) {
  TempDir dir;
  FfmpegBackend backend;
  for (const int back : {1, 15}) {
    SCOPED_TRACE(fmt::format("back by {} frames", back));
    std::string pieces;
    for (const int piece : {0, 1}) {
      const fs::path out = dir.path / fmt::format("piece-{}-{}.ts", back, piece);
      const std::string cut =
          piece == 0 ? "trim=end_frame=90" : fmt::format("trim=start_frame=90,setpts=PTS-{}/30/TB", back);
      sh(
          fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=96x48:rate=30:duration=6 "
                      "-vf \"{},{}\" -c:v libx264 -preset veryfast -bf 0 -g 15 -f mpegts {}",
                      band(), cut, quote(out)));
      pieces += " " + quote(out);
    }
    const fs::path file = dir.path / fmt::format("joined-{}.ts", back);
    sh(fmt::format("(cat {} > {})", pieces, quote(file)));
    const auto asset = probed_asset(backend, file);
    // What a viewer is to see: each frame later than every one before it, at its own time (frame n
    // of the second piece stamped `back` frames early).
    std::vector<std::pair<std::size_t, std::int64_t>> want;
    for (int n = 0; n < 180; ++n) {
      const std::int64_t t = (n < 90 ? n : n - back) * 1'000'000 / 30;
      if (want.empty() || t > want.back().second) want.emplace_back(n % (1 << kBits), t);
    }
    ASSERT_EQ(want.size(), std::size_t(180 - back));
    const fs::path proxy = dir.path / fmt::format("proxy-{}.mp4", back);
    auto made = backend.create_proxy(asset, proxy, {});
    ASSERT_TRUE(made) << made.error().to_string();
    const auto probed = probed_asset(backend, proxy);
    const auto shown = bands({proxy.string()}, dir.path / "proxy", probed.info.time_base).front();
    ASSERT_EQ(shown.size(), want.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      ASSERT_TRUE(shown[i].time_us);
      EXPECT_EQ(shown[i].number, want[i].first) << "frame " << i;
      EXPECT_NEAR(double(*shown[i].time_us - probed.info.start_time_us), double(want[i].second), 1000.0)
          << "frame " << i;
    }
  }
}

// Screen recorders write no frame while the picture is still: a file of 30 fps frames with a
// pause from 1 s to 5 s, in MP4 and MKV, exported by both paths at the rate it states, by the
// rendered path at 30 fps and as a hand-off clip at 25 fps, from its start and from inside the
// pause. Each output frame shows what ffmpeg's fps filter shows at that rate: the frame before the
// pause until 5.0 s (a clip from 3 s opens on it), the one after it from then on.
TEST(Containers, AVariableRateFileWithAPauseShowsEachFrameAtItsOwnTime) {
  TempDir dir;
  const FfmpegBackend one_process(refusing_ffmpeg(dir.path / "one-process", "rawvideo"), "ffprobe");
  const FfmpegBackend rendered(refusing_ffmpeg(dir.path / "rendered", "trim=end_frame="), "ffprobe");
  for (const auto& [name, ticks] : {std::pair<std::string, int>{"pause.mp4", 90000}, {"pause.mkv", 1000}}) {
    SCOPED_TRACE(name);
    const fs::path file = dir.path / name;
    make_timed(file, "if(lt(N,30),N/30,5+(N-30)/30)", 60, ticks, "");
    const auto asset = probed_asset(rendered, file);
    ASSERT_TRUE(asset.info.frame_rate);
    const Rational stated = *asset.info.frame_rate;
    struct Export {
      std::string name;
      const FfmpegBackend* backend;
      Rational rate;
      bool handoff = false;
    };
    const Export exports[] = {
        {"one process at the stated rate", &one_process, stated},
        {"rendered at the stated rate", &rendered, stated},
        {"rendered at 30 fps", &rendered, {30, 1}},
        {"hand-off clip at 25 fps", &rendered, {25, 1}, true},
    };
    for (const Export& e : exports) {
      SCOPED_TRACE(fmt::format("{} ({}/{})", e.name, e.rate.num, e.rate.den));
      const auto want = numbers_through(file, fmt::format("fps={}/{}", e.rate.num, e.rate.den),
                                        dir.path / (name + "-fps"));
      for (const std::int64_t in : {std::int64_t{0}, std::int64_t{3'000'000}}) {
        SCOPED_TRACE(fmt::format("from {} µs", in));
        // The in-point is a slot of the rate's grid: the clip's frames are ffmpeg's from there.
        const std::int64_t first = in * e.rate.num / (e.rate.den * 1'000'000);
        ASSERT_EQ(first * e.rate.den * 1'000'000, in * e.rate.num);
        const zo_contracts::Clip clip = clip_from(in, 6'000'000);
        const zo_contracts::RenderProfile profile{96, 48, e.rate};
        const fs::path out = dir.path / fmt::format("{}-{}-{}-{}.mp4", name, e.rate.num, in, e.handoff);
        auto done = e.handoff ? e.backend->trim(asset, clip, profile, out)
                              : zo_media::render::trim(*e.backend, asset, clip, profile, out);
        ASSERT_TRUE(done) << done.error().to_string();
        const auto got = numbers_through(out, "null", dir.path / "export");
        ASSERT_EQ(std::int64_t(got.size()), *zo_render::timing::clip_frames(clip, profile));
        ASSERT_GT(want.size(), std::size_t(first));
        const std::size_t common = std::min(got.size(), want.size() - first);
        EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.begin() + common),
                  std::vector<std::size_t>(want.begin() + first, want.begin() + first + common));
        // The picture changes at 5.0 s, not before: at 3.03 s (or the slot after 3 s) the frame
        // before the pause is on screen.
        EXPECT_EQ(got.at(std::size_t((3'033'334 - in) * e.rate.num / (e.rate.den * 1'000'000))), 29u);
      }
    }
  }
}
