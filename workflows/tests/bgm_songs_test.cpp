// Songs of a project: import from a local file or a share link, analysis, lyrics and removal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "bgm_fakes.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_workflows/bgm/songs.hpp"
#include "../../tools/media/src/test_seams.hpp"
#include "zo_workflows/project_update.hpp"
#include "zo_test/env.hpp"
#include "zo_test/file_size_limit.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::bgm::BgmAsset;
using zo_contracts::bgm::ImportBgmRequest;
using zo_workflows::bgm::import_bgm;
using zo_workflows_test::SongScripts;
using zo_test::workflows::Studio;

// The imported song alone, for the cases that look only at the record.
template <class... A>
zo_contracts::Result<BgmAsset> import_song(A&&... args) {
  return zo_workflows_test::song_only(import_bgm(std::forward<A>(args)...));
}

constexpr const char* kAnalysis =
    "{version: 1, duration_us: 1500000, bpm: 120, beats: [{t_us: 900000, strength: 1}, {t_us: 400000, strength: 0.5}]}";

std::vector<std::string> stages(const Studio& s, const std::string& run) {
  std::vector<std::string> out;
  for (const auto& line : s.event_lines(run)) out.push_back(line["stage"].as_string());
  return out;
}

// The song folders left under the project's "bgm".
std::size_t song_folders(const Studio& s) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(s.artifacts() / "bgm", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

fs::path resolved(const Studio& s, const std::string& reference) { return s.root / reference; }

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

TEST(BgmImport, LocalFileConvertedAnalysedAndPutOnTheTimeline) {
  Studio s;
  SongScripts scripts;
  scripts.analyser(zo_workflows_test::writing_analysis(kAnalysis));
  fs::path source = s.media / "Holiday Tune.WAV";
  zo_workflows_test::make_song(source, 1.5);
  const std::uint32_t version = s.project().timeline.version;

  ImportBgmRequest request;
  request.path = source.string();
  request.lyrics = "[00:00.50]hello";
  auto song = import_song(s.editor(), scripts.tools(), s.project_id, request, s.run("r1"));
  ASSERT_TRUE(song.has_value()) << song.error().to_string();

  EXPECT_EQ(song->source, zo_contracts::bgm::BgmSource::file);
  EXPECT_EQ(song->title, "Holiday Tune");
  EXPECT_EQ(song->duration_us, 1'500'000);
  ASSERT_TRUE(song->lyrics.has_value());
  EXPECT_EQ(song->lyrics->format, zo_contracts::bgm::LyricsFormat::lrc);
  ASSERT_TRUE(song->original_file.has_value());
  EXPECT_EQ(fs::path(*song->original_file).filename(), "original.wav");
  EXPECT_EQ(zo_test::read_text(resolved(s, *song->original_file)), zo_test::read_text(source));
  ASSERT_TRUE(song->analysis.has_value());
  EXPECT_EQ(fs::path(*song->analysis).filename(), "beats.json");
  EXPECT_EQ(song->file, "data/artifacts/" + s.project_id + "/bgm/" + song->id + "/audio.wav");

  // A plain header: RIFF, a 16-byte PCM format chunk and the data chunk right after it, with no
  // metadata of the source.
  std::string wav = zo_test::read_text(resolved(s, song->file));
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(12, 4), "fmt ");
  EXPECT_EQ(le32(wav, 16), 16u);
  EXPECT_EQ(le32(wav, 24), 48000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32(wav, 40), wav.size() - 44);
  EXPECT_EQ(wav.find("tagged"), std::string::npos);

  Project p = s.project();
  ASSERT_TRUE(p.bgm.has_value());
  EXPECT_EQ(*p.bgm, *song);
  EXPECT_FALSE(p.staged_bgm.has_value());
  ASSERT_TRUE(p.timeline.bgm.has_value());
  EXPECT_EQ(*p.timeline.bgm, (zo_contracts::bgm::BgmClip{song->id, 0, 1'500'000, 0.0, 500'000, 500'000}));
  EXPECT_EQ(p.timeline.version, version + 1);
  EXPECT_EQ(stages(s, "r1"), (std::vector<std::string>{"convert_audio", "analyze_cues"}));

  // A source without extension is kept as "original"; staged, it leaves the timeline alone.
  fs::path bare = s.media / "tune";
  fs::copy_file(source, bare);
  ImportBgmRequest staged;
  staged.path = bare.string();
  staged.stage = true;
  auto second = import_song(s.editor(), scripts.tools(), s.project_id, staged, s.run("r2"));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->title, "tune");
  EXPECT_EQ(fs::path(second->original_file.value_or("")).filename(), "original");
  Project after = s.project();
  EXPECT_EQ(after.staged_bgm, *second);
  EXPECT_EQ(after.bgm, p.bgm);
  EXPECT_EQ(after.timeline, p.timeline);
}

// The share link the fetcher answers is kept only as an http or https address.
TEST(BgmImport, TheFetchersShareLinkIsAWebAddress) {
  struct Row {
    const char* name;
    std::string share;
    std::optional<std::string> url;
  };
  const Row rows[] = {
      {"https", "https://www.douyin.com/video/1", "https://www.douyin.com/video/1"},
      {"http", "http://www.douyin.com/video/1", "http://www.douyin.com/video/1"},
      {"a file", "file:///etc/passwd", std::nullopt},
      {"another scheme", "data:text/plain,x", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string fetcher =
        "import fs from 'node:fs';\nimport path from 'node:path';\n"
        "const [link, , out] = process.argv.slice(2);\n"
        "fs.mkdirSync(out, {recursive: true});\n"
        "fs.writeFileSync(path.join(out, 'audio.wav'), Buffer.alloc(192044));\n" +
        zo_workflows_test::answering("{ok: true, shareUrl: '" + row.share + "'}");
    Studio s;
    SongScripts scripts;
    scripts.fetcher(fetcher);
    scripts.analyser(zo_workflows_test::answering("{ok: false, code: 'decode', message: '坏了'}"));
    ImportBgmRequest request;
    request.link = "https://v.douyin.com/abc/";
    request.stage = true;
    auto song = import_bgm(s.editor(), scripts.tools(), s.project_id, request, s.run("r1"));
    ASSERT_TRUE(song.has_value()) << song.error().to_string();
    EXPECT_EQ(song->song.source_url, row.url);
    EXPECT_EQ(song->song.source, zo_contracts::bgm::BgmSource::douyin);
  }
}

// The fetcher leaves "audio.wav" of a size given in the link; the length follows from the size.
TEST(BgmImport, ShareLinkThroughTheFetcher) {
  const std::string fetcher =
      "import fs from 'node:fs';\nimport path from 'node:path';\n"
      "const [link, , out] = process.argv.slice(2);\n"
      "const size = Number(new URL(link).searchParams.get('size'));\n"
      "fs.mkdirSync(out, {recursive: true});\n"
      "fs.writeFileSync(path.join(out, 'audio.wav'), Buffer.alloc(size));\n"
      "fs.writeFileSync(path.join(out, 'src.m4a'), 'source');\n" +
      zo_workflows_test::answering(
          "{ok: true, original: '/somewhere/else/src.m4a', shareUrl: 'https://www.douyin.com/video/1', "
          "topics: ['旅行', 3, '夏天']}");
  struct Row {
    std::uint64_t size;
    std::int64_t want_us;  // 0: refused as too short
  };
  for (const Row& row : {Row{192'043, 0}, Row{192'044, 1'000'000}, Row{10'000'044, 52'083'333}}) {
    SCOPED_TRACE(row.size);
    Studio s;
    SongScripts scripts;
    scripts.fetcher(fetcher);
    scripts.analyser(zo_workflows_test::answering("{ok: false, code: 'decode', message: '坏了'}"));
    ImportBgmRequest request;
    request.link = "  https://v.douyin.com/abc/?size=" + std::to_string(row.size);
    request.stage = true;
    auto imported = import_bgm(s.editor(), scripts.tools(), s.project_id, request, s.run("r1"));
    auto song = zo_workflows_test::song_only(imported);
    if (row.want_us == 0) {
      ASSERT_FALSE(song.has_value());
      EXPECT_EQ(song.error().code, "audio_unreadable");
      EXPECT_EQ(song.error().message, "音频太短（不足 1 秒）");
      EXPECT_EQ(song_folders(s), 0u);
      EXPECT_FALSE(s.project().staged_bgm.has_value());
      continue;
    }
    ASSERT_TRUE(song.has_value()) << song.error().to_string();
    EXPECT_EQ(song->duration_us, row.want_us);
    EXPECT_EQ(song->source, zo_contracts::bgm::BgmSource::douyin);
    EXPECT_EQ(song->title, "抖音音频");
    EXPECT_EQ(song->source_url, "https://www.douyin.com/video/1");
    EXPECT_EQ(song->topics, (std::vector<std::string>{"旅行", "夏天"}));
    ASSERT_TRUE(song->original_file.has_value());
    EXPECT_EQ(*song->original_file, "data/artifacts/" + s.project_id + "/bgm/" + song->id + "/src.m4a");
    // The analyser failed: imported without analysis, the failure in the answer and the log.
    EXPECT_FALSE(song->analysis.has_value());
    ASSERT_TRUE(imported->analysis_error.has_value());
    EXPECT_EQ(imported->analysis_error->code, "cues_decode");
    auto answer = zo_workflows::bgm::imported_song_value(*imported);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["analysis_error"]["code"].as_string(), "cues_decode");
    EXPECT_EQ((*answer)["id"].as_string(), song->id);
    auto events = s.event_lines("r1");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["stage"].as_string(), "fetch_audio");
    EXPECT_EQ(events[2]["stage"].as_string(), "analyze_failed");
    EXPECT_EQ(events[2]["details"]["error"]["code"].as_string(), "cues_decode");
    // Staged: the timeline stays as it was.
    Project p = s.project();
    EXPECT_EQ(p.staged_bgm, *song);
    EXPECT_FALSE(p.bgm.has_value());
    EXPECT_FALSE(p.timeline.bgm.has_value());
    EXPECT_EQ(p.timeline.version, 0u);
  }
}

// The converted WAV's header is its last write, and ffmpeg exits 0 when it fails: with every file
// limited to a little under the WAV's size the import fails as the write it is.
TEST(BgmImport, AConversionThatCannotBeWrittenWholeIsAWriteError) {
  Studio s;
  SongScripts scripts;
  scripts.analyser(zo_workflows_test::writing_analysis(kAnalysis));
  const fs::path source = s.media / "tune.wav";
  zo_workflows_test::make_song(source, 1.5);
  ImportBgmRequest request;
  request.path = source.string();
  zo_contracts::Result<BgmAsset> song;
  {
    // 1.5 s of 48 kHz 16-bit stereo after the 44-byte header.
    zo_test::FileSizeLimit limit(44 + 288'000 - 16);
    song = import_song(s.editor(), scripts.tools(), s.project_id, request, s.run("r1"));
  }
  ASSERT_FALSE(song.has_value()) << "the conversion was taken as written";
  EXPECT_EQ(song.error().code, "io_error") << song.error().to_string();
  EXPECT_EQ(song.error().message, "文件读取或写入失败");
  EXPECT_TRUE(song.error().details.value_or("").starts_with("File too large: ")) << song.error().to_string();
  EXPECT_EQ(song_folders(s), 0u);
}

// A song file still being copied while the import reads it: the rest of it arrives while ffmpeg
// converts the part copied (a wrapper of ffmpeg appends it), or the copy stalls across the
// conversion and goes on while the import waits, ending as copy tools end, the file stamped with
// its original's time, or by a writer whose clock is an hour off the server's. An MP3 whose Xing
// header counts its frames and a FLAC whose STREAMINFO counts its samples are told by what they
// count, though their time lies long past any wait; an MP3 without a count, an AIFF, ADTS and a WAV
// that set its full size first (zeros after the part copied, filled in place) are watched standing
// still, whatever their time says. The song is converted again once the file has settled and is as
// long as the finished file, never shorter without a word.
TEST(BgmImport, ASongStillBeingWrittenIsReadAgainWhole) {
  struct Row {
    const char* label;
    const char* name;
    const char* codec;  // none: the WAV of make_song
    bool stalled;
    std::chrono::seconds ago;      // the file's time, by the writer's clock, before now (0: now)
    const char* option = nullptr;  // an ffmpeg output option of the finished file
    bool preallocated = false;     // its full size first, zeros after the part copied
  };
  using std::chrono::hours;
  using std::chrono::seconds;
  const hours long_ago(24 * 365 * 2);
  const Row rows[] = {
      {"copied on during the conversion", "tune.wav", nullptr, false, seconds(0)},
      {"stalled across the conversion", "tune.wav", nullptr, true, seconds(0)},
      {"mp3 stalled, stamped long ago", "tune.mp3", "libmp3lame", true, long_ago},
      {"flac stalled, stamped long ago", "tune.flac", "flac", true, long_ago},
      {"mp3 without Xing stalled, 1 h behind", "tune.mp3", "libmp3lame", true, hours(1), "-write_xing=0"},
      {"mp3 without Xing stalled, 1 h ahead", "tune.mp3", "libmp3lame", true, hours(-1), "-write_xing=0"},
      {"aiff stalled, 1 h behind", "tune.aiff", "pcm_s16be", true, hours(1)},
      {"aiff stalled, 1 h ahead", "tune.aiff", "pcm_s16be", true, hours(-1)},
      {"adts stalled, 1 h behind", "tune.aac", "aac", true, hours(1)},
      {"adts stalled, 1 h ahead", "tune.aac", "aac", true, hours(-1)},
      {"wav filled in after its full size, 1 h behind", "tune.wav", nullptr, true, hours(1), nullptr, true},
      {"wav filled in after its full size, 1 h ahead", "tune.wav", nullptr, true, hours(-1), nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The watch scaled down to 2 s, so that how long the conversion takes tells nothing.
    std::optional<zo_media::ScopedWriteWaits> waits;
    if (row.stalled) waits.emplace(zo_media::WriteWaits{.stall = std::chrono::seconds(2)});
    Studio s;
    SongScripts scripts;
    scripts.analyser(zo_workflows_test::writing_analysis(kAnalysis));
    const fs::path finished = s.base.path / (std::string("finished-") + row.name);
    if (row.codec) {
      std::vector<std::string> args = {"-f",   "lavfi",  "-i", "sine=frequency=440:sample_rate=44100:duration=3",
                                       "-c:a", row.codec};
      if (row.option) {
        const std::string option = row.option;
        args.push_back(option.substr(0, option.find('=')));
        args.push_back(option.substr(option.find('=') + 1));
      }
      args.push_back(finished.string());
      zo_test::workflows::ffmpeg(args);
    } else {
      zo_workflows_test::make_song(finished, 3.0);
    }
    const std::string bytes = zo_test::read_text(finished);
    const fs::path source = s.media / row.name;
    const fs::path rest = s.base.path / "rest";
    const std::size_t part = bytes.size() * 3 / 5;
    zo_test::write_text(source, bytes.substr(0, part) + std::string(row.preallocated ? bytes.size() - part : 0, '\0'));
    zo_test::write_text(rest, bytes.substr(part));
    auto stamp = [&] {
      if (row.ago.count() == 0) return;
      const auto when = std::chrono::system_clock::now() - row.ago;
      const timespec times[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(when), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    };
    stamp();
    const fs::path wrapper = s.base.path / "ffmpeg-copying";
    zo_test::write_text(wrapper, "#!/bin/sh\nif [ -e '" + rest.string() + "' ]; then cat '" + rest.string() + "' >> '" +
                                     source.string() + "' && rm -f '" + rest.string() + "'; fi\nexec ffmpeg \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    std::optional<zo_test::ScopedEnv> ffmpeg;
    if (!row.stalled) ffmpeg.emplace("ZORVANE_FFMPEG", wrapper.string());
    zo_media::ScopedWaitLook look([&](const fs::path& file) {
      if (!row.stalled || file != source || !fs::exists(rest)) return;
      {
        std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(row.preallocated ? part : fs::file_size(source)));
        out << zo_test::read_text(rest);
      }
      fs::remove(rest);
      stamp();
    });

    ImportBgmRequest request;
    request.path = source.string();
    auto song = import_song(s.editor(), scripts.tools(), s.project_id, request, s.run("r1"));
    EXPECT_FALSE(fs::exists(rest));
    ASSERT_TRUE(song.has_value()) << song.error().to_string();
    // Within the priming an MP3 or ADTS without gapless info keeps (some 40 ms).
    EXPECT_NEAR(static_cast<double>(song->duration_us), 3e6, 50'000);
    ASSERT_TRUE(song->original_file.has_value());
    EXPECT_TRUE(zo_test::read_text(resolved(s, *song->original_file)) == bytes) << "the kept original is not the whole file";
  }
}

TEST(BgmImport, RefusedRequestsLeaveNoFolder) {
  Studio s;
  SongScripts scripts;
  scripts.fetcher(zo_workflows_test::answering("{ok: true}"));
  fs::path fifo = s.media / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  zo_test::write_text(s.media / "notes.mp3", "not audio");
  zo_workflows_test::make_song(s.media / "song.wav", 1.2);
  fs::create_symlink("/proc/self/environ", s.media / "environ.wav");
  struct Row {
    const char* name;
    std::optional<std::string> link, path;
    std::string want_code;
  };
  using namespace std::string_literals;
  const std::vector<Row> rows = {
      {"neither", std::nullopt, std::nullopt, "invalid_request"},
      {"blank link", "  ", std::nullopt, "invalid_request"},
      {"link and blank path", "https://v.douyin.com/x", " ", "invalid_request"},
      {"link like an option", " -o/etc/passwd", std::nullopt, "invalid_request"},
      {"link not http", "file:///etc/passwd", std::nullopt, "invalid_request"},
      {"missing file", std::nullopt, (s.media / "gone.mp3").string(), "source_missing"},
      {"folder", std::nullopt, s.media.string(), "source_missing"},
      {"fifo", std::nullopt, fifo.string(), "source_missing"},
      {"device", std::nullopt, "/dev/zero", "source_missing"},
      {"kernel state", std::nullopt, "/proc/self/environ", "source_missing"},
      {"link to kernel state", std::nullopt, (s.media / "environ.wav").string(), "source_missing"},
      {"NUL cuts the name", std::nullopt, (s.media / "song.wav").string() + "\0.mp3"s, "invalid_path"},
      {"not audio", std::nullopt, (s.media / "notes.mp3").string(), "audio_unreadable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ImportBgmRequest request;
    request.link = row.link;
    request.path = row.path;
    auto song = import_song(s.editor(), scripts.tools(), s.project_id, request, s.run(zo_basics::new_id()));
    EXPECT_FALSE(song.has_value());
    if (song.has_value()) continue;
    EXPECT_EQ(song.error().code, row.want_code);
    if (row.want_code == "invalid_path") {
      EXPECT_EQ(song.error().message, "路径无效");
      EXPECT_EQ(song.error().details, zo_contracts::json::debug_quote(*row.path));
    }
    EXPECT_EQ(song_folders(s), 0u);
  }
  Project p = s.project();
  EXPECT_FALSE(p.bgm.has_value());
  EXPECT_FALSE(p.staged_bgm.has_value());
}

// A playlist named as a song names a song outside: it is no song, and nothing it names is read.
TEST(BgmImport, APlaylistIsNoSong) {
  Studio s;
  SongScripts scripts;
  scripts.analyser(zo_workflows_test::writing_analysis(kAnalysis));
  const fs::path outside = s.base.path / "elsewhere";
  zo_workflows_test::make_song(outside / "song.wav", 1.0);
  zo_test::workflows::ffmpeg({"-i", (outside / "song.wav").string(), "-c:a", "mp2", "-f", "mpegts",
                              (outside / "song.ts").string()});
  const fs::path tune = s.media / "tune.mp3";
  zo_test::write_text(tune, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" +
                                (outside / "song.ts").string() + "\n#EXT-X-ENDLIST\n");
  ImportBgmRequest request;
  request.path = tune.string();
  auto song = import_song(s.editor(), scripts.tools(), s.project_id, request, s.run("r1"));
  ASSERT_FALSE(song.has_value());
  EXPECT_EQ(song.error().code, "audio_unreadable");
  ASSERT_TRUE(song.error().details.has_value());
  EXPECT_NE(song.error().details->find(tune.string()), std::string::npos) << *song.error().details;
  EXPECT_EQ(song_folders(s), 0u);
  Project p = s.project();
  EXPECT_FALSE(p.bgm.has_value());
  EXPECT_FALSE(p.staged_bgm.has_value());
}

// A stop while the analyser hangs ends the import as cancelled, not as a song without analysis.
TEST(BgmImport, StopWhileAnalysing) {
  Studio s;
  SongScripts scripts;
  zo_workflows_test::Fifo fifo(scripts.resources.path / "started");
  scripts.analyser(zo_workflows_test::holding(fifo.path, "", ""));
  fs::path source = s.media / "song.wav";
  zo_workflows_test::make_song(source, 1.2);
  ImportBgmRequest request;
  request.path = source.string();
  std::atomic<bool> stop{false};
  zo_contracts::Result<BgmAsset> song;
  auto log = s.run("r1");
  std::thread run([&] { song = import_song(s.editor(), scripts.tools(), s.project_id, request, log, &stop); });
  EXPECT_GT(fifo.read_pid(), 0);
  stop.store(true, std::memory_order_release);
  run.join();
  ASSERT_FALSE(song.has_value());
  EXPECT_EQ(song.error().code, "cancelled");
  EXPECT_EQ(song_folders(s), 0u);
  EXPECT_FALSE(s.project().bgm.has_value());
}

TEST(BgmLyrics, LoadLyricsSources) {
  zo_test::TempDir dir;
  fs::path file = dir.write("song.lrc", "[00:01.00]第一句\n");
  dir.write("big.txt", std::string((1 << 20) + 1, 'a'));
  dir.write("bad.txt", "\xFF\xFE");
  fs::path fifo = dir.path / "pipe.lrc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/proc/self/environ", dir.path / "environ.lrc");
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::optional<std::string> text, path;
    std::string want;  // "none", a format, or an error code
  };
  const std::vector<Row> rows = {
      {"text used", "line one\nline two", file.string(), "plain"},
      {"blank text reads the file", "  ", file.string(), "lrc"},
      {"neither", std::nullopt, std::nullopt, "none"},
      {"blank both", " ", "\t", "none"},
      {"missing file", std::nullopt, (dir.path / "nope.lrc").string(), "invalid_lyrics"},
      {"folder", std::nullopt, dir.path.string(), "invalid_lyrics"},
      {"fifo", std::nullopt, fifo.string(), "invalid_lyrics"},
      {"over 1 MiB", std::nullopt, (dir.path / "big.txt").string(), "invalid_lyrics"},
      {"not UTF-8", std::nullopt, (dir.path / "bad.txt").string(), "invalid_lyrics"},
      {"kernel state", std::nullopt, "/proc/self/environ", "invalid_lyrics"},
      {"link to kernel state", std::nullopt, (dir.path / "environ.lrc").string(), "invalid_lyrics"},
      {"NUL cuts the name", std::nullopt, file.string() + "\0.txt"s, "invalid_path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lyrics = zo_workflows::bgm::load_lyrics(row.text, row.path);
    if (row.want == "invalid_path") {
      EXPECT_FALSE(lyrics.has_value());
      if (lyrics.has_value()) continue;
      EXPECT_EQ(lyrics.error(), zo_contracts::ToolError("invalid_path", "路径无效")
                                    .with_details(zo_contracts::json::debug_quote(*row.path)));
      continue;
    }
    if (row.want == "invalid_lyrics") {
      EXPECT_FALSE(lyrics.has_value());
      if (lyrics.has_value()) continue;
      EXPECT_EQ(lyrics.error().code, "invalid_lyrics");
      EXPECT_EQ(lyrics.error().message, "无法读取歌词文件");
      EXPECT_TRUE(lyrics.error().details.has_value());
      continue;
    }
    ASSERT_TRUE(lyrics.has_value()) << lyrics.error().to_string();
    if (row.want == "none") {
      EXPECT_FALSE(lyrics->has_value());
    } else {
      ASSERT_TRUE(lyrics->has_value());
      EXPECT_EQ(zo_contracts::to_json((*lyrics)->format).value_or(""), "\"" + row.want + "\"");
    }
  }
}

// The lyrics file is judged by the descriptor it is read from: a link that another thread keeps
// swapping between a lyrics file and kernel state gives the lyrics or a refusal, never the kernel's
// text (judged by name and opened again, the swap got in between within a few reads).
TEST(BgmLyrics, ALinkSwappedToKernelStateIsNeverRead) {
  zo_test::TempDir dir;
  const fs::path file = dir.write("song.lrc", "[00:01.00]第一句\n");
  const fs::path link = dir.path / "swap.lrc";
  const fs::path spare = dir.path / "swap.next";
  fs::create_symlink(file, link);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (bool kernel = true; !done.load(); kernel = !kernel) {
      std::error_code ec;
      fs::remove(spare, ec);
      fs::create_symlink(kernel ? fs::path("/proc/self/status") : file, spare, ec);
      if (!ec) fs::rename(spare, link, ec);
    }
  });
  int read = 0, refused = 0, leaked = 0;
  for (int i = 0; i < 2000 && leaked == 0; ++i) {
    auto lyrics = zo_workflows::bgm::load_lyrics(std::nullopt, link.string());
    if (!lyrics) {
      ++refused;
      continue;
    }
    if (lyrics->has_value() && (*lyrics)->format == zo_contracts::bgm::LyricsFormat::lrc && (*lyrics)->lines.size() == 1)
      ++read;
    else
      ++leaked;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(leaked, 0) << read << " read, " << refused << " refused";
}

TEST(BgmSongs, LyricsAndAnalysisGoToTheStagedSong) {
  zo_workflows_test::TwoSongs s;
  SongScripts scripts;
  scripts.analyser(zo_workflows_test::writing_analysis(kAnalysis));
  auto analysis = zo_workflows::bgm::analyze_bgm(s.editor(), scripts.tools(), s.project_id, s.run("r1"));
  ASSERT_TRUE(analysis.has_value()) << analysis.error().to_string();
  EXPECT_EQ(analysis->beats.front().t_us, 400'000);
  EXPECT_EQ(s.event_lines("r1").at(0)["details"]["bgm"].as_string(), "staged");

  auto with_lyrics = zo_workflows::bgm::set_lyrics(s.editor(), s.project_id, {"晚风", std::nullopt});
  ASSERT_TRUE(with_lyrics.has_value()) << with_lyrics.error().to_string();
  Project p = s.project();
  EXPECT_EQ(p, *with_lyrics);
  EXPECT_EQ(p.staged_bgm->analysis, "data/artifacts/" + s.project_id + "/bgm/staged/beats.json");
  ASSERT_TRUE(p.staged_bgm->lyrics.has_value());
  EXPECT_EQ(p.staged_bgm->lyrics->lines.at(0).text, "晚风");
  EXPECT_FALSE(p.bgm->analysis.has_value());
  EXPECT_FALSE(p.bgm->lyrics.has_value());

  auto cleared = zo_workflows::bgm::set_lyrics(s.editor(), s.project_id, {});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->staged_bgm->lyrics.has_value());
}

TEST(BgmSongs, RemoveStagedThenCurrent) {
  zo_workflows_test::TwoSongs s;
  const std::uint32_t version = s.project().timeline.version;
  auto first = zo_workflows::bgm::remove_bgm(s.editor(), s.project_id);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_FALSE(first->staged_bgm.has_value());
  EXPECT_EQ(first->bgm, s.current);
  EXPECT_TRUE(first->timeline.bgm.has_value());
  EXPECT_EQ(first->timeline.version, version);

  auto second = zo_workflows::bgm::remove_bgm(s.editor(), s.project_id);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->bgm.has_value());
  EXPECT_FALSE(second->timeline.bgm.has_value());
  EXPECT_FALSE(second->timeline.original_audio_muted);
  EXPECT_EQ(second->timeline.version, version + 1);
  EXPECT_EQ(s.project(), *second);
  EXPECT_TRUE(fs::exists(s.root / s.current.file));

  auto third = zo_workflows::bgm::remove_bgm(s.editor(), s.project_id);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message, "工程里没有背景音乐");
  auto no_song = zo_workflows::bgm::set_lyrics(s.editor(), s.project_id, {"x", std::nullopt});
  ASSERT_FALSE(no_song.has_value());
  EXPECT_EQ(no_song.error().message, "工程里还没有背景音乐");
}

// The converted copy's own identity and change time: what a conversion made again moves.
std::string copy_key(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// A song's source that changed after its copy was made: the next use of the song (its analysis)
// makes the copy again from the source as it is now, unless the source is gone, the song recorded
// no source (stored before it kept one) or the source is what it was. A source changed into
// something that is no audio fails the use naming the song as changed, the kept copy as it was.
TEST(BgmSongs, ASourceChangedSinceTheImportIsConvertedAgainAtTheNextUse) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& source, const fs::path& spare, Studio& s)> change;
    bool remade;
    std::int64_t duration_us;  // the song's length after the use
    bool refused = false;      // the use fails naming the song as changed
  };
  const Row rows[] = {
      {"replaced by a longer one",
       [](const fs::path& source, const fs::path& spare, Studio&) {
         zo_workflows_test::make_song(spare, 3.0);
         fs::rename(spare, source);
       },
       true, 3'000'000},
      // Same size, same modification time, written into the same file: only its change time tells.
      {"copied over with cp -p",
       [](const fs::path& source, const fs::path& spare, Studio&) {
         zo_workflows_test::make_song(spare, 2.0, 880);
         ASSERT_EQ(fs::file_size(spare), fs::file_size(source));
         ASSERT_EQ(std::system(("touch -r '" + source.string() + "' '" + spare.string() + "' && cp -p '" +
                                spare.string() + "' '" + source.string() + "'")
                                   .c_str()),
                   0);
       },
       true, 2'000'000},
      {"unchanged", [](const fs::path&, const fs::path&, Studio&) {}, false, 2'000'000},
      {"removed", [](const fs::path& source, const fs::path&, Studio&) { fs::remove(source); }, false, 2'000'000},
      {"stored before the source was kept",
       [](const fs::path& source, const fs::path& spare, Studio& s) {
         auto done =
             zo_workflows::update_project(s.editor(), s.project_id, [](Project& p) -> zo_contracts::Result<void> {
               p.bgm->source_path.reset();
               p.bgm->source_key.reset();
               return {};
             });
         ASSERT_TRUE(done.has_value());
         zo_workflows_test::make_song(spare, 3.0);
         fs::rename(spare, source);
       },
       false, 2'000'000},
      {"changed into no audio",
       [](const fs::path& source, const fs::path& spare, Studio&) {
         zo_test::write_text(spare, "no sound in here");
         fs::rename(spare, source);
       },
       false, 2'000'000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Studio s;
    SongScripts scripts;
    scripts.analyser(zo_workflows_test::writing_analysis(kAnalysis));
    const fs::path source = s.media / "tune.wav";
    zo_workflows_test::make_song(source, 2.0);
    ImportBgmRequest request;
    request.path = source.string();
    auto song = import_song(s.editor(), scripts.tools(), s.project_id, request, s.run("r1"));
    ASSERT_TRUE(song.has_value()) << song.error().to_string();
    ASSERT_EQ(song->duration_us, 2'000'000);
    const fs::path audio = resolved(s, song->file);
    const std::string before = copy_key(audio);
    const std::string sound = zo_test::read_text(audio);

    row.change(source, s.base.path / "spare.wav", s);
    const auto stored = s.project().bgm->source_key;
    auto analysis = zo_workflows::bgm::analyze_bgm(s.editor(), scripts.tools(), s.project_id, s.run("r2"));
    if (row.refused) {
      ASSERT_FALSE(analysis.has_value());
      EXPECT_EQ(analysis.error().code, "media_error");
      EXPECT_NE(analysis.error().details.value_or("").find(source.string() + "): changed since it was imported"),
                std::string::npos)
          << analysis.error().to_string();
    } else {
      ASSERT_TRUE(analysis.has_value()) << analysis.error().to_string();
    }

    const Project p = s.project();
    ASSERT_TRUE(p.bgm.has_value());
    if (!row.remade) {
      EXPECT_EQ(p.bgm->source_key, stored);
    }
    EXPECT_EQ(p.bgm->duration_us, row.duration_us);
    // The copy as a player reads it: its samples after the plain header.
    EXPECT_EQ(fs::file_size(audio), 44u + static_cast<std::uintmax_t>(row.duration_us / 1000) * 192u);
    EXPECT_EQ(copy_key(audio) != before, row.remade);
    EXPECT_EQ(zo_test::read_text(audio) != sound, row.remade);
    if (row.remade) {
      // The key recorded now is the source's as it is: a second use makes nothing again.
      const std::string remade = copy_key(audio);
      ASSERT_TRUE(zo_workflows::bgm::analyze_bgm(s.editor(), scripts.tools(), s.project_id, s.run("r3")).has_value());
      EXPECT_EQ(copy_key(audio), remade);
      EXPECT_NE(p.bgm->source_key, song->source_key);
    }
  }
}

}  // namespace
