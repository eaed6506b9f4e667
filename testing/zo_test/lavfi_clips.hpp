#pragma once
// Test support: a private temp folder, fake tool scripts and tiny media made with lavfi.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/clip.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_test::media {

namespace fs = std::filesystem;

using zo_test::TempDir;
using zo_test::write_text;
using zo_test::read_text;
// An executable shell script standing in for a tool.
inline fs::path fake_tool(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  write_text(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Runs a shell command line of the test itself (fixture making only).
inline void sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

inline std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// An ffmpeg that logs its command lines to `log` (none when empty) and refuses the one-process clip
// export (the run whose command line cuts its output frames, trim=end_frame) while `refuse` exists,
// so that a test can send one clip down either export path.
inline fs::path path_switching_ffmpeg(const fs::path& dir, const fs::path& refuse, const fs::path& log = {}) {
  const std::string logging = log.empty() ? "" : "echo \"$*\" >> " + quote(log) + "\n";
  return fake_tool(
      dir, "ffmpeg",
      logging + "case \"$*\" in *trim=end_frame=*) [ -e " + quote(refuse) + " ] && exit 1;; esac\nexec ffmpeg \"$@\"");
}

// Sends the next clip of a path_switching_ffmpeg down the one-process export, or the rendered one.
inline void take_export_path(const fs::path& refuse, bool one_process) {
  if (one_process)
    fs::remove(refuse);
  else
    std::ofstream(refuse).flush();
}

// An ffmpeg whose passes that report their progress read every input at `speed` times its own rate
// (`-readrate` before each `-i`), so that such a pass over d seconds of media lasts at least
// d / speed seconds however fast the machine is. ffmpeg reports every quarter second of wall time:
// a test of the values a pass tells as it goes gets a known number of reports this way, instead of
// the few a fast machine makes. Every other run (frame grabs, checks) goes at full speed.
inline fs::path paced_ffmpeg(const fs::path& dir, double speed) {
  return fake_tool(dir, "ffmpeg",
                   fmt::format("case \" $* \" in *\" -progress \"*) ;; *) exec ffmpeg \"$@\";; esac\n"
                               "for a do\n"
                               "  shift\n"
                               "  [ \"$a\" = -i ] && set -- \"$@\" -readrate {}\n"
                               "  set -- \"$@\" \"$a\"\n"
                               "done\n"
                               "exec ffmpeg \"$@\"",
                               speed));
}

// The real backend over a paced_ffmpeg in a folder of its own.
struct PacedBackend {
  TempDir dir;
  zo_media::FfmpegBackend backend;
  explicit PacedBackend(double speed) : backend(paced_ffmpeg(dir.path, speed), "ffprobe") {}
};

// A video clip "c1" of "asset-1" over the source range in–out.
inline zo_contracts::Clip video_clip(std::int64_t in_us, std::int64_t out_us) {
  zo_contracts::Clip c;
  c.id = "c1";
  c.asset_id = "asset-1";
  c.source_in_us = in_us;
  c.source_out_us = out_us;
  return c;
}

// A testsrc2 video (160x120 unless `size` says otherwise) with a sine sound, `seconds` long at
// `fps`, key frames every `gop`.
inline void make_video(const fs::path& out, double seconds = 1.0, int fps = 10, int gop = 10, bool audio = true,
                       const std::string& extra = "", const std::string& size = "160x120") {
  std::string cmd = "ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=" + size + ":rate=" +
                    std::to_string(fps) + ":duration=" + std::to_string(seconds);
  if (audio) cmd += " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds);
  cmd += " -c:v libx264 -preset ultrafast -g " + std::to_string(gop) + " -pix_fmt yuv420p";
  if (audio) cmd += " -c:a aac -shortest";
  cmd += " " + extra + " " + quote(out);
  sh(cmd);
}

inline void make_still(const fs::path& out, const std::string& size = "160x120") {
  sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=" + size +
     ":rate=1 -frames:v 1 -update 1 " + quote(out));
}

}  // namespace zo_test::media

namespace zo_test::media {

// Media made on first use, once per test process, and removed with the folder when it ends.
inline const TempDir& media_dir() {
  static const TempDir d;
  return d;
}

#define ZO_MEDIA_FIXTURE(name, file, ...)          \
  inline const fs::path& name() {                  \
    static const fs::path p = [] {                 \
      fs::path out = media_dir().path / file;      \
      __VA_ARGS__;                                 \
      return out;                                  \
    }();                                           \
    return p;                                      \
  }


// 1 s, 10 fps, 160x120, key frame every 1 s, sine sound.
ZO_MEDIA_FIXTURE(fx_video, "clip.mp4", make_video(out, 1.0, 10, 10, true))
// 1 s without sound.
ZO_MEDIA_FIXTURE(fx_silent, "silent.mp4", make_video(out, 1.0, 10, 10, false))
// 4 s, 10 fps, key frames every 1 s, sound.
ZO_MEDIA_FIXTURE(fx_long, "long.mp4", make_video(out, 4.0, 10, 10, true))
// 6 s, 30 fps, 640x360, key frames every 1 s, sound: long enough for ffmpeg to report its progress
// a few times during one pass.
ZO_MEDIA_FIXTURE(fx_six_seconds, "six-seconds.mp4", make_video(out, 6.0, 30, 30, true, "", "640x360"))
ZO_MEDIA_FIXTURE(fx_tagged, "tagged.mov",
                 make_video(out, 1.0, 10, 10, false,
                            "-metadata creation_time=2023-05-06T04:34:56Z -metadata location=+37.7858-122.4064/"))
ZO_MEDIA_FIXTURE(fx_rotated, "rotated.mov",
                 sh("ffmpeg -v error -y -i " + quote(fx_tagged()) + " -c copy -metadata:s:v:0 rotate=90 " + quote(out)))
ZO_MEDIA_FIXTURE(fx_jpeg, "still.jpg", make_still(out))
ZO_MEDIA_FIXTURE(fx_png, "still.png", make_still(out, "200x100"))
// 2 s, 1 kHz, pcm_s16le stereo 48 kHz.
ZO_MEDIA_FIXTURE(fx_song, "song.wav",
                 sh("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -ac 2 -c:a pcm_s16le " +
                    quote(out)))

// Two seconds of testsrc2, then two of colour bars, in an MPEG-4 Part 2 AVI with packed B-frames:
// its first decoded frame stands one frame (40 ms) after the stream's start, so the bars begin at
// 2.04 s of the file's own time.
ZO_MEDIA_FIXTURE(fx_late_first_frame, "late-first-frame.avi",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=640x360:rate=25:duration=2"
                    " -f lavfi -i smptebars=size=640x360:rate=25:duration=2 -filter_complex "
                    "\"[0:v][1:v]concat=n=2:v=1:a=0,format=yuv420p\" -c:v mpeg4 -bf 2 " + quote(out)))

// The same pictures in containers that start after 0: remuxed to MPEG-TS (its clock starts at 1.44 s),
// to MPEG-TS with the clock starting at 31.44 s as a camera's may, and to an MP4 written 1 s late.
// In each the first frame stands at the stream's start, so the bars begin at 2 s of the file's own time.
inline void late_first_frame_copy(const fs::path& out, const std::string& args) {
  sh("ffmpeg -hide_banner -nostdin -y -v error -fflags +genpts -i " + quote(fx_late_first_frame()) + " -c copy " +
     args + " " + quote(out));
}
ZO_MEDIA_FIXTURE(fx_late_first_frame_ts, "late-first-frame.ts", late_first_frame_copy(out, "-f mpegts"))
ZO_MEDIA_FIXTURE(fx_late_clock_ts, "late-clock.ts", late_first_frame_copy(out, "-output_ts_offset 30 -f mpegts"))
ZO_MEDIA_FIXTURE(fx_late_first_frame_offset, "late-first-frame-offset.mp4",
                 late_first_frame_copy(out, "-output_ts_offset 1"))

// 4 s of testsrc2 at 30 fps, 160x120, key frames every 0.5 s and two B-frames between references, as
// cameras write them: H.264 in MPEG-TS (also with the 192-byte packets of AVCHD), MPEG-2 in MPEG-PS (DVD), H.264 in
// MP4, and that MP4 with its picture 0.5 s after its sound. Frame n of each stands at n / 30 s of the file's own time.
inline void gop_video(const fs::path& out, const std::string& codec) {
  sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=30:duration=4 " + codec +
     " -g 15 -bf 2 -pix_fmt yuv420p " + quote(out));
}
ZO_MEDIA_FIXTURE(fx_gop_ts, "gop.ts", gop_video(out, "-c:v libx264 -preset veryfast -f mpegts"))
ZO_MEDIA_FIXTURE(fx_gop_m2ts, "gop.mts", gop_video(out, "-c:v libx264 -preset veryfast -f mpegts -mpegts_m2ts_mode 1"))
// That MPEG-TS cut out of a stream: its first 300 bytes (part of its tables, no picture) dropped, so
// it opens in the middle of a packet.
ZO_MEDIA_FIXTURE(fx_gop_ts_cut, "gop-cut.ts", {
  std::ifstream in(fx_gop_ts(), std::ios::binary);
  in.seekg(300);
  std::ofstream(out, std::ios::binary) << in.rdbuf();
})
ZO_MEDIA_FIXTURE(fx_gop_ps, "gop.mpg", gop_video(out, "-c:v mpeg2video -q:v 2 -f vob"))
ZO_MEDIA_FIXTURE(fx_gop_mp4, "gop.mp4", gop_video(out, "-c:v libx264 -preset veryfast"))
ZO_MEDIA_FIXTURE(fx_gop_late_picture, "gop-late-picture.mp4",
                 sh("ffmpeg -hide_banner -nostdin -y -v error -itsoffset 0.5 -i " + quote(fx_gop_mp4()) +
                    " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4.5 -map 0:v -map 1:a -c:v copy"
                    " -c:a aac " +
                    quote(out)))

// Every frame of a file as RGBA at `w` × `h`, in the order they are shown, through `filter` first.
inline std::vector<std::vector<std::uint8_t>> shown_frames(const fs::path& file, std::size_t w, std::size_t h,
                                                           const std::string& filter = "") {
  zo_basics::Command cmd("ffmpeg",
                         {"-v", "error", "-i", file.string(), "-vf", fmt::format("{}scale={}:{}", filter, w, h), "-f",
                          "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
  auto out = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(out) << out.error().to_string();
  std::vector<std::vector<std::uint8_t>> frames;
  const std::size_t size = w * h * 4;
  for (std::size_t at = 0; out && at + size <= out->stdout_bytes.size(); at += size)
    frames.emplace_back(out->stdout_bytes.begin() + at, out->stdout_bytes.begin() + at + size);
  return frames;
}

// The mean absolute difference of two pictures of one size.
inline double rgba_distance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

// The index of the frame in `frames` nearest to `picture`.
inline std::size_t nearest_frame(const std::vector<std::uint8_t>& picture,
                                 const std::vector<std::vector<std::uint8_t>>& frames) {
  std::size_t best = 0;
  for (std::size_t j = 1; j < frames.size(); ++j)
    if (rgba_distance(picture, frames[j]) < rgba_distance(picture, frames[best])) best = j;
  return best;
}

// A copy of `whole` holding only its first `fraction` of bytes: a file cut off partway, whose index
// (when at the front) still promises the whole length.
inline void cut_off_copy(const fs::path& whole, const fs::path& cut, double fraction) {
  fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
  fs::resize_file(cut, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(whole)) * fraction));
}

// 3 s of picture at 30 fps under 6 s of sound, in an MP4.
ZO_MEDIA_FIXTURE(fx_longer_audio, "longer-audio.mp4",
                 sh("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=30:duration=3 -f lavfi -i sine=duration=6 "
                    "-c:v libx264 -preset ultrafast -c:a aac " + quote(out)))
// 6 s of variable-rate picture as a screen recorder writes a still screen: red frames at 30 fps up
// to 1 s, no frame from then to 5 s, and blue frames from 5 s on (the screen changed).
ZO_MEDIA_FIXTURE(fx_frame_gap, "gap.mp4",
                 sh("ffmpeg -v error -y -f lavfi -i color=red:size=160x120:rate=30:duration=6 "
                    "-vf \"drawbox=color=blue:t=fill:enable='gte(t,5)',select='lt(t,1)+gte(t,5)'\" -fps_mode vfr "
                    "-c:v libx264 -preset ultrafast " + quote(out)))

// The first frame of a file (or, with `at_us`, the frame ffmpeg seeks to there) as 16 × 9 luma
// values, for telling which of two pictures a frame shows.
inline std::vector<int> luma_thumb(const fs::path& file, std::optional<std::int64_t> at_us = std::nullopt) {
  zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error"});
  if (at_us) cmd.add("-ss", std::to_string(static_cast<double>(*at_us) / 1e6));
  cmd.add("-i", file.string(), "-frames:v", "1", "-vf", "scale=16:9:flags=area,format=gray", "-f", "rawvideo", "-");
  auto got = zo_media::run_tool(cmd, "ffmpeg");
  EXPECT_TRUE(got) << got.error().to_string();
  std::vector<int> out;
  if (got) {
    for (unsigned char c : got->stdout_bytes) out.push_back(c);
  }
  EXPECT_EQ(out.size(), 144u) << file;
  return out;
}

// The mean absolute difference of two luma thumbnails (255 when their sizes differ).
inline double luma_distance(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

inline bool have_heif_enc() { return std::system("command -v heif-enc >/dev/null 2>&1") == 0; }

// Records the size and modification time of the asset's source file as the import does, which
// every reader of the source compares (the test fails when they cannot be read).
inline void record_source(zo_contracts::MediaAsset& asset) {
  auto signature = zo_media::files::source_signature(asset.source_path);
  EXPECT_TRUE(signature) << signature.error().to_string();
  if (signature) asset.source_size = signature->size, asset.source_modified_ms = signature->modified_ms;
}

// An asset of the file as the import makes it: its size and time, its probed information (the test
// fails when either cannot be read).
inline zo_contracts::MediaAsset probed_asset(const zo_media::FfmpegBackend& backend, const fs::path& file,
                                             const std::string& id = "asset-1") {
  zo_contracts::MediaAsset asset;
  asset.id = id;
  asset.source_path = file.string();
  record_source(asset);
  auto info = backend.probe(file);
  EXPECT_TRUE(info) << info.error().to_string();
  if (info) asset.info = *info;
  return asset;
}

// The names of the files in a folder, sorted.
inline std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The analysis document stored as "result.json" in the folder (the test fails when it is missing
// or does not read back).
inline zo_contracts::analysis::AnalysisDocument stored_document(const fs::path& dir) {
  auto text = zo_basics::read_file(dir / "result.json");
  EXPECT_TRUE(text) << text.error().to_string();
  auto doc = zo_contracts::from_json<zo_contracts::analysis::AnalysisDocument>(text ? *text : "");
  EXPECT_TRUE(doc) << doc.error().to_string();
  return doc ? *doc : zo_contracts::analysis::AnalysisDocument{};
}

}  // namespace zo_test::media
