#include "zo_understanding/scene_facts.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zo_contracts/tool_error.hpp"

namespace {

using namespace zo_contracts::visual;
namespace json = zo_contracts::json;
using zo_understanding::AdjustmentNotes;
using zo_understanding::normalize_scene_facts;
using zo_understanding::resolve_scene_evidence;

const std::vector<std::string> kTwoFrames = {"w1:f1", "w1:f2"};
const std::vector<std::string> kOneFrame = {"w1:f1"};
const std::vector<std::string> kNoFrames = {};

struct Row {
  std::string name;
  std::string scene;  // JSON text; empty for a reply without "scene"
  std::vector<std::string> frames;
  std::function<void(SceneFacts&)> expected;
  std::string notes;
};

std::string facts_text(const SceneFacts& f) { return *zo_contracts::to_json(f); }

void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<json::Value> scene;
    if (!row.scene.empty()) {
      auto v = json::parse_value(row.scene);
      ASSERT_TRUE(v) << row.scene;
      scene = std::move(*v);
    }
    std::vector<std::string> known = row.frames;
    known.push_back("w1:local-person");
    known.push_back("metadata-location");
    AdjustmentNotes notes;
    const SceneFacts facts = normalize_scene_facts(scene ? &*scene : nullptr, row.frames, known, notes);
    SceneFacts expected;
    row.expected(expected);
    EXPECT_EQ(facts_text(facts), facts_text(expected));
    EXPECT_EQ(*json::write_value(json::Value(json::Array(notes.begin(), notes.end()))), row.notes);
  }
}

const auto nothing = [](SceneFacts&) {};

TEST(SceneFactReading, MissingAndEnumeratedFields) {
  run({
      {"no scene", "", kTwoFrames, nothing, R"([{"kind":"scene_missing"}])"},
      {"scene null", "null", kTwoFrames, nothing, R"([{"kind":"scene_missing"}])"},
      {"scene as text, one frame", R"("sunny")", kOneFrame, nothing, R"([{"kind":"scene_missing"}])"},
      {"empty object", "{}", kTwoFrames, nothing, "[]"},
      {"spelled two ways", R"({"weather":"Partly Cloudy","setting":"partly-cloudy","time_of_day":"Late-Night"})",
       kTwoFrames,
       [](SceneFacts& f) {
         f.weather = Weather::partly_cloudy;
         f.time_of_day = TimeOfDay::night;
       },
       R"([{"kind":"value_defaulted","scene":"setting","was":"partly-cloudy"}])"},
      {"no Chinese weather", R"({"weather":"多云"})", kTwoFrames, nothing,
       R"([{"kind":"value_defaulted","scene":"weather","was":"多云"}])"},
      {"unknown words and other types", R"({"weather":"N/A","setting":"Unknown","people":"","subject":3,"camera":null})",
       kTwoFrames, nothing, "[]"},
      {"light and motion members",
       R"({"light":{"direction":"Back Light","quality":"bogus","look":"golden"},"subject_motion":{"direction":"to-left","speed":"Quick"}})",
       kTwoFrames,
       [](SceneFacts& f) {
         f.light = {LightDirection::back, LightQuality::unknown, LightLook::golden_hour};
         f.subject_motion = {MotionDirection::left, MotionSpeed::fast};
       },
       R"([{"kind":"value_defaulted","scene":"light.quality","was":"bogus"}])"},
      {"light and motion as text", R"({"light":"soft","subject_motion":"left"})", kOneFrame, nothing, "[]"},
      {"one frame: camera noted after every enumerated field", R"({"camera":"Push In","depth_of_field":"bogus"})",
       kOneFrame, nothing,
       R"([{"kind":"value_defaulted","scene":"depth_of_field","was":"bogus"},)"
       R"({"kind":"single_frame","scene":"camera","was":"push_in"}])"},
      {"one frame keeps an aerial shot", R"({"camera":"drone"})", kOneFrame,
       [](SceneFacts& f) { f.camera = CameraMove::aerial; }, "[]"},
      {"two frames keep the camera", R"({"camera":"Push In"})", kTwoFrames,
       [](SceneFacts& f) { f.camera = CameraMove::push_in; }, "[]"},
      {"one frame: subject motion", R"({"subject_motion":{"direction":"left","speed":"unknown"}})", kOneFrame, nothing,
       R"([{"kind":"single_frame","scene":"subject_motion","was":{"direction":"left","speed":"unknown"}}])"},
      {"no frames: camera and motion", R"({"camera":"pan","subject_motion":{"speed":"slow"}})", kNoFrames, nothing,
       R"([{"kind":"single_frame","scene":"camera","was":"pan"},)"
       R"({"kind":"single_frame","scene":"subject_motion","was":{"direction":"unknown","speed":"slow"}}])"},
  });
}

TEST(SceneFactReading, ListsAndTexts) {
  run({
      {"mood truncated to two distinct", R"({"mood":["calm","Calm","epic","warm"]})", kTwoFrames,
       [](SceneFacts& f) { f.mood = {Mood::calm, Mood::epic}; },
       R"([{"kind":"list_truncated","scene":"mood","was":3}])"},
      {"mood as one text", R"({"mood":"happy","composition":["居中",7,"thirds"]})", kTwoFrames,
       [](SceneFacts& f) {
         f.mood = {Mood::joyful};
         f.composition = {Composition::centered, Composition::rule_of_thirds};
       },
       "[]"},
      {"unknown word skipped, unmatched noted", R"({"mood":["unknown","bored"]})", kTwoFrames, nothing,
       R"([{"kind":"value_defaulted","scene":"mood","was":"bored"}])"},
      {"detail cut back inside a word", R"({"subject_detail":"a red umbrella on the rainy street"})", kTwoFrames,
       [](SceneFacts& f) { f.subject_detail = "a red umbrella on"; }, "[]"},
      {"detail cut at a space", R"({"subject_detail":" a red umbrella on a rainy street"})", kTwoFrames,
       [](SceneFacts& f) { f.subject_detail = "a red umbrella on a"; }, "[]"},
      {"Chinese detail", R"({"subject_detail":"一把红色的雨伞放在下雨的街道上旁边还有一只猫和一条狗在玩耍很开心"})", kTwoFrames,
       [](SceneFacts& f) { f.subject_detail = "一把红色的雨伞放在下雨的街道上旁边还有一"; }, "[]"},
      {"ASCII word then Chinese", R"({"subject_detail":"big red umbrella abc雨伞街道"})", kTwoFrames,
       [](SceneFacts& f) { f.subject_detail = "big red umbrella"; }, "[]"},
      {"one long word", R"({"subject_detail":"abcdefghijklmnopqrstuvwxyz"})", kTwoFrames,
       [](SceneFacts& f) { f.subject_detail = "abcdefghijklmnopqrst"; }, "[]"},
      {"visible texts: duplicates by case, evidence defaulted to frames",
       R"({"visible_text":["EXIT",{"text":"exit","kind":"sign"}]})", kTwoFrames,
       [](SceneFacts& f) { f.visible_text = {{"EXIT", TextKind::other, kTwoFrames}}; },
       R"([{"index":0,"kind":"evidence_defaulted_to_frames","scene":"visible_text"}])"},
      {"visible text evidence completed silently",
       R"({"visible_text":[{"text":" OPEN ","kind":"Sign","evidence_ids":["f2","f2","nope","w1:f1"]},{"text":" "},5]})",
       kTwoFrames,
       [](SceneFacts& f) { f.visible_text = {{"OPEN", TextKind::sign, {"w1:f2", "w1:f1"}}}; },
       R"([{"index":1,"kind":"entry_dropped","scene":"visible_text"},)"
       R"({"index":2,"kind":"entry_dropped","scene":"visible_text"}])"},
      {"no frames: visible text keeps no evidence", R"({"visible_text":[{"text":"A","evidence_ids":["x"]}]})",
       kNoFrames, [](SceneFacts& f) { f.visible_text = {{"A", TextKind::other, {}}}; },
       R"([{"index":0,"kind":"evidence_defaulted_to_frames","scene":"visible_text"}])"},
      {"eight visible texts, the rest unread",
       R"({"visible_text":[{"text":"1","evidence_ids":["f1"]},{"text":"2","evidence_ids":["f1"]},)"
       R"({"text":"3","evidence_ids":["f1"]},{"text":"4","evidence_ids":["f1"]},{"text":"5","evidence_ids":["f1"]},)"
       R"({"text":"6","evidence_ids":["f1"]},{"text":"7","evidence_ids":["f1"]},{"text":"8","evidence_ids":["f1"]},)"
       R"("",{"text":"10"}]})",
       kTwoFrames,
       [](SceneFacts& f) {
         for (int i = 1; i <= 8; ++i) f.visible_text.push_back({std::to_string(i), TextKind::other, {"w1:f1"}});
       },
       "[]"},
      {"events: trimmed, clipped, distinct, five",
       R"({"events":[" jump ","jump",{"text":"run"},{"x":1},"","a","b","c","d"]})", kTwoFrames,
       [](SceneFacts& f) { f.events = {"jump", "run", "a", "b", "c"}; }, "[]"},
      {"long event clipped", std::string(R"({"events":[")") + std::string(90, 'x') + R"("]})", kTwoFrames,
       [](SceneFacts& f) { f.events = {std::string(80, 'x')}; }, "[]"},
  });
}

TEST(SceneFactReading, HighlightAndBestMoments) {
  run({
      {"score and reason", R"({"highlight":4,"highlight_reason":" sunset over the bay "})", kTwoFrames,
       [](SceneFacts& f) {
         f.highlight = 4;
         f.highlight_reason = "sunset over the bay";
       },
       "[]"},
      {"object with a text score, halves away from zero",
       R"({"highlight":{"score":" 4.5 ","reason":"best light"},"highlight_reason":"other"})", kTwoFrames,
       [](SceneFacts& f) {
         f.highlight = 5;
         f.highlight_reason = "best light";
       },
       "[]"},
      {"object without reason takes the scene's", R"({"highlight":{"score":"+2e0"},"highlight_reason":"why"})",
       kTwoFrames,
       [](SceneFacts& f) {
         f.highlight = 2;
         f.highlight_reason = "why";
       },
       "[]"},
      {"half rounds up to one", R"({"highlight":0.5})", kTwoFrames, [](SceneFacts& f) { f.highlight = 1; }, "[]"},
      {"out of range", R"({"highlight":7,"highlight_reason":"x"})", kTwoFrames, nothing,
       R"([{"kind":"score_dropped","scene":"highlight","was":7.0}])"},
      {"negative", R"({"highlight":"-1"})", kTwoFrames, nothing,
       R"([{"kind":"score_dropped","scene":"highlight","was":-1.0}])"},
      {"not a number", R"({"highlight":true,"highlight_reason":"x"})", kTwoFrames, nothing, "[]"},
      {"unparsable text keeps no reason", R"({"highlight":"4 stars","highlight_reason":"x"})", kTwoFrames, nothing,
       "[]"},
      {"NaN text", R"({"highlight":"NaN"})", kTwoFrames, nothing,
       R"([{"kind":"score_dropped","scene":"highlight","was":null}])"},
      {"infinity text", R"({"highlight":"-Infinity"})", kTwoFrames, nothing,
       R"([{"kind":"score_dropped","scene":"highlight","was":null}])"},
      {"beyond the double range", R"({"highlight":"1e400"})", kTwoFrames, nothing,
       R"([{"kind":"score_dropped","scene":"highlight","was":null}])"},
      {"below the double range", R"({"highlight":"-1e-400"})", kTwoFrames, nothing,
       R"([{"kind":"score_dropped","scene":"highlight","was":-0.0}])"},
      {"reason alone is discarded", R"({"highlight_reason":"why"})", kTwoFrames, nothing, "[]"},
      {"best moments: three kept, later drops still noted",
       R"({"best_moments":[{"evidence_ids":["f1"],"why":" a "},{"evidence_ids":["w1:f2","metadata-location"]},)"
       R"({"evidence_ids":["f2"],"why":3},{"evidence_ids":["f1"],"why":"d"},{"evidence_ids":["metadata-location"]},"x"]})",
       kTwoFrames,
       [](SceneFacts& f) {
         f.best_moments = {{{"w1:f1"}, "a"}, {{"w1:f2"}, ""}, {{"w1:f2"}, ""}};
       },
       R"([{"index":4,"kind":"entry_dropped","reason":"no frame","scene":"best_moments"},)"
       R"({"index":5,"kind":"entry_dropped","reason":"no frame","scene":"best_moments"}])"},
  });
}

TEST(SceneFactReading, ResolveSceneEvidence) {
  const std::vector<std::string> frames = {"w1:f1", "w1:f2"};
  const std::vector<std::string> known = {"w1:f1", "w1:f2", "w1:local-person", "w2:local-person", "metadata-location"};
  struct Case {
    std::string cited;
    bool frames_only;
    std::vector<std::string> expected;
  };
  const std::vector<Case> rows = {
      {R"(["f2","w1:f1","f2"])", false, {"w1:f2", "w1:f1"}},
      {R"(["local-person"])", false, {}},
      {R"(["metadata-location","w1:local-person"])", false, {"metadata-location", "w1:local-person"}},
      {R"(["metadata-location","f1"])", true, {"w1:f1"}},
      {R"([" f1",1,null])", false, {}},
      {R"("f1")", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cited);
    const auto v = json::parse_value(row.cited);
    EXPECT_EQ(resolve_scene_evidence(&*v, frames, known, row.frames_only), row.expected);
  }
  EXPECT_TRUE(resolve_scene_evidence(nullptr, frames, known, false).empty());
}

}  // namespace
