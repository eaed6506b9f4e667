// The planning run's own overhead: a project of 200 understood videos (one 10 s lavfi clip copied
// 200 times), a fake provider worker that answers the status request, and an agent that answers at
// once with a two-beat plan. Reports the whole run and where it goes, then the confirmation.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/visual/result.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_observability/files.hpp"
#include "zo_search/catalog.hpp"
#include "zo_search/overview.hpp"
#include "zo_test/fake_provider_worker.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/materials.hpp"
#include "zo_workflows/creative/planning.hpp"
#include "zo_workflows/project_update.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
using zo_bench::must;
using Clock = std::chrono::steady_clock;

// The ids run from "a0" to "a199". The plan below refers to "a0" by name, so this has to stay at
// least 1.
constexpr int kAssets = 200;
// Used both for the planning rounds and as the repeat count of the separately timed parts. It has
// to be at least 1, because the confirmation takes the run of round kRounds - 1.
constexpr int kRounds = 3;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The texts are built from `s.id`, not `id`, because the parameter has already been moved from by
// then. Times are in microseconds.
zo_contracts::visual::VisualSegment segment(std::string id, std::int64_t start_us, std::int64_t end_us) {
  zo_contracts::visual::VisualSegment s;
  s.id = std::move(id);
  s.range = {start_us, end_us};
  s.output.title = "title " + s.id;
  s.output.description = "description " + s.id;
  return s;
}

// Member order matters: `root` is initialised from `dir.path`, so `dir` has to be declared before
// it.
struct Bench {
  zo_test::TempDir dir;
  fs::path root = dir.path / "root";
  std::string project_id;
  zo_media::FfmpegBackend backend;

  // Makes a new editor over `root` on every call. Where `b.editor()` is written as an argument
  // inside a timed call, making the store is part of the measured time.
  zo_editor::project::Editor editor() const { return must(zo_editor::project::Editor::make(root), "store"); }

  Bench() {
    // The artifacts folder given here is spelled out again below, where results are written and
    // referenced, so the two have to change together.
    zo_test::write_text(root / "config" / "paths.json",
                        R"({"tasks": "data/tasks", "artifacts": "data/artifacts", "inbox": "data/inbox", "runs": "data/runs"})");
    zo_test::write_text(root / "contracts" / "schema.json",
                        R"({"definitions": {"CreativeScript": {"type": "object"}, "ScriptFill": {"type": "object"}}})");
    zo_test::write_text(root / "prompts" / "creative" / "system.md", "<!-- version: s1 -->\nplan\n");
    zo_test::write_text(root / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
    zo_test::write_text(root / "providers" / "scenario.json",
                        R"({"status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {"provider": "p", "model": "m"}}}]}})");
    project_id = must(editor().create(zo_contracts::CreateProject{"bench", {1920, 1080, {30, 1}}}), "create").id;

    const fs::path media = dir.path / "media";
    fs::create_directories(media);
    const fs::path first = media / "a0.mp4";
    // The clip is 10 s at 2 frames a second, so 20 frames. Nothing probes it afterwards: the
    // length and the 64x48 size are entered by hand in each asset's info and have to match this
    // command.
    zo_bench::sh(fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=2:duration=10 "
                             "-pix_fmt yuv420p -c:v libx264 {}",
                             zo_bench::quote(first.string())));
    std::vector<zo_contracts::MediaAsset> assets;
    for (int i = 0; i < kAssets; ++i) {
      const fs::path clip = media / fmt::format("a{}.mp4", i);
      // Asset 0 uses the generated file itself. Copying it onto itself would throw, since
      // copy_file without options refuses an existing target.
      if (i > 0) fs::copy_file(first, clip);
      zo_contracts::MediaAsset a;
      a.id = fmt::format("a{}", i);
      a.name = clip.filename().string();
      a.info.kind = zo_contracts::MediaKind::video;
      a.info.duration_us = 10'000'000;
      a.info.width = 64;
      a.info.height = 48;
      a.source_path = clip.string();
      // Read after the copy, because every copy is a file of its own. The same size and time go
      // into the asset and into its analysis entry below, so both describe the file now on disk.
      const auto sig = zo_search::catalog::source_on_disk(a.source_path);
      if (!sig) zo_bench::die("no signature of " + a.source_path);
      a.source_size = sig->size;
      a.source_modified_ms = sig->modified_ms;
      zo_contracts::visual::VisualResult result;
      // The two segments split the 10 s clip at 5 s. Every asset reuses the ids "w1" and "w2", so
      // a window is identified only together with its asset id, as in the plan's beats and
      // candidates.
      result.segments = {segment("w1", 0, 5'000'000), segment("w2", 5'000'000, 10'000'000)};
      const std::string run = "v" + a.id;
      // Built once the asset's id and signature are set, and before the asset is moved into the
      // list.
      auto doc = zo_basics::make_analysis_document(zo_contracts::analysis::AnalysisTool::visual, &a, run,
                                                   json::Value::object(), std::move(result));
      must(zo_basics::write_analysis_document(root / "data" / "artifacts" / project_id / "visual" / a.id / run, doc),
           "result");
      // The path is relative to `root` and points into the folder just written: for "a0" it ends
      // in /visual/a0/va0/result.json.
      a.analyses.push_back({zo_contracts::analysis::AnalysisTool::visual, run,
                            "data/artifacts/" + project_id + "/visual/" + a.id + "/" + run + "/result.json",
                            zo_contracts::analysis::SourceSignature{a.source_size, a.source_modified_ms},
                            json::Value::object()});
      assets.push_back(std::move(a));
    }
    // All assets go in with a single project update rather than one per asset. The callback moves
    // the vector out, so it is spent afterwards.
    must(zo_workflows::update_project(editor(), project_id,
                                      [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
                                        p.assets = std::move(assets);
                                        return {};
                                      }),
         "assets");
  }

  // Saves the run record under `run_id` before making the log that refers to it. Callers pass a
  // different id each time: "plan0", "plan1" and so on, then "materials".
  zo_observability::RunLog run(const std::string& run_id) const {
    auto files = must(zo_observability::files::RunFiles::open(root), "run files");
    zo_contracts::RunRecord record;
    record.id = run_id;
    record.operation = "creative_plan";
    record.task_id = project_id;
    must(files.save_run(record), "run record");
    return zo_observability::RunLog(files, run_id);
  }
};

// The source range is in microseconds of the clip, not relative to the window: a candidate in "w2"
// starts at 5'000'000 or later.
cr::BeatCandidate candidate(std::string id, std::string window_id, std::int64_t in_us, std::int64_t out_us) {
  cr::BeatCandidate c;
  c.id = std::move(id);
  c.asset_id = "a0";
  c.window_id = std::move(window_id);
  c.source_in_us = in_us;
  c.source_out_us = out_us;
  c.reason = "画面合适";
  return c;
}

// The 2 s target equals the length of both candidates in main, 0 to 2'000'000 and 5'000'000 to
// 7'000'000. The window id has to be one of those given to "a0".
cr::ScriptBeat beat(std::string id, std::string window_id) {
  cr::ScriptBeat b;
  b.id = std::move(id);
  b.role = "开场";
  b.purpose = "交代地点";
  b.visual_needs = {"海边全景"};
  b.target_duration_us = 2'000'000;
  b.order_basis = "时间顺序";
  b.feasibility = {{"a0", std::move(window_id)}};
  return b;
}

}  // namespace

int main() {
  ::setenv("ZO_NO_GEOCODE", "1", 1);
  const auto t_setup = Clock::now();
  Bench b;
  std::printf("setup: %d assets made and understood in %.0f ms\n", kAssets, ms_since(t_setup));

  cr::CreativeScript script;
  script.title = "海边一日";
  script.theme = "放松";
  script.intent_assessment = "记录旅行";
  script.recommendation = "按时间线剪";
  script.beats = {beat("b1", "w1"), beat("b2", "w2")};
  // The ids tie the plan together: "b1" is the beat being filled, and "c1" names an entry of the
  // candidate list beside it.
  cr::BeatFill one{"b1", 0, "c1", {candidate("c1", "w1", 0, 2'000'000)}, std::nullopt, std::nullopt};
  cr::BeatFill two{"b2", 0, "c2", {candidate("c2", "w2", 5'000'000, 7'000'000)}, std::nullopt, std::nullopt};

  // Where one run goes: up to the agent (provider, materials, catalog, prompts), after it (transcript,
  // effect report, saving).
  double best_total = 1e30, best_before = 0, best_after = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Set from inside the hook, which splits the run's time in two. It is read only after
    // plan_with has returned.
    Clock::time_point agent_at;
    zo_workflows::creative::PlanHooks hooks;
    // Stands in for the agent and answers with the same plan every round. The time is taken before
    // the answer is copied, so that copying counts as time after the agent.
    hooks.run_agent = [&](const auto&, const auto&, const auto&, const auto&, auto&, auto&)
        -> zo_contracts::Result<zo_creative_agent::AgentOutcome> {
      agent_at = Clock::now();
      return zo_creative_agent::Finished{script, {one, two}, {}};
    };
    cr::CreativeBrief brief;
    brief.intent = "海边一日";
    brief.skip_understanding = true;
    brief.from_scratch = true;
    const zo_workflows::creative::LocalUnderstanding understanding(b.backend);
    const std::string run_id = fmt::format("plan{}", round);
    // The record is saved before the clock starts, so it is not part of the total.
    auto log = b.run(run_id);
    const auto t0 = Clock::now();
    must(zo_workflows::creative::plan_with(b.editor(), b.backend, nullptr, understanding, b.project_id, brief,
                                           std::nullopt, log, hooks),
         "plan_with");
    const double total = ms_since(t0);
    // Both parts come from the fastest round instead of being minimised separately, so they add up
    // to the total: 100 ms with the agent reached at 70 ms gives 70 and 30.
    if (total < best_total) {
      best_total = total;
      best_before = std::chrono::duration<double, std::milli>(agent_at - t0).count();
      best_after = total - best_before;
    }
  }
  std::printf("plan_with, best of %d: %.1f ms (to the agent %.1f ms, after it %.1f ms)\n", kRounds, best_total,
              best_before, best_after);

  // The parts of "to the agent" on their own.
  const auto files = must(zo_workflows::DataRoot::open(b.root), "data root");
  const auto project = must(b.editor().load(b.project_id), "project");
  // catalog_step below builds a catalog as well, so these figures overlap and are not meant to be
  // summed.
  const double catalog_s = zo_bench::best_of(kRounds, [&] { (void)zo_search::catalog::build_catalog(project, files); });
  auto log = b.run("materials");
  // Filled by the timed step. The last repetition's value stays and feeds the overview timing, so
  // that has to come later.
  zo_workflows::creative::PlanningMaterials materials;
  const double materials_s = zo_bench::best_of(kRounds, [&] {
    materials = must(zo_workflows::creative::catalog_step(b.editor(), b.project_id, files, b.backend, false, log),
                     "catalog_step");
  });
  const double overview_s = zo_bench::best_of(kRounds, [&] {
    (void)zo_search::overview::build_overview(materials.catalog, zo_search::overview::capture_times(materials.captures));
  });
  // Each repetition starts its own provider, so the start is in every sample and not just the
  // first.
  const double provider_s = zo_bench::best_of(kRounds, [&] {
    auto provider = must(zo_provider::ProviderProcess::start(b.root), "provider");
    (void)must(provider->call(json::parse_value(R"({"op": "status"})").value()), "status");
  });
  std::printf("build_catalog %.1f ms, catalog_step (catalog, frame rates, capture times, places) %.1f ms, "
              "overview %.1f ms, provider start + status %.1f ms\n",
              catalog_s * 1e3, materials_s * 1e3, overview_s * 1e3, provider_s * 1e3);

  // The confirmation of the last plan into the timeline.
  const auto t_confirm = Clock::now();
  // Confirms the last round's run, "plan2" with three rounds. The id has to follow the same
  // pattern as in the loop above.
  must(zo_workflows::creative::confirm_plan(b.editor(), b.backend, b.project_id, fmt::format("plan{}", kRounds - 1), 0),
       "confirm_plan");
  std::printf("confirm_plan into the timeline: %.1f ms\n", ms_since(t_confirm));
  return 0;
}
