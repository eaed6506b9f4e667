#pragma once
// Test fixtures: a private temp folder, fake tool scripts and tiny media made with lavfi.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zo_test/temp_dir.hpp"

namespace zo_media_test {

namespace fs = std::filesystem;

// The shared temp folder (zo_test::TempDir), with the accessors these tests use.
class TempDir {
 public:
  const fs::path& path() const { return dir_.path; }
  fs::path operator/(const std::string& name) const { return dir_.path / name; }

 private:
  zo_test::TempDir dir_;
};

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

// A 160x120 testsrc2 video with a sine sound, `seconds` long at `fps`, key frames every `gop`.
inline void make_video(const fs::path& out, double seconds = 1.0, int fps = 10, int gop = 10, bool audio = true,
                       const std::string& extra = "") {
  std::string cmd = "ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=" +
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

}  // namespace zo_media_test

namespace zo_media_test {

// Media made on first use, once per test process, and removed with the folder when it ends.
inline const TempDir& media_dir() {
  static const TempDir d;
  return d;
}

#define ZO_MEDIA_FIXTURE(name, file, ...)          \
  inline const fs::path& name() {                  \
    static const fs::path p = [] {                 \
      fs::path out = media_dir() / file;           \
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

inline bool have_heif_enc() { return std::system("command -v heif-enc >/dev/null 2>&1") == 0; }

}  // namespace zo_media_test
