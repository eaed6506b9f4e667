#include <gtest/gtest.h>

#include <string>

#include "zo_search/terms.hpp"

namespace {

using namespace zo_contracts::visual;
using zo_search::index::match_expression;
using zo_search::index::shot_terms;
using zo_search::index::text_terms;

TEST(TextTerms, WordsIdeographsAndPairs) {
  struct Row {
    std::string text, terms;
  };
  const Row rows[] = {
      {"Sunset 海边", "sunset 海 边 海边"},
      {"IMG_0042.MOV", "img 0042 mov"},
      {"海边的日落", "海 边 海边 的 边的 日 的日 落 日落"},
      {"café", "caf"},
      {"海a边", "海 a 边"},  // a letter between two ideographs breaks the pair
      {"海 边", "海 边"},
      {"すし 김치 😀", ""},
      {"㐀一", "一"},  // U+3400 lies outside the range
      {"", ""},
      {"\xff" "ab\xe6\xb5", "ab"},  // ill-formed bytes separate words
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(text_terms(r.text), r.terms);
  }
}

// Only quoted terms of letters, digits and ideographs reach the full-text expression, so no query
// can use the expression syntax (operators, columns, prefixes, quotes).
TEST(TextTerms, MatchExpressionQuotesEveryTerm) {
  struct Row {
    std::string query, expression;
  };
  const Row rows[] = {
      {"Sunset 海边", R"("sunset" OR "海" OR "边" OR "海边")"},
      {R"(a" OR b)", R"("a" OR "or" OR "b")"},
      {"terms:beach NEAR(x y) *", R"("terms" OR "beach" OR "near" OR "x" OR "y")"},
      {"^start AND -not", R"("start" OR "and" OR "not")"},
      {"。！", ""},
      {"   ", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    EXPECT_EQ(match_expression(r.query), r.expression);
  }
}

TEST(ShotTerms, PhrasesInFieldOrder) {
  SceneFacts example;
  example.shot_size = ShotSize::wide;
  example.camera = CameraMove::handheld;
  example.camera_angle = CameraAngle::eye_level;
  example.subject = Subject::landscape;
  example.light = {LightDirection::front, LightQuality::soft, LightLook::golden_hour};
  example.mood = {Mood::calm};
  example.weather = Weather::clear;
  example.time_of_day = TimeOfDay::dusk;

  SceneFacts repeated;
  repeated.mood = {Mood::calm, Mood::calm};

  SceneFacts texts;
  texts.subject_detail = " 红色 ";
  texts.visible_text = {{" 出口 ", TextKind::sign, {}}, {"  ", TextKind::sign, {}}};
  texts.events = {"\u3000", "跳水"};

  SceneFacts overcast;
  overcast.weather = Weather::overcast;
  overcast.light.look = LightLook::flat_overcast;

  SceneFacts ignored;  // fields that never give words
  ignored.setting = Setting::outdoor;
  ignored.people = PeoplePresence::crowd;
  ignored.shot_function = ShotFunction::establishing;
  ignored.composition = {Composition{}};
  ignored.depth_of_field = DepthOfField::shallow;
  ignored.light.look = LightLook::ordinary;
  ignored.highlight = 5;
  ignored.highlight_reason = "beautiful";

  struct Row {
    const char* name;
    SceneFacts facts;
    std::string terms;
  };
  const Row rows[] = {
      {"example", example,
       "远景 wide shot 手持 handheld 平视 eye level 风景 landscape 顺光 front light 柔光 soft light "
       "黄金时刻 golden hour 平静 calm 晴天 晴朗 clear sunny 傍晚 黄昏 日落 dusk sunset"},
      {"repeated mood", repeated, "平静 calm 平静 calm"},
      {"texts untrimmed, blanks dropped", texts, " 红色 " "  出口  跳水"},
      {"both overcasts", overcast, "阴天平光 overcast 阴天 overcast"},
      {"nothing", ignored, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(shot_terms(r.facts), r.terms);
  }
}

}  // namespace
