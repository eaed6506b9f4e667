#include <gtest/gtest.h>

#include "forms.hpp"
#include "zo_contracts/creative/brief.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_forms::check_all;

const std::string kDefaultBrief =
    R"({"intent":"","target_duration_us":null,"feedback":null,"previous_plan":null,"skip_understanding":false,)"
    R"("story_kind":null,"aspect":null,"audio_mode":null,"allow_external_material":null,"clarifications":[],)"
    R"("bgm":null,"requirements":null,"planner":null,"from_scratch":false})";

TEST(CreativeBrief, Forms) {
  auto with = [](std::string_view key, std::string_view value, bool tail = false) {
    std::string s = kDefaultBrief;
    if (tail) return s.substr(0, s.size() - 1) + "," + std::string(key) + ":" + std::string(value) + "}";
    auto p = s.find(std::string(key) + ":");
    auto e = s.find_first_of(",}", p + key.size() + 1);
    return s.substr(0, p + key.size() + 1) + std::string(value) + s.substr(e);
  };
  check_all<CreativeBrief>({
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
  auto r = json::parse<CreativeBrief>(
      R"(["",null,null,null,false,null,null,null,null,[],null,null,null,false,null,1])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "trailing characters");
}

}  // namespace
