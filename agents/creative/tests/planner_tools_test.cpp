// The planner's tool registry: keys, names and schemas, the tools withheld by the request, and what
// the adapters move into the planner.

#include <gtest/gtest.h>

#include "planner_fixture.hpp"
#include "zo_creative_agent/second/matching.hpp"
#include "zo_creative_agent/second/tools.hpp"

namespace zo_creative_agent::testing {
namespace {

using second::PlannerRegistry;

// Throws instead of using ASSERT, which needs a function returning void. GoogleTest reports the
// exception as a failure of the calling test, with the registry's own message.
PlannerRegistry registry() {
  auto r = second::tool_registry();
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

// A missing key throws and names the key, so a renamed tool fails clearly instead of through a
// null pointer. Callers keep the registry in a local while they use the reference.
const second::PlannerTool& tool(const PlannerRegistry& r, std::string_view key) {
  const second::PlannerTool* t = r.find(key);
  if (!t) throw std::runtime_error("not registered: " + std::string(key));
  return *t;
}

// A tool without a schema is one that is withheld from the model. "none" is not JSON, so it cannot
// be mistaken for a real schema.
std::string schema_text(const std::optional<json::Value>& schema) { return schema ? compact(*schema) : "none"; }

TEST(PlannerTools, RegistryKeysNamesAndSchemas) {
  PlannerFixture f;
  // The two submission tools hand out the schemas from the options, so the titles serve as markers
  // that show which one was returned.
  f.options.script_schema = parse(R"({"type":"object","title":"script"})");
  f.options.fill_schema = parse(R"({"type":"object","title":"fill"})");
  auto planner = f.planner();
  const PlannerRegistry r = registry();
  struct Row {
    std::string key, name, schema;
  };
  // Compared by position, so the order of registration is part of what is tested. The key may
  // carry a version suffix such as @v2, while the name does not.
  const std::vector<Row> rows{
      {"get_overview@v2", "get_overview", R"({"properties":{"date":{"type":"string"}},"type":"object"})"},
      {"list_scene_groups", "list_scene_groups",
       R"({"properties":{"date":{"type":"string"},"min_assets":{"minimum":1,"type":"integer"}},"type":"object"})"},
      {"get_story_guide", "get_story_guide",
       R"({"properties":{"kind":{"enum":["travel","daily","event"],"type":"string"}},"required":["kind"],"type":"object"})"},
      {"list_styles@v2", "list_styles", R"({"properties":{},"type":"object"})"},
      {"ask_user", "ask_user",
       R"({"properties":{"questions":{"items":{"type":"string"},"maxItems":3,"minItems":1,"type":"array"}},)"
       R"("required":["questions"],"type":"object"})"},
      {"submit_script@v2", "submit_script", R"({"title":"script","type":"object"})"},
      {"revise_beats@v2", "revise_beats",
       R"({"properties":{"beats":{"items":{"properties":{"id":{"type":"string"},"order_basis":{"type":"string"},)"
       R"("purpose":{"type":"string"},"reason":{"type":"string"},)"
       R"("visual_needs":{"items":{"type":"string"},"minItems":1,"type":"array"}},)"
       R"("required":["id","purpose","visual_needs","reason"],"type":"object"},"minItems":1,"type":"array"}},)"
       R"("required":["beats"],"type":"object"})"},
      {"search_media", "search_media",
       R"({"properties":{"kind":{"enum":["video","image"],"type":"string"},"query":{"type":"string"}},)"
       R"("required":["query"],"type":"object"})"},
      {"get_window", "get_window",
       R"({"properties":{"asset_id":{"type":"string"},"window_id":{"type":"string"}},)"
       R"("required":["asset_id","window_id"],"type":"object"})"},
      {"submit_fill@v2", "submit_fill", R"({"title":"fill","type":"object"})"},
  };
  // Stops the test on a different count before the loop indexes both lists.
  ASSERT_EQ(r.entries.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].key);
    EXPECT_EQ(r.entries[i].key, rows[i].key);
    EXPECT_EQ(r.entries[i].tool->name(), rows[i].name);
    EXPECT_EQ(schema_text(r.entries[i].tool->parameters(planner)), rows[i].schema);
  }
  // The submission schemas follow the options at every call.
  f.options.fill_schema = parse(R"({"type":"object","title":"fill2"})");
  // The planner was built before this schema was changed and still returns the new one.
  EXPECT_EQ(schema_text(tool(r, "submit_fill@v2").parameters(planner)), R"({"title":"fill2","type":"object"})");
}

// Two conditions act here. A fixed script withdraws the tools for styles, questions and submitting
// a script, while revise_beats@v2 stays available. Answered questions withdraw only ask_user, so
// combining both adds nothing to the list of the fixed script.
TEST(PlannerTools, RequestWithholdsScriptTools) {
  const PlannerRegistry r = registry();
  struct Row {
    const char* label;
    bool fixed_script;
    bool clarified;
    std::vector<std::string> withheld;
  };
  for (const Row& row : std::vector<Row>{
           {"new plan", false, false, {}},
           {"answered questions", false, true, {"ask_user"}},
           {"fixed script", true, false, {"list_styles@v2", "ask_user", "submit_script@v2"}},
           {"fixed script, answered questions", true, true, {"list_styles@v2", "ask_user", "submit_script@v2"}},
       }) {
    SCOPED_TRACE(row.label);
    PlannerFixture f;
    if (row.fixed_script) f.input.fixed_script = one_beat_script();
    if (row.clarified) f.input.brief.clarifications = {{"几点出发", "早上"}};
    auto planner = f.planner();
    std::vector<std::string> withheld;
    for (const auto& e : r.entries)
      if (!e.tool->parameters(planner)) withheld.push_back(e.key);
    EXPECT_EQ(withheld, row.withheld);
  }
}

TEST(PlannerTools, AskUserReplacesTheQuestionsOnlyWhenAccepted) {
  PlannerFixture f;
  auto planner = f.planner();
  const PlannerRegistry r = registry();
  const auto& ask = tool(r, "ask_user");
  // Seeds an earlier value, so that a refusal which cleared the questions would be noticed.
  planner.questions = std::vector<std::string>{"之前的问题"};

  // One more than the three the schema allows. The limit is enforced by the call itself and not
  // left to the schema.
  auto four = ask.call(planner, parse(R"({"questions":["一","二","三","四"]})"));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().code, "invalid_questions");
  EXPECT_EQ(planner.questions, std::vector<std::string>{"之前的问题"});

  auto two = ask.call(planner, parse(R"({"questions":[" 去哪里 ","几个人"]})"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(compact(*two), R"({"accepted":true})");
  // The accepted questions replace the earlier one instead of being added to it, and they are
  // trimmed.
  EXPECT_EQ(planner.questions, (std::vector<std::string>{"去哪里", "几个人"}));
}

TEST(PlannerTools, OverviewAlwaysCarriesTheTotals) {
  PlannerFixture f;
  auto planner = f.planner();
  const PlannerRegistry r = registry();
  auto out = tool(r, "get_overview@v2").call(planner, json::Value::object());
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_NE(out->find("totals"), nullptr);
  // Equal to the overview of the whole catalog, although the request named no date.
  EXPECT_EQ((*out)["totals"], second::overview(f.catalog));
  // A body's error comes back unchanged.
  auto unknown = tool(r, "get_overview@v2").call(planner, parse(R"({"date":"2020-01-01"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "not_found");
}


TEST(PlannerTools, SubmissionsKeepOnlyACompleteFill) {
  PlannerFixture f;
  auto planner = f.planner();
  const PlannerRegistry r = registry();
  // A recognisable value that should survive until a fill completes the plan.
  const std::vector<cr::BeatFill> earlier = {tc::slot("old", 0)};
  planner.completed_fill = earlier;

  // A refused call and an accepted script that still has beats to fill leave the earlier value.
  EXPECT_FALSE(tool(r, "submit_fill@v2").call(planner, value_of(one_beat_fill())));
  // Needed for the script below to be accepted, since submit_script refuses while the guide for
  // its story kind is unread.
  planner.guides_read.push_back(StoryGuide{cr::StoryKind::travel, "指南", "v1", json::Value::object()});
  cr::CreativeScript script = one_beat_script();
  cr::CutPlan plan;
  plan.shot_min_us = 1'000'000;
  plan.shot_max_us = 3'000'000;
  plan.reason = "轻快";
  plan.beats.push_back({"b1", std::nullopt, std::nullopt});
  script.cut_plan = plan;
  auto accepted = tool(r, "submit_script@v2").call(planner, value_of(script));
  ASSERT_TRUE(accepted) << accepted.error().message;
  // The script was accepted but b1 still needs a fill, so there is no complete fill to move into
  // the planner yet.
  EXPECT_EQ(planner.completed_fill, earlier);

  // The fill that completes the plan replaces it.
  const cr::ScriptFill fill{{tc::slot("b1", 0, {tc::cand("c1", "a1", "w2", 4'000'000, 7'000'000)}),
                             tc::slot("b1", 1, {tc::cand("c2", "a2", "w1", 0, 2'000'000)})}};
  auto complete = tool(r, "submit_fill@v2").call(planner, value_of(fill));
  ASSERT_TRUE(complete) << complete.error().message;
  EXPECT_EQ(compact(*complete), R"({"accepted":true,"adjusted":[],"complete":true})");
  EXPECT_EQ(planner.completed_fill, fill.beats);
}

}  // namespace
}  // namespace zo_creative_agent::testing
