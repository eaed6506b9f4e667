// Children whose output cannot be written to its end: ffmpeg exits 0 when its last write fails, and
// only its own error output says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/file_size_limit.hpp"
#include "zo_test/lavfi_clips.hpp"

namespace {

using namespace zo_test::media;
using zo_contracts::Clip;
using zo_contracts::Result;
using zo_media::FfmpegBackend;

// Each writer runs once freely, to learn its output's size, and once with every file limited to a
// little under that size, so that its last writes (an MP4's index, a WAV's header) fail.
TEST(WriteFailure, AWriteThatFailsAtTheEndIsAnIoErrorNamingTheFile) {
  TempDir dir;
  FfmpegBackend b;
  const auto long_asset = probed_asset(b, fx_long());
  const fs::path video = fx_video();
  const fs::path song = fx_song();
  const fs::path still = fx_jpeg();
  const zo_contracts::bgm::BgmClip bgm{"s1", 0, 1'000'000, 0, 0, 0};
  struct Row {
    std::string name;
    std::function<Result<void>(const fs::path&)> write;
    std::uint64_t margin;
  };
  const Row rows[] = {
      {"the rendered trim",
       [&](const fs::path& out) {
         return b.trim(long_asset, video_clip(500'000, 3'500'000), {320, 240, {10, 1}}, out);
       },
       512},
      // The source's own size and rate: one ffmpeg process trims and encodes.
      {"the one-process trim",
       [&](const fs::path& out) {
         return b.trim(long_asset, video_clip(500'000, 3'500'000), {160, 120, {10, 1}}, out);
       },
       512},
      {"the join",
       [&](const fs::path& out) {
         return b.assemble_video({{video, 1'000'000}, {fx_long(), 4'000'000}}, {160, 120, {10, 1}}, out);
       },
       512},
      {"the music mix", [&](const fs::path& out) { return b.mix_bgm(fx_long(), song, bgm, false, out); }, 512},
      {"the music alone",
       [&](const fs::path& out) { return b.render_bgm(song, bgm, 1'000'000, out.parent_path() / "bgm.wav"); }, 16},
      {"a thumbnail", [&](const fs::path& out) { return b.thumbnail(still, out.parent_path() / "thumb.jpg"); }, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path free_dir = dir.path / row.name / "free";
    const fs::path limited_dir = dir.path / row.name / "limited";
    fs::create_directories(free_dir);
    fs::create_directories(limited_dir);
    ASSERT_TRUE(row.write(free_dir / "out.mp4"));
    std::uint64_t size = 0;
    for (const auto& e : fs::directory_iterator(free_dir)) size = e.file_size();
    ASSERT_GT(size, row.margin);
    Result<void> done;
    {
      zo_test::FileSizeLimit limit(size - row.margin);
      done = row.write(limited_dir / "out.mp4");
    }
    EXPECT_FALSE(done) << "the write was taken as done";
    if (done) continue;
    EXPECT_EQ(done.error().code, "io_error") << done.error().to_string();
    EXPECT_EQ(done.error().message, "文件读取或写入失败");
    const std::string details = done.error().details.value_or("");
    // The file named: the output, or the sound placed by its stamps, whose samples, written as they
    // are, meet a limit set a little under the output's size first.
    const std::string placed = "File too large: " + (fs::temp_directory_path() / "zo-sound-").string();
    EXPECT_TRUE(details.starts_with("File too large: " + limited_dir.string() + "/") || details.starts_with(placed))
        << details;
    EXPECT_TRUE(fs::is_empty(limited_dir)) << "the failed output is kept";
  }
}

// A tmpfs mounted at a folder for one test, unmounted at its end; `mounted()` is false without the
// right to mount (root).
struct TestMount {
  fs::path at;
  bool mounted = false;
  TestMount(fs::path folder, const char* options) : at(std::move(folder)) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
  }
  ~TestMount() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// Each writer of an output (the rendered trim, the one-process trim, the join) writing `out`.
struct Writer {
  std::string name;
  std::function<Result<void>()> write;
};
std::vector<Writer> writers_of(const FfmpegBackend& b, const zo_contracts::MediaAsset& asset, const fs::path& out) {
  return {
      {"the rendered trim", [&b, asset, out] { return b.trim(asset, video_clip(500'000, 1'500'000), {320, 240, {10, 1}}, out); }},
      {"the one-process trim",
       [&b, asset, out] { return b.trim(asset, video_clip(500'000, 1'500'000), {160, 120, {10, 1}}, out); }},
      {"the join", [&b, out] { return b.assemble_video({{fx_video(), 1'000'000}}, {160, 120, {10, 1}}, out); }},
  };
}

// An output on a file system that is read-only (a card's lock, a drive the kernel remounted after
// errors) is refused by the system before ffmpeg writes a byte: each writer says so in the
// system's words, naming its file. Needs the right to mount (root).
TEST(WriteFailure, AnOutputOnAReadOnlyFileSystemIsNamedInTheSystemsWords) {
  TempDir dir;
  FfmpegBackend b;
  const auto asset = probed_asset(b, fx_long());
  const TestMount ro(dir.path / "ro", "size=1048576");
  if (!ro.mounted) GTEST_SKIP() << "no right to mount";
  fs::create_directories(ro.at / "out");
  ASSERT_EQ(::mount("tmpfs", ro.at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1048576"), 0);
  for (const Writer& writer : writers_of(b, asset, ro.at / "out" / "x.mp4")) {
    SCOPED_TRACE(writer.name);
    auto done = writer.write();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "io_error") << done.error().to_string();
    EXPECT_EQ(done.error().message, "文件读取或写入失败");
    EXPECT_TRUE(done.error().details.value_or("").starts_with("Read-only file system writing " +
                                                               (ro.at / "out").string() + "/"))
        << done.error().to_string();
  }
}

// A file system whose inode table is full refuses every new file while bytes stand free: each
// writer names that, not only the bytes free. Needs the right to mount (root).
TEST(WriteFailure, AnOutputWhereNoInodeIsLeftNamesTheInodeTable) {
  TempDir dir;
  FfmpegBackend b;
  const auto asset = probed_asset(b, fx_long());
  const TestMount full(dir.path / "full", "size=8388608,nr_inodes=64");
  if (!full.mounted) GTEST_SKIP() << "no right to mount";
  fs::create_directories(full.at / "out");
  for (int i = 0;; ++i) {
    const int fd = ::open((full.at / fmt::format("f{}", i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  for (const Writer& writer : writers_of(b, asset, full.at / "out" / "x.mp4")) {
    SCOPED_TRACE(writer.name);
    auto done = writer.write();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "io_error") << done.error().to_string();
    const std::string details = done.error().details.value_or("");
    EXPECT_NE(details.find("No space left on device"), std::string::npos) << details;
    EXPECT_NE(details.find("no inodes free of 64 (its inode table is full); "), std::string::npos) << details;
    EXPECT_NE(details.find(" bytes free"), std::string::npos) << details;
  }
}

// A full disk names the folder and what is left there; a file over the limit names the file; an
// output the system refused and a read of the input that failed, whatever the system's error, say
// it in the system's words naming the file; any other failure keeps its own error; each with the
// end of the child's own output.
TEST(WriteFailure, TheJudgementOfAChildsErrorOutput) {
  TempDir dir;
  const std::string out = "file:" + (dir.path / "x.mp4").string();
  const zo_basics::Command cmd("ffmpeg", {"-i", "file:/in.mp4", out});
  struct Row {
    std::string name;
    std::string log;
    bool write_error;
    std::string code, starts;
  };
  const Row rows[] = {
      {"full disk at the trailer", "frame=1\nError writing trailer of " + out + ": No space left on device\n", true,
       "io_error", "No space left on device in " + dir.path.string() + ": "},
      {"file too large on a packet", "av_interleaved_write_frame(): File too large\nConversion failed!\n", true,
       "io_error", "File too large: " + (dir.path / "x.mp4").string() + "\n"},
      {"closing", "Error closing file " + out + ": Input/output error\n", true, "media_error", "frame=1"},
      {"a reading failure", "[mov @ 0x1] moov atom not found\n", false, "media_error", "frame=1"},
      {"a read-only file system at the output", out + ": Read-only file system\n", false, "io_error",
       "Read-only file system writing " + (dir.path / "x.mp4").string() + "\n"},
      {"a failing card", "file:/in.mp4: Input/output error\n", false, "io_error",
       "Input/output error reading /in.mp4\n"},
      {"a share timing out", "[mov @ 0x1] stream 0, offset 0x7f01: partial file\nfile:/in.mp4: Connection timed out\n",
       false, "io_error", "Connection timed out reading /in.mp4\n"},
      {"a card reader gone", "file:/in.mp4: No such device or address\n", false, "io_error",
       "No such device or address reading /in.mp4\n"},
      {"ffmpeg's own answer for the data", "file:/in.mp4: Invalid argument\n", false, "media_error", "frame=1"},
      {"an input that is not there", "file:/in.mp4: No such file or directory\n", false, "media_error", "frame=1"},
      {"a file of another command", "file:/other.mp4: Connection timed out\n", false, "media_error", "frame=1"},
      {"not the system's words", "file:/in.mp4: corrupt input packet in stream 0\n", false, "media_error",
       "frame=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zo_media::names_write_error(row.log), row.write_error);
    const auto e = zo_media::judged_failure(cmd, row.log, zo_contracts::ToolError("media_error", "x").with_details("frame=1"));
    EXPECT_EQ(e.code, row.code);
    EXPECT_TRUE(e.details.value_or("").starts_with(row.starts)) << e.details.value_or("");
    if (row.code == "io_error") {
      EXPECT_EQ(e.message, "文件读取或写入失败");
      EXPECT_TRUE(e.details.value_or("").ends_with(row.log)) << e.details.value_or("");
    }
  }
}

// A child that a signal ended says which, with its last words: past a file size limit (SIGXFSZ at
// its default) it is the write error of its output; killed (the out-of-memory killer's way) or
// ended otherwise, the tool's failure.
TEST(WriteFailure, AChildEndedByASignalSaysWhichWithItsLastWords) {
  TempDir dir;
  const fs::path out = dir.path / "out.wav";
  struct Row {
    std::string name;
    std::string script;
    std::string code;
    std::vector<std::string> said;
  };
  const Row rows[] = {
      {"past the file size limit",
       "ulimit -f 1; exec dd if=/dev/zero of=\"${1#file:}\" bs=4096 count=16 2>/dev/null",
       "io_error",
       {"File too large: " + out.string(), "ended by SIGXFSZ", "writing the song"}},
      {"killed",
       "kill -9 $$",
       "resource_exhausted",
       {"ended by SIGKILL: the system may have run out of memory", "writing the song"}},
      {"terminated", "kill -15 $$", "media_error", {"ended by SIGTERM", "writing the song"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const zo_basics::Command cmd("sh",
                                 {"-c", "echo writing the song >&2; " + row.script, "sh", "file:" + out.string()});
    auto r = zo_media::run_tool(cmd, "ffmpeg render bgm");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, row.code) << r.error().to_string();
    const std::string details = r.error().details.value_or("");
    for (const std::string& text : row.said) EXPECT_NE(details.find(text), std::string::npos) << details;
    // The same judgement where a caller builds the error of a child it ran itself.
    const int signal = row.code == "io_error" ? SIGXFSZ : row.name == "killed" ? SIGKILL : SIGTERM;
    const auto judged = zo_media::judged_failure(
        cmd, "writing the song\n",
        zo_contracts::ToolError("media_error", "FFmpeg 视频编码失败").with_details("writing the song\n"), signal);
    EXPECT_EQ(judged.code, row.code);
    for (const std::string& text : row.said)
      EXPECT_NE(judged.details.value_or("").find(text), std::string::npos) << judged.details.value_or("");
    fs::remove(out);
  }
}

}  // namespace
