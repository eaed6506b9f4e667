#include "zo_understanding/scene_vocabulary.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace zo_contracts::visual;
using zo_understanding::classify_scene_word;
using zo_understanding::scene_token;
using zo_understanding::SceneWordClass;

// "value <name>", "unknown word" or "no match".
template <class E>
std::string classify(std::string_view text) {
  const auto w = classify_scene_word<E>(text);
  switch (w.cls) {
    case SceneWordClass::value:
      return "value " + std::string(name_of(w.value));
    case SceneWordClass::unknown_word:
      return "unknown word";
    case SceneWordClass::no_match:
      break;
  }
  return "no match";
}

TEST(SceneWords, Tokens) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  Partly Cloudy\u3000", "partly_cloudy"},
      {"partly-cloudy", "partly_cloudy"},
      {"extreme  close up", "extreme__close_up"},
      {"Bird's Eye", "bird's_eye"},
      {"a\tb/c.d", "a\tb/c.d"},
      {"ÉCLAIR Ω", "éclair_ω"},
      {" \u00a0 ", ""},
  };
  for (const auto& [given, token] : rows) {
    SCOPED_TRACE(given);
    EXPECT_EQ(scene_token(given), token);
  }
}

TEST(SceneWords, WordsPerField) {
  struct Row {
    std::string text;
    std::string (*classify)(std::string_view);
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"Bird's Eye", classify<CameraAngle>, "value top_down"},
      {"tilt-up", classify<CameraMove>, "value tilt"},
      {"Close Up", classify<ShotSize>, "value close_up"},
      {"close-up", classify<ShotSize>, "value close_up"},
      {"extreme  close up", classify<ShotSize>, "no match"},
      {"\u3000航拍 ", classify<CameraMove>, "value aerial"},
      {"Dolly", classify<CameraMove>, "value tracking"},
      {"dolly in", classify<CameraMove>, "value push_in"},
      {"dolly out", classify<CameraMove>, "value pull_out"},
      {"overhead", classify<CameraAngle>, "value top_down"},
      {"overhead", classify<LightDirection>, "value top"},
      {"detail", classify<ShotSize>, "value extreme_close_up"},
      {"detail", classify<Subject>, "value detail"},
      {"detail", classify<ShotFunction>, "value insert"},
      {"none", classify<PeoplePresence>, "value none"},
      {"none", classify<MotionDirection>, "value none"},
      {"none", classify<LightLook>, "value ordinary"},
      {"none", classify<Weather>, "no match"},
      {"still", classify<CameraMove>, "value still"},
      {"still", classify<MotionDirection>, "value none"},
      {"night", classify<TimeOfDay>, "value night"},
      {"night", classify<LightLook>, "value night_lights"},
      {"N/A", classify<Weather>, "unknown word"},
      {"NA", classify<Setting>, "unknown word"},
      {"Unknown", classify<Mood>, "unknown word"},
      {"none visible", classify<TextKind>, "unknown word"},
      {" \t", classify<Composition>, "unknown word"},
      {"多云", classify<Weather>, "no match"},
      {"清晨", classify<TimeOfDay>, "no match"},
      {"逆光", classify<LightDirection>, "value back"},
      {"浅景深", classify<DepthOfField>, "value shallow"},
      {"快", classify<MotionSpeed>, "value fast"},
      {"三分", classify<Composition>, "value rule_of_thirds"},
      {"Happy", classify<Mood>, "value joyful"},
      {"sign board", classify<TextKind>, "value sign"},
      {"other", classify<TextKind>, "no match"},
      {"cable car", classify<Setting>, "value vehicle"},
      {"cable car", classify<Subject>, "no match"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text + " as " + row.expected);
    EXPECT_EQ(row.classify(row.text), row.expected);
  }
}

// Every value is named by its own JSON name (the fallback values excepted).
template <class E>
void names_itself() {
  for (const auto name : names_of<E>()) {
    if (name == "unknown" || (std::is_same_v<E, TextKind> && name == "other")) continue;
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(classify<E>(name), "value " + std::string(name));
  }
}

TEST(SceneWords, EveryValueNamesItself) {
  names_itself<Weather>();
  names_itself<TimeOfDay>();
  names_itself<Setting>();
  names_itself<PeoplePresence>();
  names_itself<CameraMove>();
  names_itself<ShotSize>();
  names_itself<CameraAngle>();
  names_itself<Subject>();
  names_itself<ShotFunction>();
  names_itself<LightDirection>();
  names_itself<LightQuality>();
  names_itself<LightLook>();
  names_itself<Mood>();
  names_itself<Composition>();
  names_itself<DepthOfField>();
  names_itself<MotionDirection>();
  names_itself<MotionSpeed>();
  names_itself<TextKind>();
}

}  // namespace
