/*
 * Covers the JSON forms of the creative script and the parts nested in it, then compares one
 * filled script with its complete pretty-printed text. The small types are tested first, with
 * tables of input and expected text or error message, and the script tests build on the same
 * rules. The last test uses a builder function and a golden string that have to be changed
 * together. One field, shot_count, is accepted on input but left out on output, which is why the
 * comparisons after reading back need an adjusted copy.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/script.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_test::check_forms;

// Unknown keys are refused here, so a misspelt optional key gives an error and is not silently
// dropped.
TEST(CutPlan, Forms) {
  // The two totals and the two step limits are written as null when unset, but step_us is left
  // out, so it does not appear in this text.
  const std::string min =
      R"({"duration_basis":"target","total_min_us":null,"total_max_us":null,"rhythm":"fast","shot_min_us":1000000,)"
      R"("shot_max_us":3000000,"reason":"r","beats":[],"shot_min_steps":null,"shot_max_steps":null})";
  const char* in_min =
      R"({"duration_basis":"target","rhythm":"fast","shot_min_us":1000000,"shot_max_us":3000000,"reason":"r"})";
  // Cuts off the closing brace, adds the tail and closes the object again. This works for step_us
  // because it is the last key written; the tail has to bring its own leading comma.
  auto with_tail = [&](std::string_view tail) { return min.substr(0, min.size() - 1) + std::string(tail) + "}"; };
  // Reading checks types, not sense: the signed shot_min_us accepts -1, while the unsigned
  // shot_min_steps refuses it. A number with a decimal point, such as 1500000.0, is refused for an
  // integer field even though its value is whole. The array form needs its first seven elements,
  // up to reason, so six elements fail.
  check_forms<CutPlan>({
      {in_min, min},
      {R"({"duration_basis":"target","rhythm":"fast","shot_min_us":1000000,"shot_max_us":3000000,"reason":"r","step_us":null})",
       min},
      {R"({"duration_basis":"target","rhythm":"fast","shot_min_us":1000000,"shot_max_us":3000000,"reason":"r","step_us":500000})",
       with_tail(R"(,"step_us":500000)")},
      {R"(["range",10000000,20000000,"medium",-1,3000000,"r"])",
       R"({"duration_basis":"range","total_min_us":10000000,"total_max_us":20000000,"rhythm":"medium","shot_min_us":-1,)"
       R"("shot_max_us":3000000,"reason":"r","beats":[],"shot_min_steps":null,"shot_max_steps":null})"},
      {R"(["range",null,null,"medium",1,3])", "invalid length 6, expected struct CutPlan with 11 elements"},
      {R"({"duration_basis":"target","rhythm":"fast","shot_min_us":1,"shot_max_us":3,"reason":"r","shot_count":2})",
       "unknown field `shot_count`, expected one of `duration_basis`, `total_min_us`, `total_max_us`, `rhythm`, "
       "`shot_min_us`, `shot_max_us`, `reason`, `beats`, `shot_min_steps`, `shot_max_steps`, `step_us`"},
      {R"({"duration_basis":"music","rhythm":"fast","shot_min_us":1,"shot_max_us":3,"reason":"r"})",
       "unknown variant `music`, expected one of `bgm`, `target`, `range`, `free`"},
      {R"({"duration_basis":"bgm","rhythm":"fast","shot_min_us":1500000.0,"shot_max_us":3,"reason":"r"})",
       "invalid type: floating point `1500000.0`, expected i64"},
      {R"({"duration_basis":"bgm","rhythm":"fast","shot_min_us":1,"shot_max_us":3,"reason":"r","beats":null})",
       "invalid type: null, expected a sequence"},
      {R"({"duration_basis":"bgm","rhythm":"fast","shot_min_us":1,"shot_max_us":3})", "missing field `reason`"},
      {R"({"duration_basis":"bgm","rhythm":"fast","shot_min_us":1,"shot_max_us":3,"reason":"r","shot_min_steps":-1})",
       "invalid value: integer `-1`, expected u32"},
  });
}

TEST(BeatShotsAndGroups, Forms) {
  // The first rows show that shot_count is read but does not reach the output: the array "b1", 4,
  // 8 comes back with steps 8 and no 4. It still takes part in input checks, so giving it twice is
  // a duplicate field. Steps may be 0, which stays different from null.
  check_forms<BeatShots>({
      {R"({"beat_id":"b1","shot_count":4})", R"({"beat_id":"b1","steps":null})"},
      {R"({"beat_id":"b1","steps":0})", R"({"beat_id":"b1","steps":0})"},
      {R"(["b1",4,8])", R"({"beat_id":"b1","steps":8})"},
      {R"({"beat_id":"b1","steps":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"beat_id":"b1","steps":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"beat_id":"b1","steps":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"beat_id":"b1","shot_count":1,"shot_count":2})", "duplicate field `shot_count`",
       R"({"beat_id":"b1","steps":null})"},
      {R"({"beat_id":"b1","x":1})", "unknown field `x`, expected one of `beat_id`, `shot_count`, `steps`"},
      {R"([])", "invalid length 0, expected struct BeatShots with 3 elements"},
  });
  // The table compares text, where shot_count no longer shows, so the field is checked here
  // directly on the parsed object.
  auto kept = json::parse<BeatShots>(R"({"beat_id":"b1","shot_count":4})");
  ASSERT_TRUE(kept);
  // The field may be empty, and an empty one does not equal 4, so this also proves that a value is
  // present.
  EXPECT_EQ(kept->shot_count, 4u);
  auto v = json::to_value(*kept);
  ASSERT_TRUE(v);
  // A null pointer means the key is absent, not that it is present with a null value. The value
  // form thus drops the field just as the text does.
  EXPECT_EQ(v->find("shot_count"), nullptr);

  // A group without an order is "free". That default covers a missing key only; an explicit null
  // is an error. A time order is not required to come with a reason, since time_reason is simply
  // null when unset.
  check_forms<BeatGroup>({
      {R"({"group_id":"g1"})", R"({"group_id":"g1","order":"free","time_reason":null})"},
      {R"(["g1"])", R"({"group_id":"g1","order":"free","time_reason":null})"},
      {R"(["g1","time","dawn to dusk"])", R"({"group_id":"g1","order":"time","time_reason":"dawn to dusk"})"},
      {R"({"group_id":"g1","order":"chrono"})", "unknown variant `chrono`, expected `free` or `time`"},
      {R"({"group_id":"g1","order":null})", "expected value", "invalid type: null, expected string or map",
       "invalid type: null, expected string or map"},
  });
}

// The expected text for the shortest accepted beat. The music mood becomes an empty string,
// whereas narration and connects_to_previous become null, so the two kinds of empty must not be
// swapped. A target duration of 0 is accepted and kept.
const std::string kBeat =
    R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep","music_mood":"",)"
    R"("narration":null},"target_duration_us":0,"order_basis":"o","feasibility":[],"groups":[],)"
    R"("connects_to_previous":null})";

TEST(ScriptBeat, Forms) {
  // Kept apart because the unknown-key message prints the full list of keys in field order. A new
  // beat field has to be added here and, if it is written when unset, in the text above.
  const char* keys =
      "one of `id`, `role`, `purpose`, `visual_needs`, `sound`, `target_duration_us`, `order_basis`, "
      "`feasibility`, `groups`, `connects_to_previous`";
  // Eight elements are enough in array form, and nested parts may be arrays as well, so "keep"
  // alone in brackets is a whole sound. Errors inside a nested part come out with that part's own
  // message, as with the missing live_audio or the one-element source. For the repeated purpose,
  // the expected text is cut at the first quoted p, three characters are skipped, and a quoted q
  // is put in their place.
  check_forms<ScriptBeat>({
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep"},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[]})",
       kBeat},
      {R"(["b1","open","p",[],["keep"],0,"o",[]])", kBeat},
      {R"(["b1","open","p",[],["keep"],0,"o"])", "invalid length 7, expected struct ScriptBeat with 10 elements"},
      {R"(["b1","open","p",[],["keep"],0,"o",[],[],null,1])", "trailing characters",
       "invalid length 11, expected fewer elements in array",
       "invalid length 11, expected 10 elements in sequence"},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep"},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[],"reason":"x"})",
       std::string("unknown field `reason`, expected ") + keys},
      {R"({"id":"b1","role":"open","purpose":"p","purpose":"q","visual_needs":[],"sound":{"live_audio":"keep"},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[]})",
       "duplicate field `purpose`", kBeat.substr(0, kBeat.find(R"("p")")) + R"("q")" + kBeat.substr(kBeat.find(R"("p")") + 3)},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep","volume":1},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[]})",
       "unknown field `volume`, expected one of `live_audio`, `music_mood`, `narration`"},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"music_mood":"m"},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[]})",
       "missing field `live_audio`"},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"Keep"},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[]})",
       "unknown variant `Keep`, expected `keep` or `mute`"},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep","music_mood":null},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[]})",
       "invalid type: null, expected a string"},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep"},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[],"groups":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep"},)"
       R"("target_duration_us":0.5,"order_basis":"o","feasibility":[]})",
       "invalid type: floating point `0.5`, expected i64"},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep"},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[["a1"]]})",
       "invalid length 1, expected struct BeatSource with 2 elements"},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep"},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[],"connects_to_previous":{"kind":"place"}})",
       "missing field `how`"},
      {R"({"id":"b1","role":"open","purpose":"p","visual_needs":[],"sound":{"live_audio":"keep"},)"
       R"("target_duration_us":0,"order_basis":"o","feasibility":[],"connects_to_previous":{"kind":"place","how":"h","x":1}})",
       "unknown field `x`, expected `kind` or `how`"},
  });
  // Shows that the sound can also be read by itself, with the enum given as an object with one key
  // and null.
  check_forms<BeatSound>({
      {R"({"live_audio":{"mute":null},"narration":null})", R"({"live_audio":"mute","music_mood":"","narration":null})"},
      {R"(["mute","m","n"])", R"({"live_audio":"mute","music_mood":"m","narration":"n"})"},
  });
  // Array input is written back as an object with named keys; the array form is for reading only.
  check_forms<BeatSource>({{R"(["a1","w1"])", R"({"asset_id":"a1","window_id":"w1"})"}});
}

// The eight required keys of a script.
const char* const kRequired =
    R"("story_kind":"travel","aspect":"portrait","audio_mode":"live_with_bgm","title":"t","theme":"th",)"
    R"("intent_assessment":"i","recommendation":"rec")";

// Puts extra keys between the required ones and beats. The extra text must be empty or begin with
// a comma. Since beats is added at the end, an extra text that also holds beats makes a duplicate
// on purpose.
std::string script_with(std::string_view more) {
  return std::string("{") + kRequired + std::string(more) + R"(,"beats":[]})";
}

TEST(CreativeScript, Forms) {
  // Shows what is filled in for a script with only its required keys: empty lists, empty strings
  // for the two notes, and null for style, tone, cut_plan and story. Beats is written last,
  // although an empty list is enough to satisfy it.
  const std::string min =
      std::string("{") + kRequired +
      R"(,"alternatives":[],"adjustments":[],"style":null,"tone":null,"revision_summary":"","requirements_note":"",)"
      R"("requirements":[],"cut_plan":null,"story":null,"beats":[]})";
  // For a second audio_mode with the value "voice", one outcome stops at the repeated key, while
  // the other takes the last value and then fails because it is no known mode. The story row cuts
  // the minimal text before its null story and adds a new ending, which must repeat the beats key
  // because that comes after story. In array form the required beats is the 17th and last element,
  // so nothing can be left off and 16 elements fail.
  check_forms<CreativeScript>({
      {script_with("").c_str(), min},
      {script_with(R"(,"style":null,"tone":null,"cut_plan":null,"story":null)").c_str(), min},
      {script_with(R"(,"revision_summary":null)").c_str(), "invalid type: null, expected a string"},
      {script_with(R"(,"alternatives":null)").c_str(), "invalid type: null, expected a sequence"},
      {(std::string("{") + kRequired + "}").c_str(), "missing field `beats`"},
      {script_with(R"(,"beats":[])").c_str(), "duplicate field `beats`", min},
      {script_with(R"(,"style_notes":"x")").c_str(),
       "unknown field `style_notes`, expected one of `story_kind`, `aspect`, `audio_mode`, `title`, `theme`, "
       "`intent_assessment`, `recommendation`, `alternatives`, `adjustments`, `style`, `tone`, `revision_summary`, "
       "`requirements_note`, `requirements`, `cut_plan`, `story`, `beats`"},
      {script_with(R"(,"story":{"logline":"l","arc":{"emotional":null}})").c_str(),
       min.substr(0, min.find(R"("story":null)")) + R"("story":{"logline":"l","arc":"emotional"},"beats":[]})"},
      {script_with(R"(,"story":{"logline":"l","arc":"Emotional"})").c_str(),
       "unknown variant `Emotional`, expected one of `itinerary`, `spatial`, `emotional`, `contrast`, `other`"},
      {script_with(R"(,"story":{"logline":"l","arc":"other","x":1})").c_str(),
       "unknown field `x`, expected `logline` or `arc`"},
      {script_with(R"(,"adjustments":[{"change":"c"}])").c_str(), "missing field `reason`"},
      {script_with(R"(,"adjustments":[{"change":"c","reason":"r","why":"w"}])").c_str(),
       "unknown field `why`, expected `change` or `reason`"},
      {script_with(R"(,"adjustments":[["c"]])").c_str(),
       "invalid length 1, expected struct ScriptAdjustment with 2 elements"},
      {script_with(R"(,"audio_mode":"voice")").c_str(), "duplicate field `audio_mode`",
       "unknown variant `voice`, expected one of `music_only`, `live_with_bgm`, `narration`"},
      {R"(["travel","portrait","narration","t","th","i","rec",[],[],null,null,"","",[],null,null])",
       "invalid length 16, expected struct CreativeScript with 17 elements"},
      {R"("script")", "invalid type: string \"script\", expected struct CreativeScript"},
  });
}

// Builds the script that the golden text below describes. It has both set and unset optional
// fields, non-ASCII text and two different beats, so the output covers each of these cases. Any
// change here needs the same change in the golden text.
CreativeScript full_script() {
  CreativeScript s;
  s.story_kind = StoryKind::travel;
  s.aspect = AspectChoice::portrait;
  s.audio_mode = AudioMode::music_only;
  s.title = "海边三日";
  s.theme = "slow days";
  s.intent_assessment = "a calm trip";
  s.recommendation = "follow the days";
  // The nested braces fill fields by position, here and in the lists below. Moving a field in one
  // of these types can therefore put a value in the wrong place without a compile error when the
  // types match.
  s.alternatives = {{"places", "by place"}};
  s.adjustments = {{"b2：画面需求从「海」改为「海；船」", "more variety"}};
  // Of the nine parameters, the two left empty do not appear in the output, which has seven. The
  // empty adjustment after them is written as null. The shares 0.5 and 0.25 have exact binary
  // values, so they print short and compare equal after reading.
  s.style = ScriptStyle{"calm", "fits", StyleParams{2'000'000, 5'000'000, 3'000'000, 0.5, 0.25, 2, std::nullopt, 3, std::nullopt},
                        std::nullopt};
  s.tone = bgm::AudioTone{"warm", "local", {}, ""};
  // requirements_note is not set in this function, so the golden text shows it as an empty string.
  s.revision_summary = "first";
  s.requirements = {{"q1", "more sea", "b2 gets sea shots", {"b2"}, {}, "run-0", true}};
  // Filled as a separate object and copied into the script afterwards, so changes to it must come
  // before that assignment. The two totals stay unset and are written as null.
  CutPlan cp;
  cp.duration_basis = DurationBasis::bgm;
  cp.rhythm = Rhythm::slow;
  cp.shot_min_us = 2'000'000;
  cp.shot_max_us = 4'000'000;
  cp.reason = "music";
  // The 3 is shot_count and the 4 is steps. Only the 4 appears in the golden text.
  cp.beats = {{"b1", 3, 4}};
  cp.shot_min_steps = 2;
  cp.shot_max_steps = 4;
  // The numbers fit together: 2 steps of 1,000,000 give the shortest shot of 2,000,000, and 4
  // steps give the longest of 4,000,000.
  cp.step_us = 1'000'000;
  s.cut_plan = cp;
  s.story = Story{"three days by the sea", ArcKind::itinerary};
  ScriptBeat b;
  b.id = "b1";
  b.role = "opening";
  b.purpose = "arrive";
  b.visual_needs = {"sea", "road"};
  b.sound = {LiveAudio::mute, "soft", std::nullopt};
  b.target_duration_us = 4'000'000;
  b.order_basis = "day one";
  b.feasibility = {{"a1", "w1"}};
  b.groups = {{"g1", GroupOrder::time, "the drive"}};
  // Stores a copy, so the same object can be changed below for the second beat without touching
  // the first.
  s.beats.push_back(b);
  b.id = "b2";
  // The second beat keeps the role, sound, duration and sources of the first. Clearing the groups
  // and setting a connection swaps which of the two is filled, so both the empty and the filled
  // form of each appear in the output.
  b.groups.clear();
  b.connects_to_previous = Connection{ConnectionKind::place, "same beach"};
  s.beats.push_back(b);
  return s;
}

// Compared character by character: two spaces per level, a space after the colon, empty lists on
// one line, and no line break after the last brace. The non-ASCII text stands as it is, without
// escape codes. An editor that reindents this string would break the test.
const char* const kFullScript = R"({
  "story_kind": "travel",
  "aspect": "portrait",
  "audio_mode": "music_only",
  "title": "海边三日",
  "theme": "slow days",
  "intent_assessment": "a calm trip",
  "recommendation": "follow the days",
  "alternatives": [
    {
      "name": "places",
      "summary": "by place"
    }
  ],
  "adjustments": [
    {
      "change": "b2：画面需求从「海」改为「海；船」",
      "reason": "more variety"
    }
  ],
  "style": {
    "id": "calm",
    "reason": "fits",
    "params": {
      "shot_min_us": 2000000,
      "shot_max_us": 5000000,
      "shot_target_us": 3000000,
      "day_coverage_min": 0.5,
      "people_share_min": 0.25,
      "asset_uses_max": 2,
      "camera_moves_min": 3
    },
    "adjustment": null
  },
  "tone": {
    "description": "warm",
    "source": "local",
    "references": [],
    "lyrics_imagery": ""
  },
  "revision_summary": "first",
  "requirements_note": "",
  "requirements": [
    {
      "id": "q1",
      "text": "more sea",
      "edit_plan": "b2 gets sea shots",
      "affected_beats": [
        "b2"
      ],
      "merged_from": [],
      "source_run_id": "run-0",
      "active": true
    }
  ],
  "cut_plan": {
    "duration_basis": "bgm",
    "total_min_us": null,
    "total_max_us": null,
    "rhythm": "slow",
    "shot_min_us": 2000000,
    "shot_max_us": 4000000,
    "reason": "music",
    "beats": [
      {
        "beat_id": "b1",
        "steps": 4
      }
    ],
    "shot_min_steps": 2,
    "shot_max_steps": 4,
    "step_us": 1000000
  },
  "story": {
    "logline": "three days by the sea",
    "arc": "itinerary"
  },
  "beats": [
    {
      "id": "b1",
      "role": "opening",
      "purpose": "arrive",
      "visual_needs": [
        "sea",
        "road"
      ],
      "sound": {
        "live_audio": "mute",
        "music_mood": "soft",
        "narration": null
      },
      "target_duration_us": 4000000,
      "order_basis": "day one",
      "feasibility": [
        {
          "asset_id": "a1",
          "window_id": "w1"
        }
      ],
      "groups": [
        {
          "group_id": "g1",
          "order": "time",
          "time_reason": "the drive"
        }
      ],
      "connects_to_previous": null
    },
    {
      "id": "b2",
      "role": "opening",
      "purpose": "arrive",
      "visual_needs": [
        "sea",
        "road"
      ],
      "sound": {
        "live_audio": "mute",
        "music_mood": "soft",
        "narration": null
      },
      "target_duration_us": 4000000,
      "order_basis": "day one",
      "feasibility": [
        {
          "asset_id": "a1",
          "window_id": "w1"
        }
      ],
      "groups": [],
      "connects_to_previous": {
        "kind": "place",
        "how": "same beach"
      }
    }
  ]
})";

// Checks three paths with one script: writing pretty text, reading that text, and going through an
// in-memory value. The exact text matters in the first, the resulting object in the other two.
TEST(CreativeScript, GoldenPrettyText) {
  const auto s = full_script();
  auto pretty = to_json_pretty(s);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, kFullScript);
  // Reads the fixed golden string, not the text just produced, so a fault in writing does not also
  // change what is read here.
  auto back = from_json<CreativeScript>(kFullScript);
  ASSERT_TRUE(back) << back.error().to_string();
  // A copy is changed so that the original still holds its shot_count of 3. Comparing with the
  // original would fail, since what is read back has no value in that field.
  auto expected = s;
  expected.cut_plan->beats[0].shot_count.reset();  // read, but never written
  EXPECT_EQ(*back, expected);
  // Made from the unchanged script, so the shot_count of 3 has to be dropped on this path as well
  // for the last comparison to hold.
  auto v = to_json_value(s);
  ASSERT_TRUE(v);
  auto from_v = from_json_value<CreativeScript>(*v);
  ASSERT_TRUE(from_v);
  EXPECT_EQ(*from_v, expected);
}

}  // namespace
