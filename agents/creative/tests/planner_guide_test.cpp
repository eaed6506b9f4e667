// The planner's story-guide and style tools: guides fetched once per kind and kept in the state,
// bad kinds refused, and the style listing with its trace for submit_script.

#include <gtest/gtest.h>

#include "planner_fixture.hpp"

namespace zo_creative_agent::testing {
namespace {

// Folds both sides of a result into one string, so a single comparison covers the JSON of a
// success or the code and message of an error.
std::string outcome(const zo_contracts::Result<json::Value>& r) {
  return r ? compact(*r) : fmt::format("{} {}", r.error().code, r.error().message);
}

TEST(PlannerStoryGuideTest, EachKindIsFetchedOnce) {
  PlannerFixture f;
  second::Planner p = f.planner();
  // The guide the run fetched at its start answers its kind without a new fetch.
  p.guides_read.push_back(StoryGuide{cr::StoryKind::travel, "路线", "t1", json::Value::object()});

  EXPECT_EQ(outcome(p.get_story_guide(parse(R"({"kind":"travel"})"))),
            R"({"guide":"路线","kind":"travel","project_context":{}})");
  EXPECT_TRUE(f.guide_calls.empty());

  const std::string daily = R"({"guide":"多拍路上的变化","kind":"daily","project_context":{}})";
  EXPECT_EQ(outcome(p.get_story_guide(parse(R"({"kind":"daily"})"))), daily);
  EXPECT_EQ(outcome(p.get_story_guide(parse(R"({"kind":"daily"})"))), daily);
  // Two requests for daily leave one recorded call: the first stored its guide in guides_read and
  // the second was answered from there.
  EXPECT_EQ(f.guide_calls, std::vector<cr::StoryKind>{cr::StoryKind::daily});
  ASSERT_EQ(p.guides_read.size(), 2u);
  // Index 0 is the travel guide pushed by hand, so index 1 is the fetched one, and its version
  // comes from the guide source.
  EXPECT_EQ(p.guides_read[1].version, "guide-v1");
}

TEST(PlannerStoryGuideTest, RefusesBadKindsAndPassesSourceErrors) {
  PlannerFixture f;
  second::Planner p = f.planner();
  // A missing kind, a number, a capital letter, a leading space and arguments that are no object
  // are all refused alike. The kind is compared exactly, without trimming or case folding, and the
  // refusal comes before the source is asked.
  for (const char* arguments : {R"({})", R"({"kind":3})", R"({"kind":"Travel"})", R"({"kind":" event"})", "null"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(outcome(p.get_story_guide(parse(arguments))), "invalid_kind kind 只能是 travel、daily 或 event");
  }
  EXPECT_TRUE(f.guide_calls.empty());

  // The source is swapped after the planner was built and still takes effect, so the planner has
  // to reach it through the fixture.
  f.guide = [](cr::StoryKind) -> zo_contracts::Result<StoryGuide> {
    return std::unexpected(zo_contracts::ToolError("prompt_missing", "没有这个场景的指南"));
  };
  EXPECT_EQ(outcome(p.get_story_guide(parse(R"({"kind":"event"})"))), "prompt_missing 没有这个场景的指南");
  // A failed fetch stores nothing, so the error cannot later be served as the guide for event.
  EXPECT_TRUE(p.guides_read.empty());
}

TEST(PlannerListStylesTest, ListsStylesOrNotes) {
  PlannerFixture f;
  {
    second::Planner p = f.planner();
    EXPECT_EQ(compact(p.list_styles()), R"({"note":"没有可用的风格，脚本里不要写 style","styles":[]})");
    // The flag means the tool was called, not that it found a style: an empty list sets it too.
    EXPECT_TRUE(p.styles_listed);
  }
  StyleDef quick = calm_style();
  quick.id = "quick";
  f.styles = {calm_style(), quick};
  // A new planner is needed here because styles_listed stays set on the one in the block above.
  second::Planner p = f.planner();
  EXPECT_FALSE(p.styles_listed);
  const json::Value listed = p.list_styles();
  EXPECT_TRUE(p.styles_listed);
  ASSERT_TRUE(listed["styles"].is_array());
  ASSERT_EQ(listed["styles"].as_array().size(), 2u);
  const json::Value& first = listed["styles"].as_array()[0];
  // The doubled braces are literal ones for fmt; only the single pair takes the style parameters.
  // Keys come out in alphabetical order, which the expected text has to follow.
  EXPECT_EQ(compact(first), fmt::format(R"({{"guidance":"镜头放慢","id":"calm","name":"舒缓","params":{},"when":"慢节奏"}})",
                                        compact(value_of(tc::style_params()))));
  EXPECT_EQ(listed["styles"].as_array()[1]["id"], json::Value("quick"));
  // Only the start and end of the instructions are pinned, so the text between them can change
  // without touching this test.
  EXPECT_TRUE(listed["how_to_use"].as_string().starts_with("按用户的需求选一个最贴合的风格"));
  EXPECT_TRUE(listed["how_to_use"].as_string().ends_with("之后由程序逐段核对时长。"));
  // Just styles and how_to_use: the note of the empty case must not appear beside real styles.
  EXPECT_EQ(listed.as_object().size(), 2u);
}

}  // namespace
}  // namespace zo_creative_agent::testing
