/*
 * Table tests for the checks on a creative brief and on style parameters, and for reading a story
 * kind from text. The two check tests start each row from a valid value, apply one edit and
 * compare the error code and the exact message, where an empty message means accepted. Edits that
 * break two rules at once pin which rule is tried first.
 */
#include "zo_creative_tools/brief_ext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zo_test/plan_builders.hpp"

namespace zo_creative_tools {
namespace {

using namespace zo_test::plans;

TEST(BriefCheck, FirstBrokenRuleRefusesWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(cr::CreativeBrief&)> edit;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"plain", [](cr::CreativeBrief&) {}, ""},
      {"blank intent before bad music",
       [](cr::CreativeBrief& b) {
         // U+3000 is the ideographic space, which has to count as blank just like an ASCII one.
         b.intent = " \u3000";
         // A default BriefBgm is refused for its range when it stands alone, as the next row
         // shows; here the blank intent must be reported before it.
         b.bgm = zo_contracts::bgm::BriefBgm{};
       },
       "请填写创作意图"},
      {"music range refused unchanged", [](cr::CreativeBrief& b) { b.bgm = zo_contracts::bgm::BriefBgm{}; },
       "背景音乐的起止点无效"},
      {"valid music", [](cr::CreativeBrief& b) { b.bgm = cue_bgm(4); }, ""},
      {"zero target", [](cr::CreativeBrief& b) { b.target_duration_us = 0; }, "目标时长必须为正"},
      {"positive target", [](cr::CreativeBrief& b) { b.target_duration_us = 1; }, ""},
      {"blank answer", [](cr::CreativeBrief& b) { b.clarifications = {{"多长？", "30 秒"}, {"谁？", " "}}; },
       "追问的回答不能为空"},
      {"blank question", [](cr::CreativeBrief& b) { b.clarifications = {{"", "30 秒"}}; }, "追问的回答不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh brief per row keeps edits from adding up, and the filled intent keeps its own rule
    // from hiding the later ones.
    cr::CreativeBrief brief;
    brief.intent = "海边旅行";
    c.edit(brief);
    auto r = CreativeBriefExt::validate(brief);
    if (c.message.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // on an accepted result.
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    // Must be an ASSERT: reading error() from a result that holds a value is undefined behavior.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "invalid_brief");
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().details.has_value());
  }
}

TEST(StyleCheck, FirstBrokenRuleRefusesWithItsText) {
  const std::string kLengths = "风格参数无效：镜头时长需满足 0 < 最短 ≤ 目标 ≤ 最长";
  const std::string kShares = "风格参数无效：占比需在 0 到 1 之间";
  // Comparisons such as nan < 0 and nan > 1 are both false, so a check that only looks for values
  // outside the range would let NaN through. These rows require it to be refused.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(cr::StyleParams&)> edit;
    std::string message;
  };
  // The length order allows equality, so 5, 5, 5 passes, but the shortest must be above zero.
  // Shares are not rounded: 1.0000001 is already too large.
  const std::vector<Case> cases = {
      {"plain", [](cr::StyleParams&) {}, ""},
      {"all lengths equal", [](cr::StyleParams& p) { p.shot_min_us = p.shot_target_us = p.shot_max_us = 5; }, ""},
      {"zero shortest", [](cr::StyleParams& p) { p.shot_min_us = 0; }, kLengths},
      {"target above longest", [](cr::StyleParams& p) { p.shot_target_us = p.shot_max_us + 1; }, kLengths},
      {"shortest above target", [](cr::StyleParams& p) { p.shot_min_us = p.shot_target_us + 1; }, kLengths},
      {"shares at the ends",
       [](cr::StyleParams& p) {
         // Both ends of the range are allowed, so shares of exactly 0 and exactly 1 must pass.
         p.day_coverage_min = 0;
         p.people_share_min = 1;
         p.shot_size_change_min = 1;
         p.mood_light_share_min = 0;
       },
       ""},
      {"day coverage above one", [](cr::StyleParams& p) { p.day_coverage_min = 1.0000001; }, kShares},
      {"people share NaN", [nan](cr::StyleParams& p) { p.people_share_min = nan; }, kShares},
      {"shot size change negative", [](cr::StyleParams& p) { p.shot_size_change_min = -0.1; }, kShares},
      {"mood light NaN", [nan](cr::StyleParams& p) { p.mood_light_share_min = nan; }, kShares},
      {"no asset use before no camera move",
       [](cr::StyleParams& p) {
         // Both counts are broken here; the expected message shows that asset use is checked
         // before camera moves.
         p.asset_uses_max = 0;
         p.camera_moves_min = 0;
       },
       "风格参数无效：同一素材至少可用 1 次"},
      {"no camera move", [](cr::StyleParams& p) { p.camera_moves_min = 0; }, "风格参数无效：运镜种类至少为 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = style_params();
    c.edit(p);
    auto r = StyleParamsExt::validate(p);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Style faults carry the script's code, unlike the invalid_brief of the brief check.
    EXPECT_EQ(r.error().code, "invalid_script");
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Parsing neither trims nor folds case, and empty text gives no value, just like an unknown word.
TEST(StoryKinds, OnlyTheExactValuesParse) {
  const std::vector<std::pair<std::string, std::optional<cr::StoryKind>>> cases = {
      {"travel", cr::StoryKind::travel}, {"daily", cr::StoryKind::daily}, {"event", cr::StoryKind::event},
      {"Travel", std::nullopt},          {" travel", std::nullopt},        {"trip", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StoryKindExt::parse(text), kind);
  }
}

}  // namespace
}  // namespace zo_creative_tools
