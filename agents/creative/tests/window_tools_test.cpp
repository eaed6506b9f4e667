/*
 * Checks how get_window turns a pair of possibly shortened ids into the answer for one catalog
 * window, and how informative_scene cuts scene facts down to those that say something. Three of
 * the four tests put assets into a Material, build a ToolContext over it and call get_window with
 * parsed JSON arguments; the scene test calls informative_scene directly. Quality issues come from
 * a callback on the context, which the tests replace with fixed lists. Successful answers and
 * errors are mostly compared as one text made by shown, so key order and exact wording count.
 */
#include "zo_creative_agent/window_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_context_fixtures.hpp"

namespace zo_creative_agent {
namespace {

using namespace testing;
namespace visual = zo_contracts::visual;
namespace analysis = zo_contracts::analysis;

// A beach window with three claims, of which only two have start times.
cr::CatalogWindow beach() {
  cr::CatalogWindow w = window("w-beach-01", 2 * kSecond, 7 * kSecond);
  w.title = "海边";
  w.description = "海浪拍岸";
  w.claims = {{"海浪", visual::VisualClaimKind::observation, {"e1"}, {}},
              {"傍晚", visual::VisualClaimKind::inference, {"e2"}, {}},
              {"有人", visual::VisualClaimKind::observation, {"e3"}, {}}};
  // The times pair with the claims by index, and the list may be shorter. Claim 0 has a start,
  // claim 1 holds an explicit nullopt and claim 2 has no entry; the last two both answer at_us as
  // null.
  w.claim_at_us = {2'100'000, std::nullopt};
  w.claim_until_us = {3'000'000, 4'000'000, 6'500'000};
  w.cuts_us = {4'500'000};
  w.scene.time_of_day = visual::TimeOfDay::afternoon;
  w.scene.light.direction = visual::LightDirection::back;
  // An ordinary space and an ideographic space count as blank, so the expected scene has no
  // subject_detail.
  w.scene.subject_detail = " \u3000";
  w.scene.best_moments = {{{"e1"}, "浪最高"}, {{"e3"}, "回头"}};
  // One time for two best moments: the second has no entry and answers at_us as null.
  w.moment_at_us = {2'500'000};
  w.scene.highlight = 4;
  w.scene.highlight_reason = "光线好";
  return w;
}

TEST(GetWindow, AnswersTheWindowItsObservationsSceneCutsAndIssues) {
  Material m;
  // Both assets hold a window named w-beach-01. The window is looked up only inside the asset
  // already found, so the repeated id is not ambiguous.
  m.catalog.assets = {video("a1b2c3", {beach()}), video("d4e5", {window("w-beach-01", 0, kSecond)})};
  std::vector<std::pair<std::string, analysis::TimeRange>> asked;
  ToolContext ctx = m.context();
  // Records what the tool asks for. The id is copied into a string because `asked` is read after
  // the call has returned.
  ctx.quality_issues = [&](std::string_view id, const analysis::TimeRange& r) {
    asked.emplace_back(std::string(id), r);
    // The first issue has no value and must answer null. The number after the value, 0.5 or 0.3,
    // does not appear in the answer. The underexposed issue stays because the beach window is set
    // in the afternoon.
    return std::vector<analysis::QualityIssue>{
        {"shaky", {3 * kSecond, 4 * kSecond}, std::nullopt, 0.5, analysis::IssueSeverity::soft},
        {"underexposed", {2 * kSecond, 3 * kSecond}, 0.25, 0.3, analysis::IssueSeverity::hard}};
  };
  // Both ids shortened; the asset id only starts the full one.
  const auto r = get_window(ctx, parsed(R"({"asset_id": " A1B2 ", "window_id": "beach"})"));
  // The asset id is matched despite its spaces and upper case, and "beach" is found in the middle
  // of w-beach-01. The answer gives both ids in full.
  EXPECT_EQ(shown(r),
            R"({"asset_id":"a1b2c3","cuts_us":[4500000],"kind":"video","name":"a1b2c3.mp4",)"
            R"("observations":[{"at_us":2100000,"index":0,"kind":"observation","text":"海浪","until_us":3000000},)"
            R"({"at_us":null,"index":1,"kind":"inference","text":"傍晚","until_us":4000000},)"
            R"({"at_us":null,"index":2,"kind":"observation","text":"有人","until_us":6500000}],)"
            R"("quality_issues":[{"kind":"shaky","range":{"end_us":4000000,"start_us":3000000},"severity":"soft","value":null},)"
            R"({"kind":"underexposed","range":{"end_us":3000000,"start_us":2000000},"severity":"hard","value":0.25}],)"
            R"("scene":{"best_moments":[{"at_us":2500000,"why":"浪最高"},{"at_us":null,"why":"回头"}],)"
            R"("highlight":{"reason":"光线好","score":4},"light":{"direction":"back"},"time_of_day":"afternoon"},)"
            R"("window":{"description":"海浪拍岸","id":"w-beach-01","range":{"end_us":7000000,"start_us":2000000},"title":"海边"}})");
  // The callback must be asked once, with the full asset id instead of the argument as typed, and
  // with the window's own range from 2000000 to 7000000. The assertion also guards the access to
  // asked[0].
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "a1b2c3");
  EXPECT_EQ(asked[0].second, (analysis::TimeRange{2 * kSecond, 7 * kSecond}));
}

TEST(GetWindow, SceneHoldsOnlyInformativeFacts) {
  struct Case {
    const char* name;
    void (*set)(visual::SceneFacts&);
    const char* scene;
  };
  // Expected in place of a scene when no fact is left to report, so the model gets a note instead
  // of an empty object.
  constexpr const char* kNote = R"({"note":"这个窗口的结果是更早的版本生成的，没有结构化信息；只能看描述和观察。"})";
  const std::vector<Case> cases = {
      {"nothing set", [](visual::SceneFacts&) {}, kNote},
      {"blank detail and a reason without score",
       [](visual::SceneFacts& s) {
         // Whitespace is no detail, and a highlight reason without a score is dropped, so this
         // window counts as having no facts at all.
         s.subject_detail = " \t";
         s.highlight_reason = "好看";
       },
       kNote},
      {"one light fact", [](visual::SceneFacts& s) { s.light.direction = visual::LightDirection::back; },
       R"({"light":{"direction":"back"}})"},
      {"motion speed only", [](visual::SceneFacts& s) { s.subject_motion.speed = visual::MotionSpeed::fast; },
       R"({"subject_motion":{"speed":"fast"}})"},
      {"enumerations, detail and lists",
       [](visual::SceneFacts& s) {
         // Single values, text and lists are set together. The expected keys come in ascending
         // order, not in the order of these assignments.
         s.weather = visual::Weather::rain;
         s.people = visual::PeoplePresence::crowd;
         s.camera = visual::CameraMove::pan;
         s.shot_size = visual::ShotSize::wide;
         s.subject_detail = "红色小船";
         s.mood = {visual::Mood::calm};
         s.visible_text = {{"出口", visual::TextKind::sign, {"e1"}}};
         s.events = {"日落"};
       },
       R"({"camera":"pan","events":["日落"],"mood":["calm"],"people":"crowd","shot_size":"wide",)"
       R"("subject_detail":"红色小船","visible_text":[{"evidence_ids":["e1"],"kind":"sign","text":"出口"}],"weather":"rain"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window for each case keeps facts set by an earlier one from leaking in.
    cr::CatalogWindow w = window("w1", 0, kSecond);
    c.set(w.scene);
    EXPECT_EQ(compact(informative_scene(w)), c.scene);
  }
}

TEST(GetWindow, DarkWindowsLeaveUnderexposureOut) {
  struct Case {
    visual::TimeOfDay time;
    std::vector<std::string> kinds;
  };
  // Night and dusk drop the underexposed issue but keep the overexposed one. An unknown time of
  // day is not taken as dark, so both issues stay.
  const std::vector<Case> cases = {{visual::TimeOfDay::night, {"overexposed"}},
                                   {visual::TimeOfDay::dusk, {"overexposed"}},
                                   {visual::TimeOfDay::afternoon, {"underexposed", "overexposed"}},
                                   {visual::TimeOfDay::unknown, {"underexposed", "overexposed"}}};
  for (const auto& c : cases) {
    // The cases have no names, so a failure is traced by the number of the time of day.
    SCOPED_TRACE(static_cast<int>(c.time));
    Material m;
    cr::CatalogWindow w = window("w1", 0, kSecond);
    w.scene.time_of_day = c.time;
    m.catalog.assets = {video("a1", {w})};
    ToolContext ctx = m.context();
    // Returns the same two issues whatever it is asked, so a difference between the cases can come
    // only from the time of day.
    ctx.quality_issues = [](std::string_view, const analysis::TimeRange&) {
      return std::vector<analysis::QualityIssue>{{"underexposed", {0, kSecond}, 0.1, 0.2, analysis::IssueSeverity::hard},
                                                 {"overexposed", {0, kSecond}, 0.9, 0.8, analysis::IssueSeverity::soft}};
    };
    const auto r = get_window(ctx, parsed(R"({"asset_id": "a1", "window_id": "w1"})"));
    // Stops before *r is read when the lookup failed, and prints the error instead.
    ASSERT_TRUE(r) << shown(r);
    std::vector<std::string> kinds;
    for (const auto& issue : (*r)["quality_issues"].as_array()) kinds.push_back(issue["kind"].as_string());
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(GetWindow, UnresolvedIdsAreNotFound) {
  Material m;
  // The ids are chosen to overlap: "trip-a" begins both assets and "w-0" begins both windows of
  // trip-a1, so neither is unique. "a1" occurs in trip-a1 alone and lets the window rows get past
  // the asset lookup.
  m.catalog.assets = {video("trip-a1", {window("w-01", 0, kSecond), window("w-02", kSecond, 2 * kSecond)}),
                      video("trip-a2", {window("w-01", 0, kSecond)})};
  const ToolContext ctx = m.context();
  // An id that is absent or not text, such as 12 or a list, is reported as empty, so nothing
  // follows the colon. Ambiguous and unknown ids share the same message, which repeats the id as
  // given.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"asset_id": 12, "window_id": "w-01"})", "not_found 素材不存在、未理解或标识不唯一："},
      {R"({"window_id": "w-01"})", "not_found 素材不存在、未理解或标识不唯一："},
      {R"({"asset_id": "trip-a", "window_id": "w-01"})", "not_found 素材不存在、未理解或标识不唯一：trip-a"},
      {R"({"asset_id": "zzz", "window_id": "w-01"})", "not_found 素材不存在、未理解或标识不唯一：zzz"},
      {R"({"asset_id": "a1", "window_id": "w-0"})", "not_found 窗口不存在或标识不唯一：w-0"},
      {R"({"asset_id": "a1", "window_id": "w-09"})", "not_found 窗口不存在或标识不唯一：w-09"},
      {R"({"asset_id": "a1", "window_id": ["w-01"]})", "not_found 窗口不存在或标识不唯一："},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(shown(get_window(ctx, parsed(args))), error);
  }
}

}  // namespace
}  // namespace zo_creative_agent
