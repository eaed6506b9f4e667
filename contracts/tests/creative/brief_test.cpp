/*
 * Fixes the JSON forms of the creative brief, the text of its resume key and the labels of the
 * audio modes. The form cases derive their expected output from one default text by changing a
 * single value. A fully filled brief is then compared with a literal in both directions, so
 * writing and reading are checked against the same text. The resume key tests show which fields of
 * a brief may change without changing its key.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/brief.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_test::check_forms;

// The brief as written when nothing is set. Absent optional fields appear as null, except
// clip_speed, which has no key until it holds a value.
const std::string kDefaultBrief =
    R"({"intent":"","target_duration_us":null,"feedback":null,"previous_plan":null,"skip_understanding":false,)"
    R"("story_kind":null,"aspect":null,"audio_mode":null,"allow_external_material":null,"clarifications":[],)"
    R"("bgm":null,"requirements":null,"planner":null,"from_scratch":false})";

TEST(CreativeBrief, Forms) {
  // Builds an expected text from the default one. The key is passed with its quotes; normally its
  // current value is replaced, and with tail set the pair is added before the closing brace, as
  // clip_speed needs.
  auto with = [](std::string_view key, std::string_view value, bool tail = false) {
    std::string s = kDefaultBrief;
    if (tail) return s.substr(0, s.size() - 1) + "," + std::string(key) + ":" + std::string(value) + "}";
    // The old value is taken to run up to the next comma or closing brace. That works because no
    // default value contains either; a default such as [1,2] would be cut in the middle.
    auto p = s.find(std::string(key) + ":");
    auto e = s.find_first_of(",}", p + key.size() + 1);
    return s.substr(0, p + key.size() + 1) + std::string(value) + s.substr(e);
  };
  // In the ["hi",30000000] row, replace(10, 2, ...) swaps the two quotes of the empty intent,
  // which start at offset 10 after {"intent":. An empty requirements list stays distinct from
  // null, and clip_speed false from an absent one. A whole number written as 30000000.0 is still
  // refused for an integer field. The duplicate intent row carries a third text, which holds the
  // later value, "b".
  check_forms<CreativeBrief>({
      {"{}", kDefaultBrief},
      {"[]", kDefaultBrief},
      {R"({"clip_speed":false})", with(R"("clip_speed")", "false", true)},
      {R"({"clip_speed":null})", kDefaultBrief},
      {R"({"requirements":[]})", with(R"("requirements")", "[]")},
      {R"({"target_duration_us":-5})", with(R"("target_duration_us")", "-5")},
      {R"(["hi",30000000])", with(R"("target_duration_us")", "30000000").replace(10, 2, R"("hi")")},
      {R"({"target_duration_us":30000000.0})",
       "invalid type: floating point `30000000.0`, expected i64"},
      {R"({"story_kind":"Travel"})",
       "unknown variant `Travel`, expected one of `travel`, `daily`, `event`"},
      {R"({"planner":"v3"})", "unknown variant `v3`, expected `v1` or `v2`"},
      {R"({"aspect":"portrait"})", with(R"("aspect")", R"("portrait")")},
      {R"({"audio_mode":{"narration":null}})", with(R"("audio_mode")", R"("narration")")},
      {R"({"intent":null})", "invalid type: null, expected a string"},
      {R"({"clarifications":[["q","a"]]})", with(R"("clarifications")", R"([{"question":"q","answer":"a"}])")},
      {R"({"clarifications":[{"question":"q"}]})", "missing field `answer`"},
      {R"({"clarifications":[["q"]]})",
       "invalid length 1, expected struct Clarification with 2 elements"},
      {R"({"intent":"a","intent":"b"})", "duplicate field `intent`",
       with(R"("intent")", R"("b")")},
      {R"({"x":[1,{"y":2}],"intent":"a"})", with(R"("intent")", R"("a")")},
      {R"([1])", "invalid type: integer `1`, expected a string"},
  });
}

TEST(CreativeBrief, ArrayOfSixteenIsRefused) {
  // The first fifteen elements are valid and match the fifteen fields in order, so only the extra
  // 1 at the end can cause the failure.
  auto r = json::parse<CreativeBrief>(
      R"(["",null,null,null,false,null,null,null,null,[],null,null,null,false,null,1])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "trailing characters");
}

}  // namespace

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;

// Every field holds something other than its default, so a field dropped in writing or reading
// cannot go unnoticed. The comparison is exact, including the two-space indent, the unescaped
// Chinese text and the single-line form of empty lists.
const char* const kFullBrief = R"({
  "intent": "海边的三天",
  "target_duration_us": 60000000,
  "feedback": "more sea",
  "previous_plan": "run-1",
  "skip_understanding": true,
  "story_kind": "travel",
  "aspect": "portrait",
  "audio_mode": "live_with_bgm",
  "allow_external_material": false,
  "clarifications": [
    {
      "question": "who?",
      "answer": "family"
    }
  ],
  "bgm": {
    "in_us": 1000000,
    "out_us": 31000000,
    "plan_on_cues": true,
    "cue_kind": "accents",
    "cues": [
      {
        "t_us": 500000,
        "strength": 0.75
      }
    ],
    "song_id": "s1",
    "title": "Song",
    "topics": [
      "sea"
    ],
    "bpm": 96.5,
    "brightness": "bright",
    "energy": [
      {
        "start_us": 0,
        "end_us": 30000000,
        "level": "high",
        "rms_db": -12.0
      }
    ],
    "lyrics": {
      "format": "lrc",
      "lines": [
        {
          "start_us": 0,
          "end_us": 2000000,
          "text": "la"
        }
      ]
    }
  },
  "requirements": [
    {
      "id": "q1",
      "text": "more sea",
      "edit_plan": "b2",
      "affected_beats": [],
      "merged_from": [
        "q0"
      ],
      "source_run_id": "run-1",
      "active": false
    }
  ],
  "planner": "v2",
  "from_scratch": true,
  "clip_speed": true
})";

TEST(CreativeBrief, GoldenPrettyText) {
  CreativeBrief b;
  b.intent = "海边的三天";
  b.target_duration_us = 60'000'000;
  b.feedback = "more sea";
  b.previous_plan = "run-1";
  b.skip_understanding = true;
  b.story_kind = StoryKind::travel;
  b.aspect = AspectChoice::portrait;
  b.audio_mode = AudioMode::live_with_bgm;
  b.allow_external_material = false;
  b.clarifications = {{"who?", "family"}};
  // The music part is built separately and then copied into the brief, so it must be complete
  // before that assignment.
  bgm::BriefBgm m;
  m.in_us = 1'000'000;
  m.out_us = 31'000'000;
  m.plan_on_cues = true;
  m.cue_kind = bgm::CueKind::accents;
  m.cues = {{500'000, 0.75}};
  m.song_id = "s1";
  m.title = "Song";
  m.topics = {"sea"};
  m.bpm = 96.5;
  m.brightness = "bright";
  // The level is given as the integer -12 but is written as -12.0, since it is a floating-point
  // field.
  m.energy = {{0, 30'000'000, "high", -12}};
  m.lyrics = bgm::Lyrics{bgm::LyricsFormat::lrc, {{0, 2'000'000, "la"}}};
  b.bgm = m;
  // Positional values: the empty list is affected_beats and the one holding "q0" is merged_from.
  // Swapping the two would still compile and fail only in the text comparison.
  b.requirements = std::vector<PlanRequirement>{{"q1", "more sea", "b2", {}, {"q0"}, "run-1", false}};
  b.planner = PlannerVersion::v2;
  b.from_scratch = true;
  b.clip_speed = true;
  auto pretty = to_json_pretty(b);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, kFullBrief);
  // Reads the literal, not the text just written, so a matching mistake in writer and reader
  // cannot hide.
  auto back = from_json<CreativeBrief>(kFullBrief);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, b);
}

TEST(CreativeBrief, ResumeKeyIgnoresTheRunOnlyFields) {
  CreativeBrief a;
  a.intent = "x";
  a.story_kind = StoryKind::daily;
  CreativeBrief b = a;
  // These five fields do not enter the resume key. All are moved away from their defaults at once,
  // so if one of them did count, the equality below would fail.
  b.previous_plan = "r0";
  b.requirements = std::vector<PlanRequirement>{};
  b.from_scratch = true;
  b.feedback = "f";
  b.skip_understanding = true;
  EXPECT_EQ(*resume_key(a), *resume_key(b));
  // The key is a compact JSON object with sorted keys, not a hash. Fields that are unset but do
  // count, such as bgm and planner, appear as null.
  EXPECT_EQ(*resume_key(a),
            R"({"allow_external_material":null,"aspect":null,"audio_mode":null,"bgm":null,"clarifications":[],)"
            R"("intent":"x","planner":null,"story_kind":"daily","target_duration_us":null})");
  // Setting clip_speed changes the key even when the value is false, so unset and false count as
  // different requests.
  b.clip_speed = false;
  EXPECT_NE(*resume_key(a), *resume_key(b));
}

TEST(AudioMode, LabelsAndForms) {
  // Each label carries the JSON name in brackets after the Chinese wording, so the two must change
  // together.
  EXPECT_EQ(audio_mode_label(AudioMode::music_only), "纯音乐（music_only）");
  EXPECT_EQ(audio_mode_label(AudioMode::live_with_bgm), "现场声＋BGM（live_with_bgm）");
  EXPECT_EQ(audio_mode_label(AudioMode::narration), "旁白（narration）");
  auto bad = json::parse<AudioMode>(R"("voice")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `voice`, expected one of `music_only`, `live_with_bgm`, `narration`");
}

}  // namespace
