// Frame sampling and proxies of imported assets on real ffmpeg: folders by asset and run, the
// record keeping only the latest, an asset removed while the backend works, and the run's progress
// moving during the pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/import.hpp"
#include "zo_workflows/sampling.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::FrameSample;
using zo_test::workflows::read_text;
using zo_test::workflows::HookedBackend;
using zo_test::workflows::ProgressWatch;
using zo_test::workflows::Studio;

// A project holding the clip and the still, in this order.
struct Imported : Studio {
  // Ids given by the import, matched to the files by the order in which the paths were passed.
  // They stay empty when the import fails.
  std::string video;
  std::string image;
  Imported() {
    zo_test::workflows::make_video(media / "clip.mp4");
    zo_test::workflows::make_still(media / "still.png");
    auto result = zo_workflows::import_media(editor(), backend, project_id,
                                             {{(media / "clip.mp4").string(), (media / "still.png").string()}}, run("import"));
    EXPECT_TRUE(result.has_value() && result->imported.size() == 2);
    // EXPECT_TRUE does not stop the constructor, and the fatal ASSERT forms cannot be used in one,
    // so the condition is tested again before the list is indexed.
    if (result && result->imported.size() == 2) {
      video = result->imported[0];
      image = result->imported[1];
    }
  }
};

TEST(SampleAsset, TwoRunsLeaveTwoFoldersAndTheAssetKeepsTheSecond) {
  Imported s;
  zo_contracts::SampleRequest request;
  request.interval_us = 500000;
  request.max_width = 80;

  auto first = zo_workflows::sample_asset(s.editor(), s.backend, s.project_id, s.video, request, s.run("run-a"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // Halving the interval gives the second run more frames, so the size comparison below shows that
  // it did not simply return the first run's result.
  request.interval_us = 250000;
  auto second = zo_workflows::sample_asset(s.editor(), s.backend, s.project_id, s.video, request, s.run("run-b"));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  ASSERT_FALSE(second->empty());
  EXPECT_GT(second->size(), first->size());

  // Checked after both runs have finished, so the first folder must have survived the second run
  // with its own files and list.
  for (const auto& [run, samples] : {std::pair{"run-a", *first}, std::pair{"run-b", *second}}) {
    SCOPED_TRACE(run);
    const fs::path folder = s.artifacts() / "frames" / s.video / run;
    // Paths in the record are relative to the studio root, which is why the file check below joins
    // them to s.root.
    const std::string prefix = "data/artifacts/" + s.project_id + "/frames/" + s.video + "/" + run + "/";
    for (const FrameSample& f : samples) {
      EXPECT_EQ(f.asset_id, s.video);
      EXPECT_EQ(f.image_path.substr(0, prefix.size()), prefix);
      EXPECT_TRUE(fs::is_regular_file(s.root / f.image_path)) << f.image_path;
    }
    auto stored = zo_contracts::from_json<std::vector<FrameSample>>(read_text(folder / "samples.json"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, samples);
  }
  // The files of both runs remain on disk, but the asset's record is replaced, not extended, and
  // the still next to it is left alone.
  EXPECT_EQ(s.project().find_asset(s.video)->samples, *second);
  EXPECT_TRUE(s.project().find_asset(s.image)->samples.empty());

  auto events = s.event_lines("run-b");
  // One event per run, holding the progress at the start of the work and the request as it was
  // sent, here with the interval of 250000.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["stage"].as_string(), "sample_frames");
  EXPECT_DOUBLE_EQ(events[0]["progress"].number(), 0.1);
  EXPECT_EQ(events[0]["details"]["asset_id"].as_string(), s.video);
  EXPECT_EQ(events[0]["details"]["request"], *zo_contracts::to_json_value(request));
}

TEST(SampleAsset, AssetRemovedWhileSamplingKeepsTheFrames) {
  Imported s;
  auto store = s.editor();
  // The removal happens inside the backend's work, after the asset was found and before its
  // samples are stored. The version is loaded in the hook itself, so that the removal is made
  // against the current timeline. A failing ASSERT in here leaves only the lambda.
  HookedBackend backend(s.backend, [&] {
    auto project = store.load(s.project_id);
    ASSERT_TRUE(project.has_value());
    auto removed = store.remove_asset(s.project_id, s.video, project->timeline.version);
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  });
  auto result = zo_workflows::sample_asset(store, backend, s.project_id, s.video, {}, s.run("r1"));
  ASSERT_FALSE(result.has_value());
  // Sampling itself succeeded, but there is no asset left to hold the result, so the caller gets
  // the same error as for an unknown id.
  EXPECT_EQ(result.error(), zo_contracts::ToolError("asset_not_found", "素材不存在"));

  const fs::path folder = s.artifacts() / "frames" / s.video / "r1";
  // The error does not undo the run: its list and images stay in the folder.
  EXPECT_TRUE(fs::is_regular_file(folder / "samples.json"));
  std::size_t images = 0;
  for (const auto& e : fs::directory_iterator(folder)) images += e.path().extension() == ".jpg";
  EXPECT_GT(images, 0u);
  // Only the still is left, so the late update did not bring the removed clip back.
  EXPECT_EQ(s.project().assets.size(), 1u);
}

TEST(SampleAsset, UnknownAssetWritesNothing) {
  Imported s;
  auto sampled = zo_workflows::sample_asset(s.editor(), s.backend, s.project_id, "nope", {}, s.run("r1"));
  ASSERT_FALSE(sampled.has_value());
  EXPECT_EQ(sampled.error(), zo_contracts::ToolError("asset_not_found", "素材不存在"));
  auto proxied = zo_workflows::proxy_asset(s.editor(), s.backend, s.project_id, "nope", s.run("r2"));
  ASSERT_FALSE(proxied.has_value());
  EXPECT_EQ(proxied.error().code, "asset_not_found");
  // Both calls look the asset up before they create a folder or write an event, so a wrong id
  // leaves no trace of either run.
  EXPECT_FALSE(fs::exists(s.artifacts() / "frames"));
  EXPECT_FALSE(fs::exists(s.artifacts() / "proxies"));
  EXPECT_TRUE(s.event_lines("r1").empty());
  EXPECT_TRUE(s.event_lines("r2").empty());
}

// The clip has 10 frames in its one second, so 11 times is the most a request may ask for.
TEST(SampleAsset, TooManyTimesAreRefusedBeforeAnythingIsWritten) {
  Imported s;
  const fs::path record = s.root / "data" / "tasks" / s.project_id / "project.json";
  // The whole text of the record is kept, so any rewrite that changes it shows, not just a change
  // to the samples.
  const std::string before = read_text(record);
  zo_contracts::SampleRequest tiny;
  tiny.interval_us = 1;
  auto refused = zo_workflows::sample_asset(s.editor(), s.backend, s.project_id, s.video, tiny, s.run("r1"));
  ASSERT_FALSE(refused.has_value());
  // A step of 1 microsecond over a one-second clip asks for 1000000 times, against the bound of
  // 11.
  EXPECT_EQ(refused.error(), zo_contracts::ToolError("invalid_sampling", "抽帧数量超出上限：请求 1000000 帧，最多 11 帧"));
  EXPECT_EQ(read_text(record), before);
  EXPECT_FALSE(fs::exists(s.artifacts() / "frames"));
  EXPECT_TRUE(s.event_lines("r1").empty());

  zo_contracts::SampleRequest at_bound;
  // This is the smallest interval that passes: an eleventh step would land at 1000010, past the
  // end, while with 90909 it would land at 999999, still inside the clip, and make twelve times.
  at_bound.interval_us = 90910;  // 0, 90910, … 909100: eleven times
  at_bound.max_width = 80;
  auto sampled = zo_workflows::sample_asset(s.editor(), s.backend, s.project_id, s.video, at_bound, s.run("r2"));
  ASSERT_TRUE(sampled.has_value()) << sampled.error().to_string();
  // The request is accepted at the bound; how many frames come back is left open.
  EXPECT_FALSE(sampled->empty());
  EXPECT_EQ(s.project().find_asset(s.video)->samples, *sampled);
}

TEST(ProxyAsset, NamedByAssetAndRunWithTheKindsExtension) {
  Imported s;
  struct Row {
    std::string asset;
    std::string extension;
  };
  // The extension follows the kind of the asset: a video gets an mp4 proxy and a still a png.
  for (const Row& row : {Row{s.video, "mp4"}, Row{s.image, "png"}}) {
    SCOPED_TRACE(row.extension);
    std::vector<zo_contracts::ProxyReference> made;
    // The extension is part of the run id because both rows share one studio. With plain p1 and p2
    // the second row would reuse the first row's runs, and the check for a single event could no
    // longer hold.
    for (const std::string& run : {"p1-" + row.extension, "p2-" + row.extension}) {
      auto proxy = zo_workflows::proxy_asset(s.editor(), s.backend, s.project_id, row.asset, s.run(run));
      ASSERT_TRUE(proxy.has_value()) << proxy.error().to_string();
      const std::string name = row.asset + "-" + run + "." + row.extension;
      EXPECT_EQ(proxy->path, "data/artifacts/" + s.project_id + "/proxies/" + name);
      EXPECT_GT(fs::file_size(s.artifacts() / "proxies" / name), 0u);
      auto events = s.event_lines(run);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["stage"].as_string(), "create_proxy");
      EXPECT_DOUBLE_EQ(events[0]["progress"].number(), 0.1);
      zo_contracts::json::Value details = zo_contracts::json::Value::object();
      details.set("asset_id", zo_contracts::json::Value(row.asset));
      // The whole object is compared, so an additional field in the event's details would fail the
      // test too.
      EXPECT_EQ(events[0]["details"], details);
      made.push_back(*proxy);
    }
    // Both files stay; the record names the second.
    EXPECT_TRUE(fs::exists(s.root / made[0].path));
    EXPECT_EQ(s.project().find_asset(row.asset)->proxy, made[1]);
  }
}

// Between its event at 0.1 and the project's update, the ffmpeg pass moves the run's progress on:
// the values a client sees only rise, stay within the pass's share (0.1 to 0.95), and at least
// one lies strictly inside it. The event keeps its stage and its 0.1. Each pass reads its six
// seconds at three times their rate, so that it reports before its end on any machine.
TEST(PassProgress, SamplingAndProxyMoveTheRunDuringTheirPass) {
  Studio s;
  zo_test::media::PacedBackend paced(3);
  // The import uses the studio's normal backend; only the two passes under test are slowed down.
  auto imported = zo_workflows::import_media(s.editor(), s.backend, s.project_id,
                                             {{zo_test::media::fx_six_seconds().string()}}, s.run("import"));
  ASSERT_TRUE(imported.has_value() && imported->imported.size() == 1u);
  const std::string video = imported->imported[0];
  zo_contracts::SampleRequest request;
  request.interval_us = 1'000'000;
  request.max_width = 80;
  // The name serves both as the choice of call and as the stage expected in the event.
  for (const std::string stage : {"sample_frames", "create_proxy"}) {
    SCOPED_TRACE(stage);
    const std::string run_id = "run-" + stage;
    auto log = s.run(run_id);
    // Starts before the pass, so it can also see the run's progress before the first event.
    ProgressWatch watch(s, run_id);
    const bool made = stage == "create_proxy"
                          ? zo_workflows::proxy_asset(s.editor(), paced.backend, s.project_id, video, log).has_value()
                          : zo_workflows::sample_asset(s.editor(), paced.backend, s.project_id, video, request, log)
                                .has_value();
    // The watch is stopped before the result is asserted, so a failed pass does not leave the test
    // with the watch still running.
    const std::vector<double> seen = watch.stop();
    ASSERT_TRUE(made);
    // Equal neighbours are allowed, since the same value can be read several times between two
    // updates.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    // 0.0 stands for a reading taken before the event at 0.1; every other value must lie within
    // the pass's share.
    for (double v : seen) EXPECT_TRUE(v == 0.0 || (v >= 0.1 && v <= 0.95)) << v;
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double v) { return v > 0.1 && v < 0.95; }))
        << ::testing::PrintToString(seen);
    auto events = s.event_lines(run_id);
    // Progress made during the pass updates the run without adding event lines, so there is still
    // just the one from the start.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["stage"].as_string(), stage);
    EXPECT_DOUBLE_EQ(events[0]["progress"].number(), 0.1);
  }
}

}  // namespace
