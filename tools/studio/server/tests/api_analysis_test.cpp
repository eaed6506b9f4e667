// The analysis, inspection, understanding and overview routes through real HTTP: runs started,
// polled to their end and stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "zo_contracts/analysis/request.hpp"
#include "zo_test/fake_provider_worker.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::json::Value;
using zo_test::started;
using zo_test::Studio;

using zo_test::text_of;

// Whether any run was recorded under the data root.
bool any_run(const Studio& s) {
  // The folder may not have been made yet, which counts as no run.
  fs::path runs = s.dir.path / "data" / "runs";
  return fs::exists(runs) && !fs::is_empty(runs);
}

// Reads the options and statuses first, then sends starts that must be refused, and only at the
// end one that is accepted. That order matters, because any_run looks at the whole data root and
// would report the accepted run in every later case.
TEST(AnalysisRoutes, OptionsStatusesAndRefusedStarts) {
  Studio s;
  s.start();
  auto defaults = s.get("/api/analysis-options");
  ASSERT_EQ(defaults.status, 200u) << defaults.body;
  // Compared as text, so the route must serialise a default request exactly as to_json does, field
  // order included.
  EXPECT_EQ(defaults.body, *zo_contracts::to_json(zo_contracts::analysis::AnalysisRequest{}));
  // The parameters file is read on every request and merged over the defaults.
  zo_test::write_text(s.dir.path / "config" / "analysis.json", R"({"tools":["quality"],"shake":{}})");
  // The server is already running when the file is written, so this answer shows that no restart
  // is needed. The file names only tools and shake; temporal must keep its default.
  auto configured = s.get("/api/analysis-options").json();
  EXPECT_EQ(text_of(configured["tools"]), R"(["quality"])");
  EXPECT_EQ(configured["temporal"], defaults.json()["temporal"]);

  std::string id = s.create_project("trip");
  auto statuses = s.get("/api/projects/" + id + "/analyses");
  EXPECT_EQ(statuses.status, 200u);
  // A project without assets has an empty list, while an unknown project is a 404.
  EXPECT_EQ(statuses.body, "[]");
  EXPECT_EQ(s.get("/api/projects/nope/analyses").status, 404u);

  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string code;
  };
  // The codes separate two kinds of bad body: a wrong JSON type for the parameters gives
  // invalid_json, while text after the first value, or a content type other than JSON, gives
  // invalid_request.
  const std::vector<Case> cases = {
      {"/api/projects/" + id + "/analyses", R"({"tools":5})", "application/json", 400, "invalid_json"},
      {"/api/projects/" + id + "/analyses", "null", "application/json", 400, "invalid_json"},
      {"/api/projects/" + id + "/analyses", "{} {}", "application/json", 400, "invalid_request"},
      {"/api/projects/" + id + "/assets/a/analyses", "{}", "text/plain", 400, "invalid_request"},
      {"/api/projects/nope/analyses", "{}", "application/json", 404, "not_found"},
      {"/api/projects/nope/assets/a/analyses", "{}", "application/json", 404, "not_found"},
      // The parameters are made before the project is looked at.
      {"/api/projects/nope/analyses", R"({"tools":"x"})", "application/json", 400, "invalid_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto a = s.request("POST", c.target, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
    // A refusal must come before anything is recorded, so that it leaves no failed run behind.
    EXPECT_FALSE(any_run(s));
  }
  auto bad = s.send_json("POST", "/api/projects/" + id + "/analyses", R"({"tools":5})");
  EXPECT_EQ(bad.json()["message"].as_string(), "JSON 数据无效");

  // An asset that is not in the project still starts a run; the run reports what it finds.
  std::string run = started(s.send_json("POST", "/api/projects/" + id + "/assets/nope/analyses", "{}"), "analyze", id);
  // The start was accepted although the asset is unknown, so the error shows up in the run's
  // record and not in the HTTP status.
  auto done = s.wait_run(run);
  EXPECT_EQ(done["status"].as_string(), "failed") << text_of(done);
  EXPECT_EQ(done["error"]["code"].as_string(), "asset_not_found");
  // A finished run can no longer be stopped.
  EXPECT_EQ(s.request("POST", "/api/runs/" + run + "/stop").code(), "run_not_stoppable");
}

// One analysis of the whole project runs to its end, then a second one, of a single asset, is held
// midway and stopped. Both work on the two files the import brought in.
TEST(AnalysisRoutes, AnAnalysisRunsToItsEndAndAnotherIsStopped) {
  zo_test::HeldStudio h;
  Studio& s = h.s;
  std::string id = h.start_with_project();
  std::string import = started(s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + h.folder.string() + R"("]})"),
                               "import", id);
  ASSERT_EQ(s.wait_run(import)["status"].as_string(), "succeeded");
  auto assets = s.get("/api/projects/" + id).json()["assets"];
  ASSERT_EQ(assets.as_array().size(), 2u);

  // Each imported asset has a status before any analysis has run, in the same order as the
  // project's own list, so the loop can compare them by index.
  auto statuses = s.get("/api/projects/" + id + "/analyses").json();
  ASSERT_EQ(statuses.as_array().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(statuses.as_array()[i]["asset_id"], assets.as_array()[i]["id"]);
    EXPECT_TRUE(statuses.as_array()[i]["source_matches_catalog"].as_bool()) << text_of(statuses);
  }

  std::string whole = started(s.send_json("POST", "/api/projects/" + id + "/analyses", R"({"tools":["quality"]})"),
                              "analyze", id);
  auto done = s.wait_run(whole);
  // A run can succeed while single assets fail, so the failures list is checked as well.
  ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);
  EXPECT_TRUE(done["result"]["failures"].as_array().empty()) << text_of(done["result"]);

  // Held in ffmpeg, the run of one asset is stopped: its flag is registered once its job works.
  h.held.hold();
  std::string asset = assets.as_array()[0]["id"].as_string();
  std::string one = started(
      s.send_json("POST", "/api/projects/" + id + "/assets/" + asset + "/analyses", R"({"tools":["quality"],"force_visual":false})"),
      "analyze", id);
  // Something must really be held here; otherwise the run could finish by itself before the stop
  // reaches it.
  ASSERT_GT(h.held.held(), 0);
  EXPECT_EQ(s.get("/api/runs/" + one).json()["status"].as_string(), "running");
  zo_test::HttpAnswer stop;
  // A run can already read as running while its flag is not registered, and a stop is refused
  // until then. The request is therefore repeated until it is accepted.
  ASSERT_TRUE(zo_test::eventually([&] {
    stop = s.request("POST", "/api/runs/" + one + "/stop");
    return stop.status == 200;
  })) << stop.body;
  EXPECT_EQ(stop.body, R"({"stopping":true})");
  // Waited for while the hold is still on, so the run ends because of the stop and not because its
  // work was let through.
  auto stopped = s.wait_run(one);
  h.held.release();
  EXPECT_EQ(stopped["status"].as_string(), "interrupted") << text_of(stopped);
  EXPECT_EQ(stopped["error"]["code"].as_string(), "cancelled");
  // The run has ended, so a second stop conflicts with its state instead of being accepted again.
  EXPECT_EQ(s.request("POST", "/api/runs/" + one + "/stop").status, 409u);
}

}  // namespace

namespace {

// The model answers of a visual understanding: the provider is ready and describes every window.
constexpr const char* kDescribingWorker = R"({
  "status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {"provider": "p", "model": "m"},
                                 "models": [{"id": "m"}], "has_api_key": true}}]},
  "visual": {"steps": [{"send": {"id": "$id", "event": "visual_result", "output": {"title": "街景",
      "description": "一条街", "claims": [{"text": "有房子", "kind": "observation", "evidence_ids": []}],
      "uncertainties": [], "scene": {}}}}]}
})";

// Provider "p" and model "m" must match those the scripted worker reports in its status. The
// windows are 1,000,000 us, or 1 s, with a minimum of half that.
constexpr const char* kVisualAnalysis =
    R"({"tools":["visual"],"visual":{"provider":"p","model":"m","window_us":1000000,"min_window_us":500000}})";

// A studio whose provider worker describes windows, with the understanding skill in its resources.
struct DescribingStudio {
  Studio s;
  // The worker, its scenario and the skill are all written before the server starts, so they are
  // in place from its first moment.
  DescribingStudio() {
    zo_test::write_text(s.dir.path / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
    zo_test::write_text(s.dir.path / "providers" / "scenario.json", kDescribingWorker);
    // The folder names repeat the id and version given in the front matter of SKILL.md, and the
    // fragment it lists is the window.md written beside it.
    fs::path skill = s.dir.path / "skills" / "material-understanding" / "v1";
    zo_test::write_text(skill / "SKILL.md",
                        "---\nid: material-understanding\nversion: v1\ntier: core\nagent: understanding\n"
                        "phases:\n  - name: describe\n    tools: [none]\nfragments: [window.md]\n---\nbody\n");
    zo_test::write_text(skill / "window.md", "### system\n```text\n描述窗口\n```\n");
    s.start();
  }
};

// Follows one inspect run through to what the user sees: its summary, then each asset's
// understanding panel, then the project overview. The descriptions come from the scripted worker,
// so the expected texts are known beforehand.
TEST(AnalysisRoutes, InspectedFootageIsUnderstoodAndOverviewed) {
  zo_test::TempDir outside;
  fs::path folder = zo_test::footage(outside);
  DescribingStudio d;
  Studio& s = d.s;
  std::string id = s.create_project("trip");
  // Import, local analyses and window descriptions in one run.
  std::string run = started(s.send_json("POST", "/api/projects/" + id + "/inspect",
                                        R"({"paths":[")" + folder.string() + R"("],"analysis":)" + kVisualAnalysis + "}"),
                            "inspect_media", id);
  // A longer limit than the default, as this single run imports, analyses and describes both
  // files.
  auto done = s.wait_run(run, 120);
  ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);
  EXPECT_EQ(done["progress"].as_f64(), 1.0);
  const Value& summary = done["result"];
  EXPECT_EQ(summary["run_id"].as_string(), run);
  EXPECT_EQ(text_of(summary["parameters"]["tools"]), R"(["visual"])");
  EXPECT_EQ(summary["import"]["imported"].as_array().size(), 2u) << text_of(summary);
  // One attempt for each of the two imported assets.
  EXPECT_EQ(summary["analysis"]["visual_attempts"].as_array().size(), 2u) << text_of(summary);

  auto assets = s.get("/api/projects/" + id).json()["assets"];
  ASSERT_EQ(assets.as_array().size(), 2u);
  for (const auto& asset : assets.as_array()) {
    SCOPED_TRACE(asset["name"].as_string());
    auto panel = s.get("/api/projects/" + id + "/assets/" + asset["id"].as_string() + "/understanding");
    ASSERT_EQ(panel.status, 200u) << panel.body;
    Value p = panel.json();
    // The panel names the run its descriptions came from, here the inspect run itself and not a
    // separate analysis.
    EXPECT_EQ(p["run_id"].as_string(), run);
    ASSERT_FALSE(p["windows"].as_array().empty()) << panel.body;
    // These are the worker's scripted title and description, so they must have passed unchanged
    // from its answer through storage to this route.
    EXPECT_EQ(p["windows"].as_array()[0]["title"].as_string(), "街景");
    EXPECT_EQ(p["windows"].as_array()[0]["description"].as_string(), "一条街");
  }
  auto unknown = s.get("/api/projects/" + id + "/assets/nope/understanding");
  EXPECT_EQ(unknown.status, 404u);
  // The project exists here, so the code names the asset; the unknown project below gets the plain
  // not_found.
  EXPECT_EQ(unknown.code(), "asset_not_found");

  auto overview = s.get("/api/projects/" + id + "/overview");
  ASSERT_EQ(overview.status, 200u) << overview.body;
  Value o = overview.json();
  EXPECT_EQ(o["assets"].as_u64(), 2u) << overview.body;
  // Both assets were described above, so none is left over.
  EXPECT_EQ(o["not_understood"].as_u64(), 0u);
  EXPECT_FALSE(o["days"].as_array().empty());
  EXPECT_EQ(s.get("/api/projects/nope/overview").code(), "not_found");
}

}  // namespace
