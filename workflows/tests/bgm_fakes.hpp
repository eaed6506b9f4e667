#pragma once
// Stand-ins for the two music tool scripts, written by a test into a temporary resources folder
// and run by the real node, and a small song made with ffmpeg.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zo_test/temp_dir.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/bgm/song_tools.hpp"
#include "zo_workflows/bgm/songs.hpp"
#include "zo_workflows/project_update.hpp"

namespace zo_workflows_test {

// The song of an import's answer, for the cases that look only at the record.
inline zo_contracts::Result<zo_contracts::bgm::BgmAsset> song_only(
    zo_contracts::Result<zo_workflows::bgm::ImportedSong> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(r->song);
}

// JavaScript that prints one answer line (`answer`, a JSON text) after a progress line.
inline std::string answering(const std::string& answer) {
  return "process.stdout.write('working...\\n');\nprocess.stdout.write(JSON.stringify(" + answer + ") + '\\n');\n";
}

// An analyser that writes `analysis` (a JSON text) to its --out file and answers ok.
inline std::string writing_analysis(const std::string& analysis) {
  return "import fs from 'node:fs';\nconst out = process.argv[process.argv.indexOf('--out') + 1];\n"
         "fs.writeFileSync(out, JSON.stringify(" + analysis + "));\n" + answering("{ok: true}");
}

// A script that writes its pid into `marker` (a FIFO lets the test wait for it), then waits for
// the file `go` (never, when empty) before it runs `then`.
inline std::string holding(const std::filesystem::path& marker, const std::string& go, const std::string& then) {
  std::string s = "import fs from 'node:fs';\nfs.writeFileSync('" + marker.string() + "', process.pid + '\\n');\n";
  if (go.empty()) return s + "setInterval(() => {}, 1000);\n";
  return s + "const timer = setInterval(async () => {\n  if (!fs.existsSync('" + go +
         "')) return;\n  clearInterval(timer);\n" + then + "}, 20);\n";
}

// A FIFO to learn from when a held script runs; reading blocks until the script has written.
struct Fifo {
  std::filesystem::path path;
  explicit Fifo(std::filesystem::path p) : path(std::move(p)) { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
  // The pid the script wrote.
  int read_pid() const {
    std::ifstream in(path);
    int pid = -1;
    in >> pid;
    return pid;
  }
};

struct SongScripts {
  zo_test::TempDir resources;

  std::filesystem::path fetcher(const std::string& js) const {
    return resources.write("tools/douyin-audio/src/cli.mjs", js);
  }
  std::filesystem::path analyser(const std::string& js) const {
    return resources.write("tools/audio-cues/src/cli.mjs", js);
  }
  zo_workflows::bgm::SongTools tools(std::chrono::milliseconds limit = zo_workflows::bgm::kSongToolTimeLimit) const {
    return zo_workflows::bgm::SongTools(resources.path, limit);
  }
};

// `seconds` of a tone (440 Hz unless told) as a WAV file with a title tag, made with ffmpeg.
inline void make_song(const std::filesystem::path& target, double seconds, int hertz = 440) {
  std::filesystem::create_directories(target.parent_path());
  zo_test::workflows::ffmpeg(
      {"-f", "lavfi", "-i",
       "sine=frequency=" + std::to_string(hertz) + ":sample_rate=44100:duration=" + std::to_string(seconds),
       "-metadata", "title=tagged", "-c:a", "pcm_s16le", "-f", "wav", target.string()});
}

// Two songs by hand: a current one on the timeline and a staged one, each with an audio file of
// two seconds.
struct TwoSongs : zo_test::workflows::Studio {
  zo_contracts::bgm::BgmAsset current, staged;
  TwoSongs() {
    current = song("current");
    staged = song("staged");
    auto done = zo_workflows::update_project(editor(), project_id, [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
      p.bgm = current;
      p.staged_bgm = staged;
      p.timeline.bgm = zo_contracts::bgm::BgmClip{current.id, 0, 2'000'000, 0.0, 500'000, 500'000};
      p.timeline.original_audio_muted = true;
      return {};
    });
    EXPECT_TRUE(done.has_value());
  }
  // One locked change of the stored project.
  void change(const std::function<void(zo_contracts::Project&)>& f) const {
    auto done = zo_workflows::update_project(editor(), project_id, [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
      f(p);
      return {};
    });
    EXPECT_TRUE(done.has_value()) << done.error().to_string();
  }
  zo_contracts::bgm::BgmAsset song(const std::string& id) const {
    zo_contracts::bgm::BgmAsset a;
    a.id = id;
    a.title = id;
    a.duration_us = 2'000'000;
    a.file = "data/artifacts/" + project_id + "/bgm/" + id + "/audio.wav";
    zo_test::write_text(root / a.file, std::string(44 + 2 * 192'000, '\0'));
    return a;
  }
};

}  // namespace zo_workflows_test
