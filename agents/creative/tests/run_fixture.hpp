#pragma once
// A small planning run for the loop tests: a two-asset catalog, a story-guide source that records
// its calls, quality issues by asset, styles, the run records and builders of the model's calls.

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "scripted_model.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/creative/overview.hpp"
#include "zo_creative_agent/first/loop_state.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_test/plan_builders.hpp"

namespace zo_creative_agent::testing {

namespace json = zo_contracts::json;
namespace cr = zo_contracts::creative;
namespace tc = zo_test::plans;

struct RunFixture {
  cr::PlanCatalog catalog =
      tc::catalog({tc::asset("a1", {tc::win("w1", 0, 10'000'000), tc::win("w2", 10'000'000, 20'000'000)}),
                   tc::asset("a2", {tc::win("w1", 0, 10'000'000)})});
  zo_contracts::overview::TripOverview overview;
  std::vector<StyleDef> styles;
  std::vector<cr::StoryKind> guide_calls;
  std::function<zo_contracts::Result<StoryGuide>(cr::StoryKind)> guide = [this](cr::StoryKind kind) {
    guide_calls.push_back(kind);
    return zo_contracts::Result<StoryGuide>(StoryGuide{kind, "多拍路上的变化", "guide-v1", json::Value::object()});
  };
  // Issues answered for an asset id, whatever the range.
  std::vector<std::pair<std::string, zo_contracts::analysis::QualityIssue>> issues;
  AgentInput input;
  AgentOptions options;

  RunFixture() {
    input.brief.intent = "海边散步";
    options.provider = "test";
    options.model = "m1";
    options.system = "你是剪辑助手";
    options.script_schema = parse(R"({"type":"object"})");
    options.fill_schema = parse(R"({"type":"object"})");
    options.max_turns = 36;
    options.max_refusals = 6;
  }

  ToolContext context() {
    return ToolContext{
        catalog,
        overview,
        [](std::string_view, std::optional<zo_contracts::MediaKind>) -> zo_contracts::Result<zo_search::SearchResult> {
          return std::unexpected(zo_contracts::ToolError("search_unavailable", "没有搜索"));
        },
        [this](std::string_view asset_id, const zo_contracts::analysis::TimeRange&) {
          std::vector<zo_contracts::analysis::QualityIssue> out;
          for (const auto& [id, issue] : issues)
            if (id == asset_id) out.push_back(issue);
          return out;
        },
        [this](cr::StoryKind kind) { return guide(kind); },
        styles,
        [](std::string_view) {},
    };
  }
};

// A style "calm" with the builders' parameters.
inline StyleDef calm_style() {
  StyleDef s;
  s.id = "calm";
  s.name = "舒缓";
  s.when = "慢节奏";
  s.params = tc::style_params();
  s.version = "s1";
  s.body = "镜头放慢";
  return s;
}

// The one-beat script "b1" over a1/w1, as the model would submit it.
inline cr::CreativeScript one_beat_script() { return tc::script({tc::beat("b1")}); }

// The fill of b1: one slot recommending a1/w1 [0, 5 s).
inline cr::ScriptFill one_beat_fill(std::string asset = "a1", std::string window = "w1") {
  return cr::ScriptFill{{tc::slot("b1", 0, {tc::cand("c1", asset, window, 0, 5'000'000)})}};
}

// The "text" of the tool messages in a message list, in order.
inline std::vector<std::string> tool_texts(const std::vector<json::Value>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m["role"] == json::Value("tool")) out.push_back(m["text"].as_string());
  return out;
}

}  // namespace zo_creative_agent::testing
