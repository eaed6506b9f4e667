#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planner_fixture.hpp"

namespace zo_creative_agent::testing {
namespace {

using second::Planner;

// The accepted two-beat script b1, b2 (both sourced from a1/w1), with b1 filled.
struct PlannerRevise : ::testing::Test {
  PlannerFixture f;

  Planner planner() {
    Planner p = f.planner();
    auto s = tc::script({tc::beat("b1"), tc::beat("b2")});
    s.beats[0].visual_needs = {"海边全景", "浪花"};
    p.script = std::move(s);
    p.beats_to_fill = {"b1", "b2"};
    p.fills = one_beat_fill().beats;
    return p;
  }
};

json::Value revision(const char* id, std::vector<const char*> needs, const char* purpose = "看日落",
                     const char* reason = "素材里没有海") {
  json::Value r = json::Value::object();
  r.set("id", json::Value(id));
  r.set("purpose", json::Value(purpose));
  json::Value list = json::Value::array();
  for (const char* n : needs) list.push(json::Value(n));
  r.set("visual_needs", std::move(list));
  r.set("reason", json::Value(reason));
  return r;
}

json::Value beats(std::vector<json::Value> revisions) {
  json::Value list = json::Value::array();
  for (auto& r : revisions) list.push(std::move(r));
  json::Value args = json::Value::object();
  args.set("beats", std::move(list));
  return args;
}

TEST_F(PlannerRevise, RefusesBadRevisionsBeforeSearching) {
  struct Row {
    const char* name;
    json::Value arguments;
    std::string message;
  };
  json::Value blank_needs = revision("b1", {" ", "\u3000"});
  blank_needs.find("visual_needs")->push(json::Value(3));
  const Row rows[] = {
      {"no beats member", json::Value::object(), "beats 至少要有一段"},
      {"an empty list", beats({}), "beats 至少要有一段"},
      {"an unknown beat", beats({revision(" b9 ", {"日落"})}), "脚本里没有这一段：b9"},
      {"only blank or non-text needs", beats({blank_needs}), "b1：purpose、visual_needs 和 reason 都要写"},
      {"a blank reason", beats({revision("b1", {"日落"}, "看日落", " ")}), "b1：purpose、visual_needs 和 reason 都要写"},
      {"the same beat twice", beats({revision("b1", {"日落"}), revision("b1", {"晚霞"})}), "b1 在这次调用里出现了多次"},
      {"a beat revised twice already", beats({revision("b2", {"日落"})}),
       "b2 已经改过两次，不能再改：选最接近的一个窗口，fit 写 weak，并写 gap"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Planner p = planner();
    p.revisions["b2"] = 2;
    const cr::CreativeScript before = *p.script;
    auto r = p.revise_beats(row.arguments);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_revision");
    EXPECT_EQ(r.error().message, row.message);
    EXPECT_EQ(*p.script, before);
  }
  EXPECT_TRUE(f.searched.empty());
  Planner p = f.planner();
  auto r = p.revise_beats(beats({revision("b1", {"日落"})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "请先提交脚本");
}

TEST_F(PlannerRevise, ARevisionRewritesTheBeatAndOffersItAgain) {
  f.answer("日落", {hit("a2", "w1")});
  Planner p = planner();
  p.script->beats[0].order_basis = "时间顺序";
  auto r = p.revise_beats(beats({revision("b1", {" 日落 ", ""})}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(compact((*r)["revised"]), R"(["b1"])");
  EXPECT_EQ(compact((*r)["still_to_fill"]), R"(["b1","b2"])");
  ASSERT_EQ((*r)["candidates"].as_array().size(), 1u);
  EXPECT_EQ(compact((*r)["candidates"].as_array()[0]["searched_needs"]), R"(["日落"])");

  const cr::ScriptBeat& b1 = p.script->beats[0];
  EXPECT_EQ(b1.purpose, "看日落");
  EXPECT_EQ(b1.visual_needs, (std::vector<std::string>{"日落"}));
  EXPECT_EQ(b1.order_basis, "时间顺序") << "kept when the revision gives none";
  EXPECT_EQ(b1.feasibility, (std::vector<cr::BeatSource>{{"a2", "w1"}}));
  ASSERT_FALSE(p.script->adjustments.empty());
  EXPECT_EQ(p.script->adjustments.back(),
            (cr::ScriptAdjustment{"b1：画面需求从「海边全景；浪花」改为「日落」", "素材里没有海"}));
  EXPECT_TRUE(p.fills.empty()) << "the revised beat's fill is gone";
  EXPECT_EQ(p.beats_to_fill, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(p.revisions["b1"], 1u);
  EXPECT_TRUE(p.offered_beats.contains("b1"));
  ASSERT_EQ(p.beat_matches["b1"].size(), 1u);
  EXPECT_EQ(p.beat_matches["b1"][0].asset_id, "a2");

  // A second time is allowed, a third is not.
  f.answer("晚霞", {hit("a1", "w2")});
  ASSERT_TRUE(p.revise_beats(beats({revision("b1", {"晚霞"})})));
  auto third = p.revise_beats(beats({revision("b1", {"夜景"})}));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "b1 已经改过两次，不能再改：选最接近的一个窗口，fit 写 weak，并写 gap");
}

TEST_F(PlannerRevise, ABeatStillWithoutMatchesChangesNothing) {
  f.answer("日落", {hit("a2", "w1")});
  Planner p = planner();
  const cr::CreativeScript before = *p.script;
  auto r = p.revise_beats(beats({revision("b1", {"日落"}), revision("b2", {"雪山"})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_revision");
  EXPECT_EQ(r.error().message, "改写后 b2 在素材里仍没有检索到相符的窗口，脚本没有改：换一个素材里更可能有的画面再提交");
  EXPECT_EQ(*p.script, before);
  EXPECT_TRUE(p.revisions.empty());
  EXPECT_TRUE(p.beat_matches.empty());
  EXPECT_TRUE(p.offered_beats.empty());
  EXPECT_EQ(p.fills, one_beat_fill().beats);
  EXPECT_TRUE(p.search_cache.contains("日落")) << "searches made stay cached";
}

// The matches of a revision refused by the whole-script check are not kept and it is not counted.
TEST_F(PlannerRevise, ARevisionRefusedByTheScriptCheckChangesNothing) {
  f.answer("日落", {hit("a2", "w1")});
  Planner p = planner();
  p.script->title.clear();  // the whole-script check refuses every revision now
  p.beat_matches["b1"] = {second::Matched{"a1", "w1", json::Value::object()}};
  const cr::CreativeScript before = *p.script;
  auto r = p.revise_beats(beats({revision("b1", {"日落"})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_script");
  EXPECT_EQ(*p.script, before);
  EXPECT_FALSE(p.revisions.contains("b1"));
  ASSERT_EQ(p.beat_matches["b1"].size(), 1u);
  EXPECT_EQ(p.beat_matches["b1"][0].asset_id, "a1");
  EXPECT_FALSE(p.offered_beats.contains("b1"));
}

TEST_F(PlannerRevise, ASearchFailureEndsTheCall) {
  f.fail("日落", zo_contracts::ToolError("search_failed", "搜索服务出错"));
  Planner p = planner();
  auto r = p.revise_beats(beats({revision("b1", {"日落"})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "search_failed");
  EXPECT_TRUE(p.search_error);
  EXPECT_TRUE(p.revisions.empty());
}

}  // namespace
}  // namespace zo_creative_agent::testing
