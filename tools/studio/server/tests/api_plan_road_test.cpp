// The whole road of an edit through the API: lavfi footage imported and understood, a brief
// planned by the real planner driven by a scripted chat model, the draft confirmed and reviewed,
// the timeline exported.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "zo_test/planning_resources.hpp"
#include "zo_test/tiny_search_models.hpp"

namespace {

namespace fs = std::filesystem;
namespace planning = zo_test::planning;
using zo_contracts::json::Value;
using zo_test::started;
using zo_test::text_of;

// The worker's answers beside the planning ones: the provider is ready and describes every window
// of the footage the same way, so that the search finds each window for a sea need.
constexpr const char* kDescribe = R"({"steps": [{"send": {"id": "$id", "event": "visual_result", "output": {
    "title": "海边", "description": "海边的城", "claims": [{"text": "有海", "kind": "observation", "evidence_ids": []}],
    "uncertainties": [], "scene": {}}}}]})";

// The provider's status as the visual understanding wants it: the model is listed and has a key.
constexpr const char* kStatus = R"({"steps": [{"send": {"id": "$id", "event": "status",
    "settings": {"provider": "p", "model": "m"}, "models": [{"id": "m"}], "has_api_key": true}}]})";

// The planning scenario with the window descriptions added.
std::string scenario(const std::vector<planning::Turn>& turns) {
  auto v = zo_contracts::json::parse_value(planning::planning_scenario(turns));
  EXPECT_TRUE(v);
  v->set("visual", *zo_contracts::json::parse_value(kDescribe));
  v->set("status", *zo_contracts::json::parse_value(kStatus));
  return zo_contracts::json::write_value(*v).value();
}

// The turns of a run that goes straight through, the script taking the one style the resources
// offer ("calm", its parameters as listed).
std::vector<planning::Turn> turns_with_style(const std::vector<planning::Beat>& beats) {
  zo_contracts::creative::CreativeScript script = planning::script_for(beats);
  zo_contracts::creative::ScriptStyle style;
  style.id = "calm";
  style.reason = "慢节奏的旅行";
  style.params.shot_min_us = 1'000'000;
  style.params.shot_max_us = 3'000'000;
  style.params.shot_target_us = 2'000'000;
  style.params.asset_uses_max = 4;
  script.style = style;
  std::vector<planning::Turn> turns = planning::planning_turns(beats);
  turns[1] = {{"submit_script", planning::value_of(script)}};
  return turns;
}

TEST(ApiPlanRoad, BriefPlanConfirmReviewExport) {
  zo_test::TempDir outside;
  const fs::path clip = outside.path / "sea.mp4";
  zo_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=4", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", clip.string()});

  zo_test::Studio s;
  // The data root is the resources folder too: the planning skill and prompts, the understanding
  // skill, the tiny search models and the fake provider worker.
  planning::write_planning_resources(s.dir.path);
  const fs::path skill = s.dir.path / "skills" / "material-understanding" / "v1";
  zo_test::write_text(skill / "SKILL.md",
                      "---\nid: material-understanding\nversion: v1\ntier: core\nagent: understanding\n"
                      "phases:\n  - name: describe\n    tools: [none]\nfragments: [window.md]\n---\nbody\n");
  zo_test::write_text(skill / "window.md", "### system\n```text\n描述窗口\n```\n");
  fs::create_directories(s.dir.path / ".tools" / "models");
  fs::copy(zo_test::search::made_search_models(), s.dir.path / ".tools" / "models", fs::copy_options::recursive);
  planning::write_planning_worker(s.dir.path, scenario({}));
  s.start({"ZO_NO_GEOCODE=1"});
  const std::string id = s.create_project("trip");
  const std::string project = "/api/projects/" + id;

  // Import and understand the footage: two windows of 2 s.
  std::string run = started(
      s.send_json("POST", project + "/inspect",
                  R"({"paths":[")" + clip.string() +
                      R"("],"analysis":{"tools":["visual"],"visual":{"provider":"p","model":"m","window_us":2000000,)"
                      R"("min_window_us":1000000}}})"),
      "inspect_media", id);
  auto inspected = s.wait_run(run, 120);
  ASSERT_EQ(inspected["status"].as_string(), "succeeded") << text_of(inspected);
  const std::string asset = std::string(s.get(project).json()["assets"].as_array()[0]["id"].as_string());
  auto panel = s.get(project + "/assets/" + asset + "/understanding").json();
  const auto& windows = panel["windows"].as_array();
  ASSERT_EQ(windows.size(), 2u) << text_of(panel);

  // The model writes two beats, one shot of 1.5 s from each window.
  const std::vector<planning::Beat> beats = {
      {"b1", "海边", asset, std::string(windows[0]["id"].as_string()), 0, 1'500'000},
      {"b2", "海", asset, std::string(windows[1]["id"].as_string()), 2'000'000, 3'500'000}};
  planning::write_planning_worker(s.dir.path, scenario(turns_with_style(beats)));

  // Plan.
  std::string plan = started(s.send_json("POST", project + "/plans",
                                         R"({"intent":"海边一日","planner":"v2","story_kind":"travel"})"),
                             "creative_plan", id);
  auto planned = s.wait_run(plan, 120);
  ASSERT_EQ(planned["status"].as_string(), "succeeded") << text_of(planned);
  EXPECT_EQ(planned["result"]["status"].as_string(), "draft");
  auto listed = s.get(project + "/plans");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  ASSERT_EQ(listed.json().as_array().size(), 1u) << listed.body;
  EXPECT_EQ(listed.json().as_array()[0]["run_id"].as_string(), plan);
  auto details = s.get(project + "/plans/" + plan).json();
  ASSERT_TRUE(details["fill"].is_object()) << text_of(details);
  EXPECT_EQ(details["fill"]["beats"].as_array().size(), 2u);

  // Review: only the plan behind the timeline can be reviewed, so the draft is refused.
  auto early = s.send_json("POST", project + "/plans/" + plan + "/review", "{}");
  EXPECT_EQ(early.status, 409u) << early.body;
  EXPECT_EQ(early.code(), "plan_not_current");

  // Confirm into the timeline: one clip per beat, the recommended shots back to back.
  auto confirmed = s.send_json("POST", project + "/plans/" + plan + "/confirm", R"({"version":0})");
  ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
  const Value timeline = confirmed.json()["timeline"];
  std::vector<std::string> clips;
  for (const auto& c : timeline["clips"].as_array())
    clips.push_back(std::string(c["plan_ref"]["beat_id"].as_string()) + " " +
                    std::to_string(c["source_in_us"].as_u64()) + "-" + std::to_string(c["source_out_us"].as_u64()));
  EXPECT_EQ(clips, (std::vector<std::string>{"b1 0-1500000", "b2 2000000-3500000"})) << text_of(timeline);

  // Review the confirmed plan with the rules and the frame checks.
  std::string review = started(s.send_json("POST", project + "/plans/" + plan + "/review", "{}"), "review_plan", id);
  auto reviewed = s.wait_run(review, 120);
  ASSERT_EQ(reviewed["status"].as_string(), "succeeded") << text_of(reviewed);
  EXPECT_EQ(text_of(reviewed["result"]["review"]["layers"]), R"(["rules","frames"])");

  // Export the timeline.
  std::string exported = started(s.request("POST", project + "/exports"), "export_video", id);
  auto done = s.wait_run(exported, 120);
  ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);
  const fs::path video = s.dir.path / "data" / "artifacts" / id / "exports" / exported / "video.mp4";
  EXPECT_TRUE(fs::is_regular_file(video)) << text_of(done);
  EXPECT_EQ(done["result"]["timeline_version"].as_u64(), timeline["version"].as_u64()) << text_of(done);
}

}  // namespace
