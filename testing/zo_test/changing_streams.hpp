#pragma once
// Test support: files whose stream changes part way (picture size, sound rate or layout), where
// ffmpeg sets its filter graph up again, and where a file's sound has its tone bursts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "zo_media/run_tool.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace zo_test::media {

// One part of a changing file: 2 s of picture at this size (the test pattern's frames going on from
// the part before) and of sound at this rate and channel count, with a 0.1 s burst of a 1 kHz tone
// at 0.5 s and at 1.2 s.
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
inline void PrintTo(const Changing& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kPartUs = 2'000'000;

// A browser's recording of a window resized (its WebM changes size), a TS joined from recordings
// of another rate or layout, a Matroska file that changes twice.
inline std::vector<Changing> changing_files() {
  return {Changing{"WebM whose picture changes size", "size.webm", "-c:v libvpx -b:v 300k -g 15 -c:a libopus",
                   {{"320x240", 48000, 2}, {"256x144", 48000, 2}}},
          Changing{"TS whose sound changes rate", "rate.ts", "-c:v libx264 -preset ultrafast -g 15 -c:a mp2",
                   {{"320x240", 44100, 2}, {"320x240", 48000, 2}}},
          Changing{"TS whose sound changes layout", "layout.ts", "-c:v libx264 -preset ultrafast -g 15 -c:a aac",
                   {{"320x240", 48000, 1}, {"320x240", 48000, 2}}},
          Changing{"MKV that changes twice", "twice.mkv", "-c:v libx264 -preset ultrafast -g 15 -c:a mp2",
                   {{"320x240", 44100, 2}, {"320x240", 48000, 2}, {"256x144", 48000, 1}}}};
}

// A test name of the file: its file name with '_' for '.'.
inline std::string changing_name(const ::testing::TestParamInfo<Changing>& p) {
  std::string name = p.param.file;
  for (char& ch : name)
    if (ch == '.') ch = '_';
  return name;
}

inline fs::path make_changing(const fs::path& dir, const Changing& c) {
  std::string list;
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    const Part& p = c.parts[i];
    const fs::path part = dir / fmt::format("{}-{}.mkv", c.file, i);
    // The pictures go on from the part before, so that each frame of the file is its own.
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -ss {} -f lavfi -i testsrc2=size={}:rate=30:duration={} "
                   "-f lavfi -i \"aevalsrc='if(between(t,0.5,0.6)+between(t,1.2,1.3),sin(2*PI*1000*t),0)'"
                   ":sample_rate={}:duration=2\" -ac {} -pix_fmt yuv420p {} {}",
                   2 * i, p.size, 2 * (i + 1), p.rate, p.channels, c.codecs, quote(part)));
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
inline std::vector<std::int64_t> source_bursts(const fs::path& file, std::int64_t start_us) {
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

// The pictures of a file's video, as ffprobe counts them decoding it.
inline std::int64_t picture_count(const fs::path& file) {
  auto out = zo_media::run_tool(
      zo_basics::Command{"ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=nb_read_frames", "-of", "csv=p=0", file.string()}},
      "ffprobe");
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? std::stoll(out->stdout_bytes) : -1;
}

// A file's sound as a player plays it, its samples in turn from the first at 48 kHz: where each
// burst starts, and how long it lasts.
struct Played {
  std::vector<std::int64_t> bursts;
  std::int64_t length_us = 0;
};

inline Played played(const fs::path& file) {
  auto out = zo_media::run_tool(
      zo_basics::Command{"ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-ar", "48000",
                                    "-f", "s16le", "-"}},
      "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out) return {};
  const std::string& pcm = out->stdout_bytes;
  Played p;
  p.length_us = static_cast<std::int64_t>(pcm.size() / 2) * 1'000'000 / 48000;
  std::size_t quiet = SIZE_MAX;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const int v = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) | static_cast<std::uint8_t>(pcm[i + 1]) << 8);
    if (std::abs(v) > 8000) {
      // 30 ms of quiet before: a new burst.
      if (quiet > 1440) p.bursts.push_back(static_cast<std::int64_t>(i / 2) * 1'000'000 / 48000);
      quiet = 0;
    } else if (quiet != SIZE_MAX) {
      ++quiet;
    }
  }
  return p;
}

inline std::vector<std::int64_t> played_bursts(const fs::path& file) { return played(file).bursts; }

// The bursts of `source` that lie wholly in [from, to), put on a clip that starts at `from`.
inline std::vector<std::int64_t> within(const std::vector<std::int64_t>& source, std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (const std::int64_t t : source)
    if (t >= from && t + 100'000 <= to) out.push_back(t - from);
  return out;
}

constexpr std::int64_t kBurstToleranceUs = 40'000;

inline void expect_bursts_at(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got) << " against " << ::testing::PrintToString(want);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(double(got[i]), double(want[i]), double(kBurstToleranceUs)) << "burst " << i;
}

}  // namespace zo_test::media
