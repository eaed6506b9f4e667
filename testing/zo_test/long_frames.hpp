#pragma once
// Test support: variable-rate footage with long frames (a pause and a held last frame) in the
// containers phones and screen recorders write, the clips that lie against those frames, and
// ffmpeg's own view of which frame is on screen at each output frame, to check every picture path
// against frame by frame.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "zo_basics/process.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace zo_test::media {

// The footage: 160x90 frames of flat colours, each frame its own colour, at 30 fps from 0 to 1 s;
// then the frame at 1 s stays on screen until 3 s (a pause: no frame is written while the screen
// is still); frames at 30 fps again from 3 s to 4 s; and the frame at 4 s lasts until the stream's
// end at 5.5 s (a held last frame), as the file states it: MP4 and MOV by the last sample's
// duration, Matroska and WebM by the track's length.
inline constexpr std::int64_t kPauseFromUs = 1'000'000;
inline constexpr std::int64_t kPauseUntilUs = 3'000'000;
inline constexpr std::int64_t kHeldFromUs = 4'000'000;
inline constexpr std::int64_t kStreamEndUs = 5'500'000;

// Frame n of the 30 fps picture that the footage keeps, coloured apart from every other kept one.
inline const char* kLongFramePicture =
    "color=black:size=160x90:rate=30:duration=5.6,format=rgb24,"
    "geq=r='mod(N*53,256)':g='mod(N*101+80,256)':b='mod(N*29+160,256)'";

// The footage in `container` ("mp4", "mov", "mkv", "flv" and "ts" with AAC sound to the stream's
// end, which alone ends the held frame in FLV and MPEG-TS, "webm" as VP9 with Opus sound to its
// end; without `sound`, Matroska and WebM carry the picture alone, its
// end stated by the track's length only, and so do "flv" and "wmv" (WMV 8 in ASF), by their stated
// duration), at `dir` / "long-frames[-silent].<container>".
inline fs::path make_long_frames(const fs::path& dir, const std::string& container, bool sound = true) {
  const fs::path out = dir / ((sound ? "long-frames." : "long-frames-silent.") + container);
  const std::string ff = "ffmpeg -hide_banner -nostdin -y -v error ";
  const std::string picture = ff + "-f lavfi -i \"" + kLongFramePicture + "\" ";
  // Frames 0–30 and 90–120 of the 30 fps picture, at their own times.
  const std::string kept = "select='lt(n,31)+between(n,90,120)'";
  if (container == "mp4" || container == "mov") {
    // A frame at the stream's end gives the frame before it its length; the copy leaves it out.
    const fs::path whole = dir / ("long-frames-whole-" + container + ".mp4");
    sh(picture +
       "-vf \"select='lt(n,31)+between(n,90,120)+eq(n,165)'\" -fps_mode vfr -c:v libx264 -preset ultrafast "
       "-pix_fmt yuv420p " +
       quote(whole));
    sh(ff + "-i " + quote(whole) + " -c copy -frames:v 62 " + quote(out));
    fs::remove(whole);
    return out;
  }
  // Matroska states the last frame's end as the track's length, from the packet's duration.
  const fs::path frames = dir / ("long-frames-frames-" + container + ".mkv");
  const std::string codec =
      container == "webm" ? "-c:v libvpx-vp9 -deadline realtime -cpu-used 8"
      : container == "wmv" ? "-c:v wmv2 -q:v 2"
                           : "-c:v libx264 -preset ultrafast";
  sh(picture + "-vf \"" + kept + "\" -fps_mode vfr " + codec + " -pix_fmt yuv420p " + quote(frames));
  const std::string held = "-bsf:v \"setts=duration='if(gte(PTS*TB,3.99),1.5/TB,DURATION)'\"";
  if (sound) {
    sh(ff + "-i " + quote(frames) + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5.5 -c:v copy " +
       held + (container == "webm" ? " -c:a libopus " : " -c:a aac ") + quote(out));
  } else {
    sh(ff + "-i " + quote(frames) + " -c:v copy " + held + " " + quote(out));
  }
  fs::remove(frames);
  return out;
}

// What ffprobe says of the footage's video stream: its packets' times and, from the last sample's
// duration, the track's stated length or else the container's, where it ends, in µs on the stream's own axis.
struct StatedFrames {
  std::vector<std::int64_t> times_us;
  std::int64_t end_us = 0;
};

inline StatedFrames stated_frames(const fs::path& file) {
  auto us = [](const std::string& secs) { return static_cast<std::int64_t>(std::llround(std::stod(secs) * 1e6)); };
  StatedFrames s;
  zo_basics::Command packets("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()});
  auto got = zo_media::run_tool(packets, "ffprobe");
  EXPECT_TRUE(got) << got.error().to_string();
  std::int64_t last_end = 0;
  std::istringstream lines(got ? got->stdout_bytes : "");
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    s.times_us.push_back(us(line.substr(0, comma)));
    const std::string length = line.substr(comma + 1);
    last_end = s.times_us.back() + (length == "N/A" ? 0 : us(length));
  }
  zo_basics::Command stream("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=start_time,duration:stream_tags=DURATION:format=format_name", "-of",
                                        "default=noprint_wrappers=1", file.string()});
  got = zo_media::run_tool(stream, "ffprobe");
  EXPECT_TRUE(got) << got.error().to_string();
  std::int64_t start = 0, end = last_end;
  std::istringstream fields(got ? got->stdout_bytes : "");
  // MPEG-PS and MPEG-TS: the stream's duration is ffmpeg's estimate from its packets' times.
  const bool estimated = got && (got->stdout_bytes.find("format_name=mpeg\n") != std::string::npos ||
                                 got->stdout_bytes.find("format_name=mpegts\n") != std::string::npos);
  for (std::string line; std::getline(fields, line);) {
    const std::string value = line.substr(line.find('=') + 1);
    if (value == "N/A") continue;
    if (line.starts_with("start_time=")) start = us(value);
    if (line.starts_with("duration=") && !estimated) end = std::max(end, start + us(value));
    if (line.starts_with("TAG:DURATION=")) {
      // hh:mm:ss.fraction
      end = std::max(end, static_cast<std::int64_t>(
                              std::llround((std::stod(value.substr(0, 2)) * 3600 + std::stod(value.substr(3, 2)) * 60 +
                                            std::stod(value.substr(6))) *
                                           1e6)));
    }
  }
  // A stream that states no length of its own (FLV, MPEG-TS): the file's end, where its last
  // packet of any stream (the sound) ends or the container's duration (FLV's: its span from the
  // format's start) says it does.
  if (end == last_end) {
    zo_basics::Command format("ffprobe", {"-v", "error", "-show_entries", "format=start_time,duration", "-of",
                                          "csv=p=0", file.string()});
    got = zo_media::run_tool(format, "ffprobe");
    EXPECT_TRUE(got) << got.error().to_string();
    const std::string line = got ? got->stdout_bytes.substr(0, got->stdout_bytes.find('\n')) : "";
    const auto comma = line.find(',');
    if (comma != std::string::npos && line.substr(comma + 1) != "N/A" && !estimated)
      end = std::max(end, us(line.substr(0, comma)) + us(line.substr(comma + 1)));
    zo_basics::Command all("ffprobe", {"-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of",
                                       "csv=p=0", file.string()});
    got = zo_media::run_tool(all, "ffprobe");
    EXPECT_TRUE(got) << got.error().to_string();
    std::istringstream packets(got ? got->stdout_bytes : "");
    for (std::string p; std::getline(packets, p);) {
      const auto at = p.find(',');
      if (at == std::string::npos || p.substr(0, at) == "N/A") continue;
      const std::string length = p.substr(at + 1);
      end = std::max(end, us(p.substr(0, at)) + (length == "N/A" ? 0 : us(length)));
    }
  }
  for (auto& t : s.times_us) t -= start;
  s.end_us = end - start;
  return s;
}

// Where a clip lies against the long frames, in µs on the source axis (all on the 30 fps grid).
struct LongFrameClip {
  const char* name;
  std::int64_t in_us, out_us;
};

// `whole_us`: the stream's length as the import reads it, the whole file's clip.
inline std::vector<LongFrameClip> long_frame_clips(std::int64_t whole_us) {
  return {
      {"before the pause", 200'000, 900'000},
      {"ending inside the pause", 500'000, 2'000'000},
      {"starting inside the pause", 2'000'000, 3'500'000},
      {"wholly inside the pause", 1'500'000, 2'500'000},
      {"spanning the pause", 500'000, 3'500'000},
      {"into the held last frame", 3'500'000, kStreamEndUs},
      {"wholly inside the held last frame", 4'500'000, 5'200'000},
      {"the whole file", 0, whole_us},
  };
}

// The mean colour of the middle of each frame (its centre half), over every frame of a raw RGBA
// stream of `w` × `h` frames.
using Colour = std::array<double, 3>;
inline std::vector<Colour> middle_colours(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t w,
                                          std::size_t h) {
  std::vector<Colour> out;
  for (const auto& f : frames) {
    Colour c{0, 0, 0};
    std::size_t n = 0;
    for (std::size_t y = h / 4; y < h - h / 4; ++y) {
      for (std::size_t x = w / 4; x < w - w / 4; ++x, ++n)
        for (std::size_t k = 0; k < 3; ++k) c[k] += f[(y * w + x) * 4 + k];
    }
    for (auto& v : c) v /= double(n);
    out.push_back(c);
  }
  return out;
}

// The colours of the frames a file shows, at `w` × `h`.
inline std::vector<Colour> shown_colours(const fs::path& file, std::size_t w = 64, std::size_t h = 36) {
  return middle_colours(shown_frames(file, w, h), w, h);
}

// ffmpeg's own output frames of the source over in–out at num/den frames a second: `fps` places
// the frames on the output's grid (from the stream's start), the last one held as far as the stream
// states it (tpad; Matroska's decoder ends its last frame a frame after it, the track's length
// later), and `trim` takes the range.
inline std::vector<Colour> reference_colours(const fs::path& source, std::int64_t in_us, std::int64_t out_us,
                                             std::uint32_t num = 30, std::uint32_t den = 1, std::size_t w = 64,
                                             std::size_t h = 36) {
  const std::string fps = fmt::format(
      "setpts=PTS-STARTPTS,fps={}/{},tpad=stop_mode=clone:stop=-1,"
      "trim=start={:.6f}:end={:.6f},",
      num, den, double(in_us) / 1e6, double(out_us) / 1e6);
  // Each frame the filters give as it is: no frames made up to fill from the file's start.
  zo_basics::Command cmd(
      "ffmpeg", {"-v", "error", "-i", source.string(), "-map", "0:v:0", "-vf", fmt::format("{}scale={}:{}", fps, w, h),
                 "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; out && at + w * h * 4 <= out->stdout_bytes.size(); at += w * h * 4)
    frames.emplace_back(out->stdout_bytes.begin() + at, out->stdout_bytes.begin() + at + w * h * 4);
  return middle_colours(frames, w, h);
}

// The sum over the channels of the difference of two colours.
inline double colour_distance(const Colour& a, const Colour& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

// Two encodes of one flat colour differ by a few levels; two frames of the footage by 60 or more.
inline constexpr double kSameFrame = 20;

// Each of `got` shows the frame of `want` at its place.
inline void expect_frames_as(const std::vector<Colour>& got, const std::vector<Colour>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_LT(colour_distance(got[i], want[i]), kSameFrame)
        << "frame " << i << ": " << fmt::format("{:.0f},{:.0f},{:.0f}", got[i][0], got[i][1], got[i][2]) << " for "
        << fmt::format("{:.0f},{:.0f},{:.0f}", want[i][0], want[i][1], want[i][2]);
  }
}

}  // namespace zo_test::media
