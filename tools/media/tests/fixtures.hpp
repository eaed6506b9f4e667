#pragma once
// Test fixtures: a private temp folder, fake tool scripts and tiny media made with lavfi.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zo_media_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zo_media_test_XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(p);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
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
