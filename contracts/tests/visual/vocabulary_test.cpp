// Each closed vocabulary: its names in declaration order, whether it ends with `unknown`, both
// accepted forms on every reading path, and the exact error for a name outside the list.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zo_contracts/visual/camera_vocabulary.hpp"
#include "zo_contracts/visual/light_vocabulary.hpp"
#include "zo_contracts/visual/scene_vocabulary.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;
using zo_test::FormCase;
using zo_test::check_forms;

// One row of a vocabulary table. `check` points at check_vocabulary instantiated for the row's
// enum, which lets enums of different types share one array. `names` must follow the enum's
// declaration order, since a name's index is cast to the enum, and `label` is what a failure trace
// shows.
struct VocabularyCase {
  const char* label;
  void (*check)(const std::vector<std::string>& names, bool has_unknown);
  std::vector<std::string> names;
  bool has_unknown;
};

// Builds the tail of an "unknown variant" message. For "soft", "hard" and "unknown" it gives "one
// of `soft`, `hard`, `unknown`". The comma goes in front of every name except the first, and the
// wording stays "one of" however short the list is.
std::string listed(const std::vector<std::string>& names) {
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", `" : "`") + names[i] + "`";
  return s;
}

// Checks one enum against its expected names: first the tables and the accepted forms name by
// name, then inputs that must be refused. It needs at least two names, because the two-member map
// near the end uses names[1].
template <class E>
void check_vocabulary(const std::vector<std::string>& names, bool has_unknown) {
  // Must be fatal: the loop indexes names_of<E>() up to names.size(), so a shorter list would be
  // read past its end. The return leaves this function only, and run() goes on with the next row.
  ASSERT_EQ(names_of<E>().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(names_of<E>()[i], names[i]);
    // Casting the index works only while the enumerators are numbered from 0 without gaps, in the
    // same order as the names. A reordered enum fails here or on the next line.
    EXPECT_EQ(name_of(static_cast<E>(i)), names[i]);
    EXPECT_EQ(value_of<E>(names[i]), static_cast<E>(i));
    const std::string bare = "\"" + names[i] + "\"";
    // The first string is the input and the second the expected result, here the value written
    // back out as JSON.
    check_forms<E>({bare, bare});
    // The map form with a null member is accepted too, but it is written back as the bare string,
    // so both spellings end in one output.
    check_forms<E>({"{\"" + names[i] + "\":null}", bare});
    // Only buffered content takes an empty object as the member's unit value.
    const std::string braces = "{\"" + names[i] + "\":{}}";
    EXPECT_EQ(zo_test::via_content<E>(braces), bare);
    // These two paths must not accept the empty object. Just the refusal is checked, not the
    // wording of the error.
    EXPECT_NE(zo_test::via_value<E>(braces), bare);
    EXPECT_NE(zo_test::via_text<E>(braces), bare);
  }
  // A vocabulary without `unknown` must have no value for that word, so has_unknown is checked
  // against the enum itself and not just against the table.
  EXPECT_EQ(value_of<E>("unknown").has_value(), has_unknown);
  if (has_unknown) {
    // When present, `unknown` has to be the last name.
    EXPECT_EQ(names.back(), "unknown");
  }

  // The first name with a trailing space stands for a near miss. The messages are kept without a
  // position, which is added where the text path's error is expected.
  const std::string wrong = "unknown variant `" + names[0] + " `, expected " + listed(names);
  const std::string unknown = "unknown variant `unknown`, expected " + listed(names);
  // Rows with four strings give the text path an answer of its own, followed by those of the two
  // other paths. Columns are worked out from the name's length. For "clear", the quoted name with
  // its trailing space is 8 characters, hence size + 3. In {"clear":1} the 1 is the 10th
  // character, hence size + 5.
  const FormCase refused[] = {
      // Exact names only: no trimming, no case folding, no aliases.
      {"\"" + names[0] + " \"", wrong + " at line 1 column " + std::to_string(names[0].size() + 3)},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map",
       "invalid type: null, expected string or map"},
      {"1", "expected value at line 1 column 1", "invalid type: integer `1`, expected string or map",
       "invalid type: integer `1`, expected string or map"},
      {"true", "expected value at line 1 column 1", "invalid type: boolean `true`, expected string or map",
       "invalid type: boolean `true`, expected string or map"},
      {"[\"" + names[0] + "\"]", "expected value at line 1 column 1",
       "invalid type: sequence, expected string or map", "invalid type: sequence, expected string or map"},
      {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {"{\"" + names[0] + "\":1}",
       "invalid type: integer `1`, expected unit at line 1 column " + std::to_string(names[0].size() + 5)},
  };
  for (const auto& c : refused) check_forms<E>(c);
  // Where `unknown` is a real name it was accepted in the loop above, so the refusal applies just
  // to the other vocabularies. Column 9 is the closing quote: 7 letters and 2 quotes.
  if (!has_unknown) check_forms<E>({"\"unknown\"", unknown + " at line 1 column 9"});
  // Both members are valid alone, so what is refused is the second key and not a bad name.
  const std::string two = "{\"" + names[0] + "\":null,\"" + names[1] + "\":null}";
  EXPECT_EQ(zo_test::via_value<E>(two), "invalid value: map, expected map with a single key");
  EXPECT_EQ(zo_test::via_content<E>(two), "invalid value: map, expected map with a single key");
  // For text input the error's wording is left open; it is enough that the first member is not
  // taken while the second is ignored.
  EXPECT_NE(zo_test::via_text<E>(two), "\"" + names[0] + "\"");
}

// The rows hold 7, 7, 5, 5, 11 and 6 names, the 41 that the SceneVocabulary test passes as its
// total. Adding a name means changing both places.
const VocabularyCase kScene[] = {
    {"Weather", check_vocabulary<Weather>, {"clear", "partly_cloudy", "overcast", "fog", "rain", "snow", "unknown"}, true},
    {"TimeOfDay", check_vocabulary<TimeOfDay>,
     {"dawn", "morning", "midday", "afternoon", "dusk", "night", "unknown"}, true},
    {"Setting", check_vocabulary<Setting>, {"outdoor", "indoor", "vehicle", "mixed", "unknown"}, true},
    {"PeoplePresence", check_vocabulary<PeoplePresence>, {"none", "one", "few", "crowd", "unknown"}, true},
    {"Subject", check_vocabulary<Subject>,
     {"person", "crowd", "landscape", "architecture", "food", "animal", "vehicle", "object", "text_sign", "detail",
      "unknown"},
     true},
    {"ShotFunction", check_vocabulary<ShotFunction>,
     {"establishing", "main", "insert", "transition", "closing", "unknown"}, true},
};

// The rows hold 14, 8, 6, 7 and 3 names, 38 in total. Composition has no `unknown`, so that word
// must be refused for it.
const VocabularyCase kCamera[] = {
    {"CameraMove", check_vocabulary<CameraMove>,
     {"still", "handheld", "tracking", "pan", "tilt", "push_in", "pull_out", "truck", "pedestal", "orbit", "zoom",
      "whip_pan", "aerial", "unknown"},
     true},
    {"ShotSize", check_vocabulary<ShotSize>,
     {"extreme_wide", "wide", "full", "medium", "medium_close", "close_up", "extreme_close_up", "unknown"}, true},
    {"CameraAngle", check_vocabulary<CameraAngle>, {"eye_level", "high", "low", "top_down", "dutch", "unknown"}, true},
    {"Composition", check_vocabulary<Composition>,
     {"centered", "rule_of_thirds", "symmetric", "leading_lines", "frame_in_frame", "foreground_layers",
      "negative_space"},
     false},
    {"DepthOfField", check_vocabulary<DepthOfField>, {"shallow", "deep", "unknown"}, true},
};

// The rows hold 5, 3, 7, 11, 8, 3 and 5 names, 42 in total. Mood and TextKind have no `unknown`;
// the "other" in TextKind is an ordinary name and gets no special treatment.
const VocabularyCase kLight[] = {
    {"LightDirection", check_vocabulary<LightDirection>, {"front", "side", "back", "top", "unknown"}, true},
    {"LightQuality", check_vocabulary<LightQuality>, {"soft", "hard", "unknown"}, true},
    {"LightLook", check_vocabulary<LightLook>,
     {"golden_hour", "blue_hour", "silhouette", "night_lights", "flat_overcast", "ordinary", "unknown"}, true},
    {"Mood", check_vocabulary<Mood>,
     {"calm", "joyful", "energetic", "romantic", "epic", "nostalgic", "mysterious", "tense", "warm", "playful",
      "solemn"},
     false},
    {"MotionDirection", check_vocabulary<MotionDirection>,
     {"left", "right", "toward", "away", "up", "down", "none", "unknown"}, true},
    {"MotionSpeed", check_vocabulary<MotionSpeed>, {"slow", "fast", "unknown"}, true},
    {"TextKind", check_vocabulary<TextKind>, {"sign", "label", "caption", "screen", "other"}, false},
};

// Runs each row's check and adds up the names. The total catches a row dropped from a table, which
// no single row's check could notice.
void run(std::span<const VocabularyCase> family, std::size_t total_names) {
  std::size_t n = 0;
  for (const auto& c : family) {
    SCOPED_TRACE(c.label);
    c.check(c.names, c.has_unknown);
    n += c.names.size();
  }
  EXPECT_EQ(n, total_names);
}

TEST(SceneVocabulary, NamesAndForms) { run(kScene, 41); }
TEST(CameraVocabulary, NamesAndForms) { run(kCamera, 38); }
TEST(LightVocabulary, NamesAndForms) { run(kLight, 42); }

// Near-misses of real names, and words that belong to another vocabulary.
TEST(SceneVocabulary, RefusesVariantSpellingsAndForeignWords) {
  // Written out in full, so the expected messages here do not depend on listed().
  const std::string weather = "one of `clear`, `partly_cloudy`, `overcast`, `fog`, `rain`, `snow`, `unknown`";
  const std::string setting = "one of `outdoor`, `indoor`, `vehicle`, `mixed`, `unknown`";
  // The column is the length of the quoted input, so `"sunny"` ends at 7 and `"partly-cloudy"` at
  // 15. The last row is an accepted one: the map form still works next to the refusals.
  const FormCase weathers[] = {
      {R"("sunny")", "unknown variant `sunny`, expected " + weather + " at line 1 column 7"},
      {R"("Clear")", "unknown variant `Clear`, expected " + weather + " at line 1 column 7"},
      {R"("partly-cloudy")", "unknown variant `partly-cloudy`, expected " + weather + " at line 1 column 15"},
      {R"("partly cloudy")", "unknown variant `partly cloudy`, expected " + weather + " at line 1 column 15"},
      {R"(" clear")", "unknown variant ` clear`, expected " + weather + " at line 1 column 8"},
      {R"("none")", "unknown variant `none`, expected " + weather + " at line 1 column 6"},
      {R"({"rain":null})", R"("rain")"},
  };
  for (const auto& c : weathers) check_forms<Weather>(c);
  // The same word is judged by the enum being read: "crowd" is refused as a Setting but accepted
  // as a PeoplePresence and as a Subject. "none", refused as Weather above, is likewise a valid
  // PeoplePresence.
  check_forms<Setting>({R"("crowd")", "unknown variant `crowd`, expected " + setting + " at line 1 column 7"});
  check_forms<PeoplePresence>({R"("crowd")", R"("crowd")"});
  check_forms<Subject>({R"("crowd")", R"("crowd")"});
  check_forms<Subject>({R"("vehicle")", R"("vehicle")"});
  check_forms<PeoplePresence>({R"("none")", R"("none")"});
}

TEST(CameraVocabulary, RefusesSynonyms) {
  const std::string moves = "one of `still`, `handheld`, `tracking`, `pan`, `tilt`, `push_in`, `pull_out`, `truck`, "
                            "`pedestal`, `orbit`, `zoom`, `whip_pan`, `aerial`, `unknown`";
  const std::string sizes = "one of `extreme_wide`, `wide`, `full`, `medium`, `medium_close`, `close_up`, "
                            "`extreme_close_up`, `unknown`";
  check_forms<CameraMove>({R"("static")", "unknown variant `static`, expected " + moves + " at line 1 column 8"});
  check_forms<CameraMove>({R"("drone")", "unknown variant `drone`, expected " + moves + " at line 1 column 7"});
  check_forms<DepthOfField>(
      {R"("bokeh")", "unknown variant `bokeh`, expected one of `shallow`, `deep`, `unknown` at line 1 column 7"});
  // Hyphen, missing separator and capitals are three ways to miss `close_up`, and none of them is
  // folded into it.
  for (const char* s : {R"("close-up")", R"("closeup")", R"("Close_Up")"}) {
    SCOPED_TRACE(s);
    // The expected message quotes the name without its JSON quotes, so substr drops the first and
    // last character. Reading from a parsed value gives no line and column, which is why the
    // message ends with the list.
    EXPECT_EQ(zo_test::via_value<ShotSize>(s),
              "unknown variant `" + std::string(s).substr(1, std::string(s).size() - 2) + "`, expected " + sizes);
  }
}

// These reads go through via_value alone, so the messages carry no position.
TEST(LightVocabulary, RefusesSynonymsAndCase) {
  const std::string looks = "one of `golden_hour`, `blue_hour`, `silhouette`, `night_lights`, `flat_overcast`, "
                            "`ordinary`, `unknown`";
  EXPECT_EQ(zo_test::via_value<LightLook>(R"("Golden_Hour")"), "unknown variant `Golden_Hour`, expected " + looks);
  EXPECT_EQ(zo_test::via_value<LightLook>(R"("golden hour")"), "unknown variant `golden hour`, expected " + looks);
  EXPECT_EQ(zo_test::via_value<Mood>(R"("happy")"),
            "unknown variant `happy`, expected one of `calm`, `joyful`, `energetic`, `romantic`, `epic`, `nostalgic`, "
            "`mysterious`, `tense`, `warm`, `playful`, `solemn`");
  // TextKind has no `unknown`, so the word is refused like any other name outside the list.
  EXPECT_EQ(zo_test::via_value<TextKind>(R"("unknown")"),
            "unknown variant `unknown`, expected one of `sign`, `label`, `caption`, `screen`, `other`");
}

}  // namespace
