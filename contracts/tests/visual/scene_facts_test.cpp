/*
 * Tests the JSON reading and writing of SceneFacts and of the smaller types LightFacts,
 * SubjectMotion, VisibleText and BestMoment. Each type has a table of inputs run through
 * check_forms, and the SceneFacts rows build their expected text by changing one value of
 * kDefault. The tables fix which members may be left out, that unknown keys are refused, and how
 * errors differ between text, a generic value and buffered content. A last test sends filled facts
 * through text and a generic value and back.
 */
#include <string>

#include <gtest/gtest.h>

#include "zo_contracts/visual/scene_facts.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;
using zo_test::check_forms;
using zo_test::FormCase;

const std::string kLightDefault = R"({"direction":"unknown","quality":"unknown","look":"unknown"})";
// Names come in declaration order, as the unknown-field message lists them. The LightFacts rows
// and the nested `light` row share this string.
const std::string kLightKeys = "one of `direction`, `quality`, `look`";

// The default scene facts, written with all twenty keys in declaration order.
const std::string kDefault =
    R"({"weather":"unknown","time_of_day":"unknown","setting":"unknown","people":"unknown","camera":"unknown",)"
    R"("shot_size":"unknown","camera_angle":"unknown","subject":"unknown","subject_detail":"",)"
    R"("shot_function":"unknown","light":{"direction":"unknown","quality":"unknown","look":"unknown"},)"
    R"("mood":[],"composition":[],"depth_of_field":"unknown",)"
    R"("subject_motion":{"direction":"unknown","speed":"unknown"},"visible_text":[],"events":[],)"
    R"("highlight":null,"highlight_reason":"","best_moments":[]})";

// Replaces the value of one top-level key of kDefault. The value may be an object or a list, so
// its end is found by counting brackets rather than by taking the next comma. The search stops at
// the first match, so `direction` would hit the one inside `light`. The key must exist, and
// brackets inside strings would be counted too; the strings of kDefault contain none.
std::string with(const std::string& key, const std::string& value) {
  std::string s = kDefault;
  const std::string k = "\"" + key + "\":";
  auto p = s.find(k);
  auto start = p + k.size();
  // The default value of the key runs to the next top-level comma or the closing brace.
  int depth = 0;
  auto end = start;
  // For `mood` the scan meets `[` (depth 1), then `]` (depth 0), and stops at the comma, so just
  // `[]` is replaced. For `light` the two inner commas are passed over at depth 1.
  for (; end < s.size(); ++end) {
    char c = s[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the whole object, which ends the value of the last
      // key, where no comma follows.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return s.substr(0, start) + value + s.substr(end);
}

TEST(LightFacts, Forms) {
  // Members may be missing in both the object and the array form, and missing ones read as
  // `unknown`. An extra key is refused at column 31, the end of its name, before its value is
  // read. A null for a vocabulary value has its own message in text, `expected value` at the first
  // character of `null`, while the other two sources name the type. The repeated `look` passes
  // from a generic value, which holds one entry per key.
  const FormCase cases[] = {
      {R"({})", kLightDefault},
      {R"([])", kLightDefault},
      {R"({"look":"silhouette"})", R"({"direction":"unknown","quality":"unknown","look":"silhouette"})"},
      {R"(["side"])", R"({"direction":"side","quality":"unknown","look":"unknown"})"},
      {R"(["side","soft","ordinary"])", R"({"direction":"side","quality":"soft","look":"ordinary"})"},
      {R"(["side","soft","ordinary","unknown"])", "trailing characters at line 1 column 27",
       "invalid length 4, expected fewer elements in array", "invalid length 4, expected 3 elements in sequence"},
      {R"({"look":"ordinary","confidence":0.9})",
       "unknown field `confidence`, expected " + kLightKeys + " at line 1 column 31"},
      {R"({"look":"ordinary","look":"ordinary"})", "duplicate field `look` at line 1 column 25",
       R"({"direction":"unknown","quality":"unknown","look":"ordinary"})"},
      {R"({"direction":null})", "expected value at line 1 column 14",
       "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
      {R"({"direction":"sideways"})",
       "unknown variant `sideways`, expected one of `front`, `side`, `back`, `top`, `unknown` at line 1 column 23"},
      {R"(null)", "invalid type: null, expected struct LightFacts at line 1 column 4"},
      {R"("side")", "invalid type: string \"side\", expected struct LightFacts at line 1 column 6"},
  };
  for (const auto& c : cases) check_forms<LightFacts>(c);
}

TEST(SubjectMotion, Forms) {
  // The direction `none` is a value of its own and must not fall back to `unknown`. With two
  // members the message says `direction` or `speed`; longer lists of names begin with `one of`.
  const FormCase cases[] = {
      {R"({})", R"({"direction":"unknown","speed":"unknown"})"},
      {R"({"direction":"none"})", R"({"direction":"none","speed":"unknown"})"},
      {R"(["toward","fast"])", R"({"direction":"toward","speed":"fast"})"},
      {R"({"speed":"slow","x":1})", "unknown field `x`, expected `direction` or `speed` at line 1 column 19"},
      {R"({"speed":null})", "expected value at line 1 column 10",
       "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) check_forms<SubjectMotion>(c);
}

TEST(VisibleText, Forms) {
  const std::string keys = "one of `text`, `kind`, `evidence_ids`";
  // `kind` may be left out and becomes `other`, while `text` and `evidence_ids` are required. That
  // explains the odd length for `["EXIT"]`: the missing `kind` at index 1 is filled with its
  // default, the missing `evidence_ids` at index 2 cannot be, and that index is reported as length
  // 2. For `[]` the first required member is at index 0, so the length is 0. Repeated evidence ids
  // are kept, and `unknown` is not a valid kind.
  const FormCase cases[] = {
      {R"({"text":"出口","evidence_ids":[]})", R"({"text":"出口","kind":"other","evidence_ids":[]})"},
      {R"({"evidence_ids":["frame-000001"],"kind":"sign","text":"EXIT"})",
       R"({"text":"EXIT","kind":"sign","evidence_ids":["frame-000001"]})"},
      {R"(["EXIT","screen",["a","a"]])", R"({"text":"EXIT","kind":"screen","evidence_ids":["a","a"]})"},
      {R"({"text":"EXIT"})", "missing field `evidence_ids` at line 1 column 15"},
      {R"({})", "missing field `text` at line 1 column 2"},
      {R"([])", "invalid length 0, expected struct VisibleText with 3 elements at line 1 column 2"},
      {R"(["EXIT"])", "invalid length 2, expected struct VisibleText with 3 elements at line 1 column 8"},
      {R"(["EXIT","sign"])", "invalid length 2, expected struct VisibleText with 3 elements at line 1 column 15"},
      {R"({"text":"EXIT","evidence_ids":[1]})", "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"text":null,"evidence_ids":[]})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":"EXIT","evidence_ids":[],"confidence":1})",
       "unknown field `confidence`, expected " + keys + " at line 1 column 45"},
      {R"({"text":"EXIT","evidence_ids":[],"kind":"unknown"})",
       "unknown variant `unknown`, expected one of `sign`, `label`, `caption`, `screen`, `other` at line 1 column "
       "49"},
  };
  for (const auto& c : cases) check_forms<VisibleText>(c);
}

TEST(BestMoment, Forms) {
  // Both members are required, but an empty evidence list is accepted. The first row gives `why`
  // first and still expects `evidence_ids` first in the output, because writing follows the
  // declaration and not the input.
  const FormCase cases[] = {
      {R"({"why":"日落","evidence_ids":["frame-000002"]})", R"({"evidence_ids":["frame-000002"],"why":"日落"})"},
      {R"([["a"],"w"])", R"({"evidence_ids":["a"],"why":"w"})"},
      {R"({})", "missing field `evidence_ids` at line 1 column 2"},
      {R"({"evidence_ids":[]})", "missing field `why` at line 1 column 19"},
      {R"([])", "invalid length 0, expected struct BestMoment with 2 elements at line 1 column 2"},
      {R"([[]])", "invalid length 1, expected struct BestMoment with 2 elements at line 1 column 4"},
      {R"({"evidence_ids":[],"why":"w","why":"w"})", "duplicate field `why` at line 1 column 34",
       R"({"evidence_ids":[],"why":"w"})"},
  };
  for (const auto& c : cases) check_forms<BestMoment>(c);
}

TEST(SceneFacts, DefaultsAndWrittenKeys) {
  EXPECT_EQ(*to_json(SceneFacts{}), kDefault);
  // As a generic value the twenty keys come out in byte order.
  auto v = to_json_value(SceneFacts{});
  ASSERT_TRUE(v.has_value());
  std::string order;
  // Every key adds a trailing comma, hence the comma at the end of the expected text. A name that
  // is the start of another sorts first, as with `camera` and `camera_angle`.
  for (const auto& [k, _] : v->as_object()) order += k + ",";
  EXPECT_EQ(order,
            "best_moments,camera,camera_angle,composition,depth_of_field,events,highlight,highlight_reason,light,mood,"
            "people,setting,shot_function,shot_size,subject,subject_detail,subject_motion,time_of_day,visible_text,"
            "weather,");
}

TEST(SceneFacts, Forms) {
  // All twenty names in declaration order, which is also the order of positions in the array form.
  const std::string keys =
      "one of `weather`, `time_of_day`, `setting`, `people`, `camera`, `shot_size`, `camera_angle`, `subject`, "
      "`subject_detail`, `shot_function`, `light`, `mood`, `composition`, `depth_of_field`, `subject_motion`, "
      "`visible_text`, `events`, `highlight`, `highlight_reason`, `best_moments`";
  // This list and the one for compositions have no `unknown`: a mood that is not known is left out
  // of the list, so the word itself is an error.
  const std::string moods = "one of `calm`, `joyful`, `energetic`, `romantic`, `epic`, `nostalgic`, `mysterious`, "
                            "`tense`, `warm`, `playful`, `solemn`";
  const std::string compositions = "one of `centered`, `rule_of_thirds`, `symmetric`, `leading_lines`, "
                                   "`frame_in_frame`, `foreground_layers`, `negative_space`";
  // Lists keep order and repeats, so two `calm` entries stay two. `highlight` takes null for no
  // value and otherwise an integer that fits u8: 200 passes, 256 does not, so no narrower scale is
  // enforced here. Null is refused elsewhere, with a message that depends on the member: a
  // vocabulary value, a string, a list or the LightFacts object. The last row has 21 elements for
  // 20 members, and text stops at column 134, on the extra `1`.
  const FormCase cases[] = {
      {R"({})", kDefault},
      {R"([])", kDefault},
      {R"(["rain"])", with("weather", R"("rain")")},
      {R"({"mood":["calm","warm"]})", with("mood", R"(["calm","warm"])")},
      {R"({"mood":["calm","calm","warm"]})", with("mood", R"(["calm","calm","warm"])")},
      {R"({"composition":["rule_of_thirds","leading_lines","rule_of_thirds"]})",
       with("composition", R"(["rule_of_thirds","leading_lines","rule_of_thirds"])")},
      {R"({"camera":"still"})", with("camera", R"("still")")},
      {R"({"people":"unknown"})", kDefault},
      {R"({"subject_motion":{"direction":"none"}})", with("subject_motion", R"({"direction":"none","speed":"unknown"})")},
      {R"({"light":{}})", kDefault},
      {R"({"visible_text":[{"text":"EXIT","evidence_ids":[]}]})",
       with("visible_text", R"([{"text":"EXIT","kind":"other","evidence_ids":[]}])")},
      {R"({"highlight":null})", kDefault},
      {R"({"highlight":3})", with("highlight", "3")},
      {R"({"highlight":0})", with("highlight", "0")},
      {R"({"highlight":200})", with("highlight", "200")},
      {R"({"highlight":256})", "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {R"({"highlight":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 15"},
      {R"({"highlight":2.5})", "invalid type: floating point `2.5`, expected u8 at line 1 column 16"},
      {R"({"highlight":"3"})", "invalid type: string \"3\", expected u8 at line 1 column 16"},
      {R"({"subject_detail":""})", kDefault},
      {R"({"subject_detail":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"weather":null})", "expected value at line 1 column 12",
       "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
      {R"({"camera":null})", "expected value at line 1 column 11",
       "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
      {R"({"light":null})", "invalid type: null, expected struct LightFacts at line 1 column 13"},
      {R"({"light":{"direction":null}})", "expected value at line 1 column 23",
       "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
      {R"({"light":{"look":"ordinary","x":1}})",
       "unknown field `x`, expected " + kLightKeys + " at line 1 column 31"},
      {R"({"mood":"calm"})", "invalid type: string \"calm\", expected a sequence at line 1 column 14"},
      {R"({"mood":["calm","unknown"]})", "unknown variant `unknown`, expected " + moods + " at line 1 column 25"},
      {R"({"mood":["happy"]})", "unknown variant `happy`, expected " + moods + " at line 1 column 16"},
      {R"({"composition":["centered","unknown"]})",
       "unknown variant `unknown`, expected " + compositions + " at line 1 column 36"},
      {R"({"events":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"note":"model's own"})", "unknown field `note`, expected " + keys + " at line 1 column 7"},
      {R"({"weather":"rain","weather":"rain"})", "duplicate field `weather` at line 1 column 27",
       with("weather", R"("rain")")},
      {R"(["unknown","unknown","unknown","unknown","unknown","unknown","unknown","unknown","","unknown",{},[],[],)"
       R"("unknown",{},[],[],null,"",[],1])",
       "trailing characters at line 1 column 134", "invalid length 21, expected fewer elements in array",
       "invalid length 21, expected 20 elements in sequence"},
  };
  for (const auto& c : cases) check_forms<SceneFacts>(c);
}

TEST(SceneFacts, RoundTrip) {
  SceneFacts f;
  f.weather = Weather::partly_cloudy;
  // `none` differs from the default `unknown`, here and for the motion direction below, so losing
  // either value would show up in the comparison.
  f.people = PeoplePresence::none;
  f.subject = Subject::crowd;
  f.light.look = LightLook::golden_hour;
  // The repeated mood proves that the list is not treated as a set on the way out or back.
  f.mood = {Mood::calm, Mood::warm, Mood::calm};
  f.subject_motion.direction = MotionDirection::none;
  f.visible_text = {{"EXIT", TextKind::sign, {"frame-000000"}}};
  f.events = {"走过桥"};
  f.highlight = 5;
  // The outer braces are the list, the next pair is one moment, and the innermost pair is its list
  // of evidence ids.
  f.best_moments = {{{"frame-000001"}, "光线"}};
  // Both indent settings must read back to equal facts, since layout carries no content.
  for (int indent : {-1, 2}) {
    SCOPED_TRACE(indent);
    auto text = json::write(f, indent);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(json::parse<SceneFacts>(*text), f);
  }
  auto v = to_json_value(f);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(from_json_value<SceneFacts>(*v), f);
}

}  // namespace
