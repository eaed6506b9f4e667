// Every failed write names the file it failed on and why: the song's kept original, the hand-off's
// copy of the song, the folders the media writers make, and a child past a file size limit.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bgm_fakes.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_media/places.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/file_size_limit.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_understanding_agent/describe.hpp"
#include "zo_workflows/bgm/songs.hpp"
#include "zo_workflows/export.hpp"
#include "zo_workflows/review_model/sheet.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_test::workflows::Studio;

// A project of one 2 s clip and a 6 s song (1,152,044 bytes of WAV).
void clip_and_song(Studio& s) {
  const fs::path song = s.artifacts() / "bgm" / "song" / "audio.wav";
  fs::create_directories(song.parent_path());
  // Six seconds at 48,000 samples, two channels and two bytes each give 1,152,000 bytes of sound,
  // which the hand-off row's size limit relies on.
  zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=6", "-ac", "2",
                              "-c:a", "pcm_s16le", song.string()});
  auto stored = zo_editor::project::update_project(s.editor(), s.project_id, [&](Project& p) {
    zo_contracts::MediaAsset asset = zo_test::media::probed_asset(s.backend, zo_test::media::fx_six_seconds(), "a");
    asset.name = "six-seconds.mp4";
    p.assets.push_back(asset);
    p.timeline.output = {160, 90, {10, 1}};
    zo_contracts::Clip c;
    c.id = "c1";
    c.asset_id = "a";
    c.source_in_us = 0;
    c.source_out_us = 2'000'000;
    p.timeline.clips = {c};
    zo_contracts::bgm::BgmAsset music;
    music.id = "song";
    music.title = "song";
    music.duration_us = 6'000'000;
    music.file = *s.editor().relative(song);
    p.bgm = music;
    // The id has to match music.id above, as the clip's asset_id matches the asset; 2,000,000 is
    // the length of the picture clip, so only part of the 6 s song is used.
    p.timeline.bgm = zo_contracts::bgm::BgmClip{"song", 0, 2'000'000, 0.0, 0, 0};
    return Result<void>();
  });
  // A fatal assertion returns from this helper alone, so a row that calls it still goes on to its
  // write.
  ASSERT_TRUE(stored) << stored.error().to_string();
}

// A regular file where a writer's folder should go: making the folder fails with ENOTDIR.
fs::path blocked(const Studio& s) {
  const fs::path blocker = s.base.path / "blocker";
  zo_test::write_text(blocker, "");
  return blocker / "folder";
}

// Each row provokes one failure and lists the texts its details must hold. The code and message
// are the same for every row, so only the details tell the failures apart.
TEST(WriteErrors, EachFailedWriteNamesItsFileAndItsCause) {
  struct Row {
    std::string name;
    std::function<Result<void>(Studio&)> write;
    // Called after the write with the same Studio, since the expected paths contain its project id
    // or its temporary folder.
    std::function<std::vector<std::string>(const Studio&)> said;  // texts the details must hold
  };
  const Row rows[] = {
      {"the song import's copy of the original",
       [](Studio& s) -> Result<void> {
         zo_workflows_test::SongScripts scripts;
         const fs::path source = s.media / "tune.wav";
         zo_workflows_test::make_song(source, 1.5);
         zo_contracts::bgm::ImportBgmRequest request;
         request.path = source.string();
         // Set only after make_song, so that the source is written whole and the limit meets the
         // import's own writes.
         zo_test::FileSizeLimit limit(100'000);
         auto song = zo_workflows::bgm::import_bgm(s.editor(), scripts.tools(), s.project_id, request, s.run("r1"));
         if (!song) return std::unexpected(song.error());
         return {};
       },
       [](const Studio& s) {
         // The path is given in two pieces because the folder between them is not known to the
         // test; each piece is looked for separately.
         return std::vector<std::string>{"data/artifacts/" + s.project_id + "/bgm/",
                                         "/original.wav: ", "File too large"};
       }},
      {"the hand-off's copy of the song",
       [](Studio& s) -> Result<void> {
         clip_and_song(s);
         auto backend = std::make_shared<zo_media::FfmpegBackend>();
         // Set after clip_and_song, whose song would not fit under it. At 600,000 bytes it stops
         // the copy of the song about halfway, while anything written before that copy must stay
         // smaller, or the details would name another file.
         zo_test::FileSizeLimit limit(600'000);
         auto record = zo_workflows::export_handoff(s.editor(), backend, s.project(), s.run("r1"));
         if (!record) return std::unexpected(record.error());
         return {};
       },
       [](const Studio& s) {
         return std::vector<std::string>{"data/artifacts/" + s.project_id + "/handoff/r1/trip_Premiere/song.wav: ",
                                         "File too large"};
       }},
      {"a media writer's folder (the hand-off's)",
       [](Studio& s) -> Result<void> {
         clip_and_song(s);
         // An empty regular file takes the name of the folder that holds the runs, so making
         // "handoff/r1" below it fails with ENOTDIR, and the details name the run's folder, not
         // the blocker.
         zo_test::write_text(s.artifacts() / "handoff", "");
         auto backend = std::make_shared<zo_media::FfmpegBackend>();
         auto record = zo_workflows::export_handoff(s.editor(), backend, s.project(), s.run("r1"));
         if (!record) return std::unexpected(record.error());
         return {};
       },
       [](const Studio& s) {
         return std::vector<std::string>{"data/artifacts/" + s.project_id + "/handoff/r1: ", "Not a directory"};
       }},
      {"the places' folder", [](Studio& s) { return zo_media::places::PlaceNames{}.save(blocked(s) / "places.json"); },
       [](const Studio& s) {
         // The colon right after "folder" pins the failure to making the folder, not to opening
         // places.json in it.
         return std::vector<std::string>{(s.base.path / "blocker/folder: ").string(), "Not a directory"};
       }},
      {"an analysis document's folder",
       [](Studio& s) {
         auto doc = zo_basics::make_analysis_document(zo_contracts::analysis::AnalysisTool::quality, nullptr, "r1",
                                                      zo_contracts::json::Value::object(), {});
         return zo_basics::write_analysis_document(blocked(s), doc);
       },
       [](const Studio& s) {
         return std::vector<std::string>{(s.base.path / "blocker/folder: ").string(), "Not a directory"};
       }},
      {"a description's folder",
       [](Studio& s) { return zo_understanding_agent::describe::write_text_file(blocked(s) / "visual.json", "{}"); },
       [](const Studio& s) {
         return std::vector<std::string>{(s.base.path / "blocker/folder: ").string(), "Not a directory"};
       }},
      {"a contact sheet",
       [](Studio& s) { return zo_workflows::review_model::make_sheet({}, {}, s.base.path / "gone" / "sheet-001.jpg"); },
       [](const Studio& s) {
         // Unlike the rows with a blocker, the parent "gone" simply does not exist, so the cause
         // is ENOENT and the sheet itself is the file named.
         return std::vector<std::string>{(s.base.path / "gone/sheet-001.jpg: ").string(), "No such file or directory"};
       }},
      {"a child past a file size limit (SIGXFSZ at its default)",
       [](Studio& s) -> Result<void> {
         const fs::path out = s.base.path / "out.wav";
         // The "sh" after the script becomes $0 and the "file:" argument $1, whose prefix the
         // script strips for dd. The limit of one block is far below the 16 × 4,096 = 65,536 bytes
         // dd tries to write. With exec, dd replaces the shell, so the signal ends the very
         // process run_tool started instead of turning into a shell's exit status.
         const zo_basics::Command cmd(
             "sh",
             {"-c", "echo writing the song >&2; ulimit -f 1; exec dd if=/dev/zero of=\"${1#file:}\" bs=4096 count=16",
              "sh", "file:" + out.string()});
         auto run = zo_media::run_tool(cmd, "ffmpeg render bgm");
         if (!run) return std::unexpected(run.error());
         return {};
       },
       [](const Studio& s) {
         // The path is expected without its "file:" prefix, and the line echoed to stderr before
         // the failure must survive in the details.
         return std::vector<std::string>{"File too large: " + (s.base.path / "out.wav").string(), "SIGXFSZ",
                                         "writing the song"};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new Studio for each row, because several reuse the run id "r1" and one leaves a file
    // blocking the hand-off folder.
    Studio s;
    Result<void> done = row.write(s);
    // Fatal, since the checks below read error(), which a successful result does not have; it also
    // ends the loop, leaving later rows unrun.
    ASSERT_FALSE(done) << "the write was taken as done";
    EXPECT_EQ(done.error().code, "io_error") << done.error().to_string();
    EXPECT_EQ(done.error().message, "文件读取或写入失败");
    const std::string details = done.error().details.value_or("");
    for (const std::string& text : row.said(s)) EXPECT_NE(details.find(text), std::string::npos) << details;
  }
}

}  // namespace
