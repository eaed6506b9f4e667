// Assets whose media information an earlier probe rule stored: probed again once on real ffmpeg,
// keeping the asset and what names it; a source that is missing, changed or unreadable keeps the
// record as it is.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../tools/media/src/test_seams.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/probe.hpp"
#include "zo_test/held_call.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/import.hpp"
#include "zo_workflows/media_refresh.hpp"
#include "zo_workflows/project_update.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::MediaAsset;
using zo_contracts::Project;
using zo_test::workflows::read_text;
using zo_test::workflows::Studio;

// A project of a 16:9 PAL DVD-shaped clip (720x576 stored, pixels 64:45), a two-second MPEG-TS and
// a photo, in this order, with a clip of the TS on its timeline.
struct Imported : Studio {
  std::vector<std::string> ids;
  std::vector<fs::path> files{media / "a-dvd.mp4", media / "b-clip.ts", media / "c-photo.png"};

  Imported() {
    zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:duration=0.4", "-vf",
                                "setsar=64/45", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                                files[0].string()});
    zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-pix_fmt",
                                "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts",
                                files[1].string()});
    zo_test::workflows::make_still(files[2]);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.string());
    auto result = zo_workflows::import_media(editor(), backend, project_id, {paths}, run("import"));
    EXPECT_TRUE(result && result->imported.size() == 3);
    if (result) ids = result->imported;
  }

  // Stores the assets as an earlier build did: without the probe's mark, the DVD clip without its
  // pixel shape and the TS with a length that falls short of its pictures.
  void as_earlier_build() {
    auto changed = zo_workflows::update_project(editor(), project_id, [&](Project& p) -> zo_contracts::Result<void> {
      for (auto& a : p.assets) {
        a.info.probe_rule = 0;
        a.info.sample_aspect_ratio.reset();
      }
      p.assets[1].info.duration_us = 1'200'000;
      zo_contracts::Clip clip;
      clip.id = "c1";
      clip.asset_id = ids[1];
      clip.source_out_us = 1'000'000;
      p.timeline.clips = {clip};
      return {};
    });
    ASSERT_TRUE(changed) << changed.error().to_string();
  }
};

TEST(MediaRefresh, EarlierRecordsAreProbedAgainOnceKeepingTheAssetAndWhatNamesIt) {
  Imported s;
  ASSERT_EQ(s.ids.size(), 3u);
  s.as_earlier_build();
  // The earlier form: no mark in the record at all.
  EXPECT_EQ(read_text(s.root / "data" / "tasks" / s.project_id / "project.json").find("probe_rule"), std::string::npos);
  const Project before = s.project();

  zo_workflows::MediaRefresh refresh;
  auto outcome = refresh.refresh(s.editor(), s.backend, s.project_id);
  EXPECT_EQ(outcome.refreshed, s.ids);
  EXPECT_TRUE(outcome.kept.empty());

  const Project after = s.project();
  ASSERT_EQ(after.assets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(s.files[i].filename().string());
    auto probed = s.backend.probe(s.files[i]);
    ASSERT_TRUE(probed) << probed.error().to_string();
    EXPECT_EQ(probed->probe_rule, zo_media::kProbeRule);
    // Only the information changes: what the probe measures now.
    MediaAsset expected = before.assets[i];
    expected.info = *probed;
    EXPECT_EQ(after.assets[i], expected);
  }
  EXPECT_EQ(after.timeline, before.timeline);
  const auto& dvd = after.assets[0].info;
  ASSERT_TRUE(dvd.sample_aspect_ratio);
  EXPECT_EQ(zo_contracts::display_size(dvd), (zo_contracts::DisplaySize{1024, 576}));
  EXPECT_GE(after.assets[1].info.duration_us, 1'960'000);
  EXPECT_NE(read_text(s.root / "data" / "tasks" / s.project_id / "project.json").find("\"probe_rule\""),
            std::string::npos);

  // Stored by the current rule: not probed again, whatever it holds, also by another process.
  auto marked = zo_workflows::update_project(s.editor(), s.project_id, [](Project& p) -> zo_contracts::Result<void> {
    p.assets[1].info.duration_us = 1'950'000;
    return {};
  });
  ASSERT_TRUE(marked) << marked.error().to_string();
  zo_workflows::MediaRefresh other;
  for (zo_workflows::MediaRefresh* r : {&refresh, &other}) {
    auto again = r->refresh(s.editor(), s.backend, s.project_id);
    EXPECT_TRUE(again.refreshed.empty());
    EXPECT_TRUE(again.kept.empty());
  }
  EXPECT_EQ(s.project().assets[1].info.duration_us, 1'950'000);
}

// How the TS source is spoilt, or how its probe fails while the file stays as imported, and the
// error it is kept with.
struct KeptRow {
  const char* name;
  void (*spoil)(const fs::path& file);
  const char* code;  // nullptr: the probe's own error, whatever it is
  // Whether the same refresher tries the file again once it is back, or only a new process does.
  bool same_refresher_retries;
  // A shell line the probe of the TS runs instead of ffprobe (none: the real one).
  const char* failing_probe = nullptr;
};

const KeptRow kKeptRows[] = {
    {"missing", [](const fs::path& f) { fs::rename(f, f.string() + ".away"); }, "source_missing", true},
    {"changed", [](const fs::path& f) { zo_test::workflows::write_text(f, read_text(f) + "x"); }, "source_changed", true},
    // The same size and time as imported, but bytes no probe reads.
    {"unreadable",
     [](const fs::path& f) {
       const auto size = fs::file_size(f);
       const auto time = fs::last_write_time(f);
       fs::rename(f, f.string() + ".away");
       zo_test::workflows::write_text(f, std::string(size, 'x'));
       fs::last_write_time(f, time);
     },
     nullptr, false},
    // Failures of the attempt, not of the file: the next refresh reads it again.
    {"its probe killed", nullptr, "resource_exhausted", true, "kill -KILL $$"},
    {"its probe not run by its loader", nullptr, "media_error", true, "exit 127"},
    {"its probe past its time limit", nullptr, "media_error", true, "exec sleep 1000"},
};

TEST(MediaRefresh, ASourceThatCannotBeProbedKeepsTheRecordAsItIs) {
  for (const auto& row : kKeptRows) {
    SCOPED_TRACE(row.name);
    Imported s;
    ASSERT_EQ(s.ids.size(), 3u);
    s.as_earlier_build();
    const fs::path ts = s.files[1];
    const std::string bytes = read_text(ts);
    const auto time = fs::last_write_time(ts);
    zo_test::TempDir tools;
    std::optional<zo_media::FfmpegBackend> failing;
    if (row.failing_probe) {
      const fs::path ffprobe = zo_test::media::fake_tool(
          tools.path, "ffprobe",
          fmt::format("case \"$*\" in *{}*) {};; esac\nexec ffprobe \"$@\"", ts.filename().string(), row.failing_probe));
      zo_media::ToolLimits limits;
      limits.read = std::chrono::seconds(2);
      failing.emplace("ffmpeg", ffprobe, limits);
    } else {
      row.spoil(ts);
    }
    const zo_media::FfmpegBackend& probing = failing ? *failing : s.backend;
    const Project before = s.project();

    zo_workflows::MediaRefresh refresh;
    for (int round = 0; round < 2; ++round) {
      auto outcome = refresh.refresh(s.editor(), probing, s.project_id);
      // The other two are done in the first round.
      const std::vector<std::string> others =
          round == 0 ? std::vector<std::string>{s.ids[0], s.ids[2]} : std::vector<std::string>{};
      EXPECT_EQ(outcome.refreshed, others);
      ASSERT_EQ(outcome.kept.size(), 1u);
      EXPECT_EQ(outcome.kept[0].first, s.ids[1]);
      if (row.code) EXPECT_EQ(outcome.kept[0].second.code, row.code);
      else
        EXPECT_NE(outcome.kept[0].second.code.rfind("source_", 0), 0u) << outcome.kept[0].second.to_string();
      const Project now = s.project();
      EXPECT_EQ(now.assets[1], before.assets[1]);
      EXPECT_EQ(now.timeline, before.timeline);
    }

    // The file as it was imported, back in place, and its probe well.
    if (!row.failing_probe) {
      fs::remove(ts);
      if (fs::exists(ts.string() + ".away")) fs::remove(ts.string() + ".away");
      zo_test::workflows::write_text(ts, bytes);
      fs::last_write_time(ts, time);
    }
    zo_workflows::MediaRefresh fresh;
    auto retried = (row.same_refresher_retries ? refresh : fresh).refresh(s.editor(), s.backend, s.project_id);
    EXPECT_EQ(retried.refreshed, (std::vector<std::string>{s.ids[1]}));
    EXPECT_GE(s.project().assets[1].info.duration_us, 1'960'000);
  }
}

bool marked(const MediaAsset& a) { return a.info.probe_rule == zo_media::kProbeRule; }

TEST(MediaRefresh, AWaitProbesOnlyTheAssetsItNamesAndAStoppedPassKeepsWhatWasStored) {
  Imported s;
  ASSERT_EQ(s.ids.size(), 3u);
  s.as_earlier_build();
  zo_workflows::MediaRefresh refresh;
  EXPECT_TRUE(refresh.pending(s.editor(), s.project_id));
  const auto now = std::chrono::steady_clock::now;
  const std::optional<std::vector<std::string>> ts{{s.ids[1]}};

  // Past its bound or stopped, a wait probes nothing.
  std::atomic<bool> stop{true};
  auto late = refresh.await(s.editor(), s.backend, s.project_id, ts, now() - std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "media_refreshing");
  auto stopped = refresh.await(s.editor(), s.backend, s.project_id, ts, now() + std::chrono::minutes(5), &stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "cancelled");
  EXPECT_TRUE(refresh.refresh(s.editor(), s.backend, s.project_id, &stop).refreshed.empty());
  for (const auto& a : s.project().assets) EXPECT_FALSE(marked(a));

  // The TS alone, then a pass does the rest.
  auto waited = refresh.await(s.editor(), s.backend, s.project_id, ts, now() + std::chrono::minutes(5));
  ASSERT_TRUE(waited) << waited.error().to_string();
  Project p = s.project();
  EXPECT_FALSE(marked(p.assets[0]));
  EXPECT_TRUE(marked(p.assets[1]));
  EXPECT_FALSE(marked(p.assets[2]));
  EXPECT_GE(p.assets[1].info.duration_us, 1'960'000);
  auto rest = refresh.refresh(s.editor(), s.backend, s.project_id);
  EXPECT_EQ(rest.refreshed, (std::vector<std::string>{s.ids[0], s.ids[2]}));
  for (const auto& a : s.project().assets) EXPECT_TRUE(marked(a));
  EXPECT_FALSE(refresh.pending(s.editor(), s.project_id));
  // Nothing left: a wait of every asset answers at once, even past its bound.
  EXPECT_TRUE(refresh.await(s.editor(), s.backend, s.project_id, std::nullopt, now() - std::chrono::seconds(1)));
}

// A pass whose look at a source is held in the kernel (a mount gone silent) ends with its stop (a
// drain's) while the look is still held, keeping what was stored; the look left behind ends once
// it is let go.
TEST(MediaRefresh, AStoppedPassEndsWhileASourcesLookIsHeld) {
  Imported s;
  ASSERT_EQ(s.ids.size(), 3u);
  s.as_earlier_build();
  zo_workflows::MediaRefresh refresh;
  auto hold = std::make_shared<zo_test::HeldCall>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  zo_media::ScopedSourceLook seam([hold, stop, file = s.files[0]](const fs::path& path) {
    if (path != file) return;
    stop->store(true, std::memory_order_release);
    hold->hold();
  });
  const auto outcome = refresh.refresh(s.editor(), s.backend, s.project_id, stop.get());
  EXPECT_TRUE(hold->release()) << "the pass waited for the held look";
  EXPECT_TRUE(outcome.refreshed.empty());
  for (const auto& a : s.project().assets) EXPECT_FALSE(marked(a));
}

}  // namespace
