#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "../../../tools/media/src/test_seams.hpp"
#include "analysis_fixture.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_contracts/analysis/person.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_person/person.hpp"
#include "zo_test/env.hpp"
#include "zo_test/held_call.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/tiny_face_models.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_understanding_agent/entry.hpp"

namespace {

using namespace zo_understanding_agent_test;
using namespace zo_understanding_agent::analysis;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::AnalysisSummary;
using zo_contracts::analysis::PersonGroupsResult;
using zo_contracts::analysis::ShakeResult;

// Two seconds of black with a blue square (the tiny face detector's "face"), 160 × 120, 10 fps.
void make_clip(const fs::path& out) {
  fs::create_directories(out.parent_path());
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i color=c=black:s=160x120:r=10:d=2,drawbox=x=64:y=32:w=32:h=32:color=blue:t=fill "
      "-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p '" +
      out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A project of two clips, with the tiny face models and a model manifest that matches them.
struct Footage : DataRoot {
  MediaAsset first, second;
  zo_media::FfmpegBackend backend;
  Footage() {
    const fs::path models = zo_person::model_directory(root);
    zo_test::faces::install_models(models);
    write_text(root / "config" / "models.json", read_text(models / "manifest.json"));
    make_clip(root / "media" / "a.mp4");
    fs::copy_file(root / "media" / "a.mp4", root / "media" / "b.mp4");
    first = add_asset("a1", root / "media" / "a.mp4", true);
    second = add_asset("a2", root / "media" / "b.mp4", true);
  }
  std::vector<AnalysisTool> tools_of(const std::string& asset_id) const {
    std::vector<AnalysisTool> out;
    const Project p = project();
    for (const auto& r : p.find_asset(asset_id)->analyses) out.push_back(r.tool);
    return out;
  }
  zo_contracts::RunRecord record(const std::string& run_id) const {
    return *zo_observability::files::RunFiles::open(root)->read_run(run_id);
  }
};

// An ffmpeg that, when its arguments match the shell pattern `match`, announces itself in "gate/started" and
// waits for "gate/go" before it works.
struct GatedFfmpeg {
  fs::path gate;
  zo_media::FfmpegBackend backend;

  GatedFfmpeg(const fs::path& root, const std::string& match)
      : gate(root / "gate"), backend(script(root, match, gate), "ffprobe") {}

  // `call()`, while a thread waits for the gated ffmpeg to start (or `call` to end), then stops the backend and
  // lets ffmpeg go.
  template <class F>
  auto stopped_while_waiting(F call) {
    std::atomic<bool> finished{false};
    std::jthread stopper([&] {
      while (!fs::exists(gate / "started") && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      backend.stop()->store(true);
      write_text(gate / "go", "");
    });
    auto r = call();
    finished = true;
    stopper.join();
    return r;
  }

 private:
  static fs::path script(const fs::path& root, const std::string& match, const fs::path& gate) {
    const fs::path path = root / "ffmpeg-gate";
    write_text(path, "#!/bin/sh\ncase \"$*\" in " + match + ") touch '" + (gate / "started").string() +
                         "'; while [ ! -e '" + (gate / "go").string() +
                         "' ]; do sleep 0.05; done;; esac\nexec ffmpeg \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
    fs::create_directories(gate);
    return path;
  }
};

std::vector<json::Value> named(const std::vector<json::Value>& lines, std::string_view stage) {
  std::vector<json::Value> out;
  for (const auto& l : lines)
    if (l["stage"] == json::Value(stage)) out.push_back(l);
  return out;
}

// The one decode of both metadata chains fails (its ffmpeg refuses that pass alone): each asset's
// scene cuts and quality are analysed by decodes of their own, and the client polling the run sees
// a warning per asset naming it and the failure.
TEST(LocalRun, ASharedDecodeDoneAgainAloneIsAWarningOfTheRun) {
  Footage f;
  zo_test::TempDir bin;
  const fs::path ffmpeg = zo_test::media::fake_tool(
      bin.path, "ffmpeg",
      "case \"$*\" in *file=second.txt*) echo 'the paired pass is refused' >&2; exit 1;; esac\nexec ffmpeg \"$@\"");
  const zo_media::FfmpegBackend backend(ffmpeg, "ffprobe");
  AnalysisRequest request;
  request.tools = {AnalysisTool::temporal, AnalysisTool::quality};
  const auto log = f.run("run-1");
  auto summary = analyze(f.editor(), backend, f.project_id, std::nullopt, request, log);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_TRUE(summary->failures.empty()) << *zo_contracts::to_json(summary->failures);
  const auto [record, result] = f.warnings_seen(log, *summary);
  EXPECT_EQ(record, result);
  ASSERT_TRUE(record.is_array()) << *json::write_value(record);
  ASSERT_EQ(record.as_array().size(), 2u) << *json::write_value(record);
  std::set<std::string> assets;  // the assets' analyses may run at once, in either order
  for (const json::Value& w : record.as_array()) {
    SCOPED_TRACE(*json::write_value(w));
    EXPECT_EQ(w["stage"], json::Value("analysis_decode_retry"));
    if (w["details"]["asset_id"].is_string()) assets.insert(w["details"]["asset_id"].as_string());
    const json::Value& error = w["details"]["error"];
    EXPECT_EQ(error["code"], json::Value("media_error")) << *json::write_value(error);
    ASSERT_TRUE(error["details"].is_string()) << *json::write_value(error);
    EXPECT_NE(error["details"].as_string().find("the paired pass is refused"), std::string::npos)
        << *json::write_value(error);
  }
  EXPECT_EQ(assets, (std::set<std::string>{"a1", "a2"}));
}

TEST(LocalRun, EveryToolOfEveryAssetRecordedThenReusedForTheWholeProject) {
  zo_test::ScopedEnv workers("ZORVANE_ANALYSIS_WORKERS", "2");
  Footage f;
  const AnalysisRequest request;  // temporal, quality, person, shake
  auto summary = analyze(f.editor(), f.backend, f.project_id, std::nullopt, request, f.run("run-1"));
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_TRUE(summary->failures.empty()) << *zo_contracts::to_json(summary->failures);
  ASSERT_EQ(summary->completed.size(), 8u);
  ASSERT_TRUE(summary->person_groups);

  const std::vector<AnalysisTool> plan = {AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::shake,
                                          AnalysisTool::person};
  const Project project = f.project();
  for (const MediaAsset& asset : project.assets) {
    SCOPED_TRACE(asset.id);
    EXPECT_EQ(f.tools_of(asset.id), plan);
    for (const auto& ref : asset.analyses) {
      SCOPED_TRACE(zo_contracts::analysis::tool_name(ref.tool));
      EXPECT_EQ(ref.run_id, "run-1");
      auto doc = load_document(f.files(), f.project_id, ref);
      ASSERT_TRUE(doc) << doc.error().to_string();
      EXPECT_EQ(doc->asset_id, asset.id);
      EXPECT_EQ(doc->parameters, ref.parameters);
      EXPECT_TRUE(current_result(asset, ref.tool, request, f.files(), f.project_id, *f.backend.version(), f.root));
      if (const auto* shake = doc->data.get<ShakeResult>()) {
        EXPECT_TRUE(shake->applicable && !shake->seconds.empty());
      }
    }
    EXPECT_TRUE(fs::is_regular_file(f.artifacts() / "frames" / asset.id / "run-1" / "samples.json"));
  }
  EXPECT_EQ(project.person_groups, summary->person_groups);
  auto groups = load_document(f.files(), f.project_id, *project.person_groups);
  ASSERT_TRUE(groups) << groups.error().to_string();
  EXPECT_EQ(groups->parameters["inputs"].as_array().size(), 2u);
  EXPECT_FALSE(groups->data.get<PersonGroupsResult>()->groups.empty());

  const auto lines = f.events("run-1");
  for (const auto& start : named(lines, "temporal")) {
    EXPECT_EQ(start["details"]["shared_decode"], json::Value(true));
    EXPECT_EQ(start["details"]["dependency"], json::Value(false));
  }
  for (const auto& t : named(lines, "timing")) {
    const auto& d = t["details"];
    if (d["tool"] == json::Value("shake")) {
      EXPECT_EQ(d["shake_shared_decode"], json::Value(true));
    }
    if (d["tool"] == json::Value("quality")) {
      EXPECT_EQ(d["shake_shared_decode"], json::Value(false));
    }
  }
  EXPECT_TRUE(named(lines, "analysis_decode_retry").empty());
  std::vector<std::pair<std::string, std::uint32_t>> steps;
  for (const auto& s : f.record("run-1").steps) steps.emplace_back(s.key, s.total);
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"person", 2}, {"person_groups", 1}, {"quality", 2}, {"shake", 2}, {"temporal", 2}}));

  // The whole project again: every result is current, so nothing but the grouping runs.
  auto again = analyze(f.editor(), f.backend, f.project_id, std::nullopt, request, f.run("run-2"));
  ASSERT_TRUE(again) << again.error().to_string();
  auto by_path = [](std::vector<AnalysisReference> refs) {
    std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.result_path < b.result_path; });
    return refs;
  };
  EXPECT_EQ(by_path(again->completed), by_path(summary->completed));
  EXPECT_EQ(again->person_groups->run_id, "run-2");
  const auto reused = named(f.events("run-2"), "analysis_reused");
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(reused[0]["details"]["results"], json::Value(8));
  EXPECT_EQ(f.record("run-2").steps.front().key, "reused");
  EXPECT_EQ(f.record("run-2").steps.front().label, "沿用已有结果");
  EXPECT_FALSE(fs::exists(f.artifacts() / "temporal" / "a1" / "run-2"));

  // One asset: analysed again whatever is current.
  auto one = analyze(f.editor(), f.backend, f.project_id, std::string("a2"), request, f.run("run-3"));
  ASSERT_TRUE(one) << one.error().to_string();
  const Project after = f.project();
  for (const auto& ref : after.find_asset("a2")->analyses) EXPECT_EQ(ref.run_id, "run-3");
  for (const auto& ref : after.find_asset("a1")->analyses) EXPECT_EQ(ref.run_id, "run-1");

  // Faces again on one worker: the earlier scene cuts serve, and the models open once.
  zo_test::ScopedEnv one_worker("ZORVANE_ANALYSIS_WORKERS", "1");
  AnalysisRequest faces;
  faces.tools = {AnalysisTool::person};
  auto redo = analyze_local_selection(f.editor(), f.backend, f.project_id, std::nullopt, faces, f.run("run-4"), false,
                                      false);
  ASSERT_TRUE(redo) << redo.error().to_string();
  EXPECT_EQ(redo->completed.size(), 2u);
  std::vector<json::Value> load_ms;
  for (const auto& t : named(f.events("run-4"), "timing")) {
    EXPECT_EQ(t["details"]["tool"].is_string() && t["details"]["tool"].as_string() == "temporal", false);
    if (t["details"]["tool"] == json::Value("person")) load_ms.push_back(t["details"]["model_load_ms"]);
  }
  ASSERT_EQ(load_ms.size(), 2u);
  EXPECT_TRUE(load_ms[0].is_integer());
  EXPECT_TRUE(load_ms[1].is_null());
}

// The results of one asset as an earlier build stored them: without the time-axis revision beside them.
void as_an_earlier_build_stored(const Footage& f, const std::string& asset_id, std::optional<AnalysisTool> only = {}) {
  const Project project = f.project();
  for (const auto& ref : project.find_asset(asset_id)->analyses) {
    if (only && ref.tool != *only) continue;
    const fs::path kept = (f.root / ref.result_path).parent_path() / zo_basics::kTimeAxisFile;
    ASSERT_TRUE(fs::exists(kept)) << kept;
    fs::remove(kept);
  }
}

std::map<AnalysisTool, std::string> runs_of(const Footage& f, const std::string& asset_id) {
  std::map<AnalysisTool, std::string> out;
  const Project project = f.project();
  for (const auto& ref : project.find_asset(asset_id)->analyses) out[ref.tool] = ref.run_id;
  return out;
}

// A result stored by an earlier build (its times maybe on another axis) is made anew by the next
// analysis of the whole project, and as the scene cuts a face analysis builds on; a current one is
// reused.
TEST(LocalRun, AResultAnEarlierBuildStoredIsMadeAnewAndACurrentOneReused) {
  Footage f;
  const AnalysisRequest request;  // temporal, quality, person, shake
  auto first = analyze(f.editor(), f.backend, f.project_id, std::nullopt, request, f.run("run-1"));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->completed.size(), 8u);
  as_an_earlier_build_stored(f, "a1");

  auto again = analyze(f.editor(), f.backend, f.project_id, std::nullopt, request, f.run("run-2"));
  ASSERT_TRUE(again) << again.error().to_string();
  using Runs = std::map<AnalysisTool, std::string>;
  EXPECT_EQ(runs_of(f, "a1"), (Runs{{AnalysisTool::temporal, "run-2"},
                                    {AnalysisTool::quality, "run-2"},
                                    {AnalysisTool::shake, "run-2"},
                                    {AnalysisTool::person, "run-2"}}));
  EXPECT_EQ(runs_of(f, "a2"), (Runs{{AnalysisTool::temporal, "run-1"},
                                    {AnalysisTool::quality, "run-1"},
                                    {AnalysisTool::shake, "run-1"},
                                    {AnalysisTool::person, "run-1"}}));
  const auto reused = named(f.events("run-2"), "analysis_reused");
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(reused[0]["details"]["results"], json::Value(4));
  const Project after = f.project();
  const MediaAsset& a1 = *after.find_asset("a1");
  for (const auto& ref : a1.analyses) {
    SCOPED_TRACE(zo_contracts::analysis::tool_name(ref.tool));
    EXPECT_TRUE(zo_basics::on_current_time_axis(f.root / ref.result_path));
    EXPECT_TRUE(current_result(a1, ref.tool, request, f.files(), f.project_id, *f.backend.version(), f.root));
  }

  // Faces alone: the scene cuts of a2 an earlier build stored are made anew for them, a1's serve.
  as_an_earlier_build_stored(f, "a2", AnalysisTool::temporal);
  AnalysisRequest faces;
  faces.tools = {AnalysisTool::person};
  auto redo =
      analyze_local_selection(f.editor(), f.backend, f.project_id, std::nullopt, faces, f.run("run-3"), false, false);
  ASSERT_TRUE(redo) << redo.error().to_string();
  EXPECT_EQ(runs_of(f, "a1").at(AnalysisTool::temporal), "run-2");
  EXPECT_EQ(runs_of(f, "a2").at(AnalysisTool::temporal), "run-3");
  EXPECT_EQ(runs_of(f, "a2").at(AnalysisTool::person), "run-3");
}

TEST(LocalRun, RefusesWhatItCannotRun) {
  Footage f;
  auto with_tools = [](std::vector<AnalysisTool> tools) {
    AnalysisRequest r;
    r.tools = std::move(tools);
    return r;
  };
  struct Row {
    std::string label;
    AnalysisRequest request;
    std::optional<std::vector<std::string>> selection;
    std::string code;
    std::string message;
  };
  const Row rows[] = {
      {"audio", with_tools({AnalysisTool::audio}), std::nullopt, "invalid_analysis", "所选分析工具无法在本地运行"},
      {"audio beside quality", with_tools({AnalysisTool::quality, AnalysisTool::audio}), std::nullopt,
       "invalid_analysis", "所选分析工具无法在本地运行"},
      {"no tool", with_tools({}), std::vector<std::string>{}, "invalid_analysis", "请至少选择一个分析工具"},
      {"nothing imported", with_tools({AnalysisTool::quality}), std::vector<std::string>{}, "asset_not_found",
       "没有可分析的素材"},
      {"ids not in the project", with_tools({AnalysisTool::quality}), std::vector<std::string>{"zz"},
       "asset_not_found", "没有可分析的素材"},
      {"selection too long", with_tools({AnalysisTool::quality}), std::vector<std::string>(kMaxRunAssets + 1, "a1"),
       "invalid_analysis", "一次分析的素材过多"},
  };
  const std::string before = read_text(f.project_file());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = analyze_selection(f.editor(), f.backend, f.project_id, row.selection, row.request, f.run("run-x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, row.code);
    EXPECT_EQ(r.error().message, row.message);
  }
  EXPECT_EQ(read_text(f.project_file()), before);
}

// Scene cuts that cannot even start (their folder cannot be made): quality and shake still run, and
// shake, whose frames the shared decode would have delivered, decodes on its own.
TEST(LocalRun, ShakeDecodesOnItsOwnWhenTheSharedDecodeDidNotRun) {
  Footage f;
  write_text(f.artifacts() / "temporal" / "a1" / "run-1", "in the way");
  AnalysisRequest request;
  request.tools = {AnalysisTool::temporal};
  auto summary = analyze(f.editor(), f.backend, f.project_id, std::string("a1"), request, f.run("run-1"));
  ASSERT_TRUE(summary) << summary.error().to_string();
  ASSERT_EQ(summary->failures.size(), 1u);
  EXPECT_EQ(summary->failures[0].tool, AnalysisTool::temporal);
  EXPECT_EQ(summary->failures[0].error.code, "io_error");
  EXPECT_EQ(f.tools_of("a1"), (std::vector<AnalysisTool>{AnalysisTool::quality, AnalysisTool::shake}));
  const Project project = f.project();
  auto shake = load_document(f.files(), f.project_id, project.find_asset("a1")->analyses.back());
  ASSERT_TRUE(shake) << shake.error().to_string();
  const auto* result = shake->data.get<ShakeResult>();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->applicable);
  EXPECT_FALSE(result->seconds.empty());
}

TEST(LocalRun, AStopEndsTheRunCancelledKeepingWhatWasRecorded) {
  zo_test::ScopedEnv workers("ZORVANE_ANALYSIS_WORKERS", "1");
  AnalysisRequest request;
  request.tools = {AnalysisTool::quality};

  {
    SCOPED_TRACE("stopped before the run");
    Footage f;
    f.backend.stop()->store(true);
    auto r = analyze(f.editor(), f.backend, f.project_id, std::nullopt, request, f.run("run-1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "cancelled");
    EXPECT_TRUE(f.tools_of("a1").empty());
  }
  {
    SCOPED_TRACE("stopped while the second asset decodes");
    Footage f;
    // The second clip's ffmpeg waits for the stop.
    GatedFfmpeg gated(f.root, "*b.mp4*");
    auto r = gated.stopped_while_waiting(
        [&] { return analyze(f.editor(), gated.backend, f.project_id, std::nullopt, request, f.run("run-1")); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "cancelled");
    EXPECT_EQ(f.tools_of("a1"), std::vector<AnalysisTool>{AnalysisTool::quality});
    EXPECT_TRUE(f.tools_of("a2").empty());
  }
}


// A stop while one tool works: the run ends interrupted, the tools done before it stay recorded,
// and the stopped tool leaves neither a reference nor its folders.
void expect_interrupted_without_trace(const Footage& f, const zo_observability::RunLog& log,
                                      const zo_contracts::Result<AnalysisSummary>& r, const std::string& asset_id,
                                      const std::vector<AnalysisTool>& recorded,
                                      const std::vector<std::string>& folders) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  ASSERT_TRUE(log.finish(std::unexpected(r.error())));
  EXPECT_EQ(f.record(log.run_id()).status, zo_contracts::RunStatus::interrupted);
  EXPECT_EQ(f.tools_of(asset_id), recorded);
  for (const auto& folder : folders) EXPECT_FALSE(fs::exists(f.artifacts() / folder)) << folder;
}

// Shake on its own decodes through its own ffmpeg pipe. Here that ffmpeg holds back its frames
// until it is let go, which happens only after the stop: a pipe that never looks at the flag reads
// the whole clip and records a result.
TEST(LocalRun, AStopEndsShakesOwnPipe) {
  zo_test::ScopedEnv workers("ZORVANE_ANALYSIS_WORKERS", "1");
  Footage f;
  GatedFfmpeg gated(f.root, "*rawvideo*");
  AnalysisRequest request;
  request.tools = {AnalysisTool::shake};
  const auto log = f.run("run-1");
  auto r = gated.stopped_while_waiting(
      [&] { return analyze(f.editor(), gated.backend, f.project_id, std::string("a1"), request, log); });
  expect_interrupted_without_trace(f, log, r, "a1", {}, {"shake/a1/run-1"});
}

// The looks a run takes at an asset's source, in order: the reuse check, the reading mark, the
// check before the tool, the check after its read and the one before its record.
struct HeldLookRow {
  const char* name;
  int look;  // which look at the second asset's file is held, from 1
  bool first_recorded;  // the first asset was analysed before it
};

void PrintTo(const HeldLookRow& row, std::ostream* os) { *os << row.name; }

class LocalRunHeldAtALook : public ::testing::TestWithParam<HeldLookRow> {};

// A stop while one of a run's looks at a source is held in the kernel (a mount gone silent) ends
// the run interrupted while the look is still held, the first asset's result kept when it came
// before and none of the second's; the look left behind ends once it is let go.
TEST_P(LocalRunHeldAtALook, AStopEndsTheRunInterrupted) {
  zo_test::ScopedEnv workers("ZORVANE_ANALYSIS_WORKERS", "1");
  Footage f;
  AnalysisRequest request;
  request.tools = {AnalysisTool::quality};
  auto hold = std::make_shared<zo_test::HeldCall>();
  auto looks = std::make_shared<std::atomic<int>>(0);
  auto stop = f.backend.stop();
  zo_media::ScopedSourceLook seam(
      [hold, looks, stop, held = GetParam().look, file = fs::path(f.second.source_path)](const fs::path& path) {
        if (path != file || ++*looks != held) return;
        stop->store(true, std::memory_order_release);
        hold->hold();
      });
  const auto log = f.run("run-1");
  auto r = analyze(f.editor(), f.backend, f.project_id, std::nullopt, request, log);
  EXPECT_TRUE(hold->release()) << "the run waited for the held look";
  EXPECT_GE(looks->load(), GetParam().look) << "the look was not reached";
  expect_interrupted_without_trace(f, log, r, "a2", {}, {"quality/a2/run-1"});
  EXPECT_EQ(f.tools_of("a1"), GetParam().first_recorded ? std::vector<AnalysisTool>{AnalysisTool::quality}
                                                          : std::vector<AnalysisTool>{});
}

INSTANTIATE_TEST_SUITE_P(Looks, LocalRunHeldAtALook,
                         ::testing::Values(HeldLookRow{"reuse", 1, false}, HeldLookRow{"reading_mark", 2, true},
                                           HeldLookRow{"before_the_tool", 3, true},
                                           HeldLookRow{"after_the_read", 4, true},
                                           HeldLookRow{"before_the_record", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Faces of a clip long enough (30 frames, each searched for a while) that the stop, sent once the
// first face is stored, finds the frame loop still at work.
TEST(LocalRun, AStopEndsTheFaceLoop) {
  zo_test::ScopedEnv workers("ZORVANE_ANALYSIS_WORKERS", "1");
  Footage f;
  const fs::path clip = f.root / "media" / "long.mp4";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i color=c=black:s=160x120:r=10:d=3,drawbox=x=64:y=32:w=32:h=32:color=blue:t=fill "
      "-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p '" + clip.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  f.add_asset("a3", clip, true);
  AnalysisRequest request;
  request.tools = {AnalysisTool::person};
  request.person.interval_us = 100'000;
  const auto log = f.run("run-1");
  const fs::path faces = f.artifacts() / "person" / "a3" / "run-1";
  std::atomic<bool> finished{false};
  std::jthread stopper([&] {
    auto stored_a_face = [&] {
      std::error_code ec;
      for (fs::directory_iterator it(faces, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("aligned-")) return true;
      return false;
    };
    while (!stored_a_face() && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f.backend.stop()->store(true);
  });
  auto r = analyze(f.editor(), f.backend, f.project_id, std::string("a3"), request, log);
  finished = true;
  stopper.join();
  expect_interrupted_without_trace(f, log, r, "a3",
                                   {AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::shake},
                                   {"person/a3/run-1", "frames/a3/run-1"});
}

// A faststart MP4 cut off at half its size decodes only its first half without an ffmpeg error:
// recorded with the length its header states (as imports before the pictures' end was measured
// made it), no tool records it as a complete analysis, on the shared decode nor on the tools' own.
TEST(LocalRun, ACutOffVideoIsNotRecordedAsComplete) {
  zo_test::ScopedEnv workers("ZORVANE_ANALYSIS_WORKERS", "1");
  Footage f;
  const fs::path clip = f.root / "media" / "cut.mp4";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=s=160x120:r=30:d=6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
      "-movflags +faststart '" + clip.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::resize_file(clip, fs::file_size(clip) / 2);
  f.add_asset("a3", clip, true);
  f.change([](Project& p) { p.assets.back().info.duration_us = 6'000'000; });
  auto with_tools = [](std::vector<AnalysisTool> tools) {
    AnalysisRequest r;
    r.tools = std::move(tools);
    return r;
  };
  struct Row {
    std::string label;
    AnalysisRequest request;
  };
  const Row rows[] = {
      {"every tool, one shared decode", AnalysisRequest{}},
      {"scene cuts", with_tools({AnalysisTool::temporal})},
      {"quality alone", with_tools({AnalysisTool::quality})},
      {"shake alone", with_tools({AnalysisTool::shake})},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = analyze(f.editor(), f.backend, f.project_id, std::string("a3"), row.request,
                     f.run("run-" + std::to_string(++n)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "analysis_failed");
    ASSERT_TRUE(r.error().details);
    EXPECT_NE(r.error().details->find("视频没有完整解码，文件可能不完整"), std::string::npos) << *r.error().details;
    EXPECT_TRUE(f.tools_of("a3").empty());
  }
}

// The scene-cut step's decode of a long clip shows its progress as it goes, shared with quality and
// shake or on its own (the quality options refused, so nothing rides on it), and so do the quality
// and shake steps asked alone, each decoding on its own: polls of the run see its progress rise
// through values that no event gave, and the decoding step's fraction rise while the decode runs.
// The decode reads its 40 s at ten times their rate, so every machine makes a dozen reports of it.
TEST(LocalRun, TheSceneCutDecodeShowsItsProgressAsItGoes) {
  zo_test::ScopedEnv workers("ZORVANE_ANALYSIS_WORKERS", "1");
  DataRoot f;
  const fs::path clip = f.root / "media" / "long.mp4";
  fs::create_directories(clip.parent_path());
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=s=160x90:r=25:d=40 -c:v libx264 -preset ultrafast "
      "-pix_fmt yuv420p '" +
      clip.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  f.add_asset("a1", clip, true);
  const std::vector<AnalysisTool> all = {AnalysisTool::temporal, AnalysisTool::quality, AnalysisTool::shake};
  struct Row {
    const char* name;
    std::vector<AnalysisTool> tools;
    double black_ratio;
    std::size_t completed;
    std::string step;  // the step whose decode shows its fraction
  };
  const Row rows[] = {{"one decode for scene cuts, quality and shake", all, 0.98, 3, "temporal"},
                      {"scene cuts decoding on their own", all, 2.0, 2, "temporal"},
                      {"quality alone", {AnalysisTool::quality}, 0.98, 1, "quality"},
                      {"shake alone", {AnalysisTool::shake}, 0.98, 1, "shake"}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AnalysisRequest request;
    request.tools = row.tools;
    request.quality.black_ratio = row.black_ratio;
    zo_test::media::PacedBackend paced(10);
    const zo_media::FfmpegBackend& backend = paced.backend;
    const std::string run_id = "run-" + std::to_string(++n);
    const auto log = f.run(run_id);

    std::vector<double> progress, fractions;
    std::atomic<bool> done{false};
    std::jthread poller([&] {
      auto runs = zo_observability::files::RunFiles::open(f.root);
      ASSERT_TRUE(runs);
      while (!done) {
        if (auto r = runs->read_run(run_id)) {
          progress.push_back(r->progress);
          for (const auto& step : r->steps)
            if (step.key == row.step && step.fraction) fractions.push_back(*step.fraction);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto summary = analyze(f.editor(), backend, f.project_id, std::string("a1"), request, log);
    done = true;
    poller.join();
    ASSERT_TRUE(summary) << summary.error().to_string();
    ASSERT_EQ(summary->completed.size(), row.completed);

    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);
    std::set<double> events;
    for (const auto& line : f.events(run_id))
      if (line["progress"].is_number()) events.insert(line["progress"].number());
    std::set<double> own;
    for (double v : progress)
      if (v > 0.0 && v < 1.0 && !events.contains(v)) own.insert(v);
    EXPECT_GE(own.size(), 3u) << ::testing::PrintToString(progress);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << ::testing::PrintToString(fractions);
    std::set<double> moving;
    for (double v : fractions)
      if (v > 0.0 && v < 1.0) moving.insert(v);
    EXPECT_GE(moving.size(), 3u) << ::testing::PrintToString(fractions);
  }
}

}  // namespace
