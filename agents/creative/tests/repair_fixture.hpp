#pragma once
// A small comment repair for the repairer tests: the repair skill built in memory (every fragment
// shown as a tag with its values, so a text shows which fragments it used), a three-beat plan over
// the run fixture's catalog, comments on it, and builders of the model's submissions.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_fixture.hpp"
#include "zo_creative_agent/repair/repairer.hpp"

namespace zo_creative_agent::testing {

namespace rp = zo_contracts::repair;

inline zo_agent_runtime::skill::Skill repair_skill() {
  zo_agent_runtime::skill::Skill s;
  s.id = "comment-repair";
  s.version = "v1";
  s.agent = "repairer";
  s.body = "<!-- version: r1 -->\n你按评论修改方案";
  s.phases = {{"repair", {"search_media", "get_window", "submit_repair"}}};
  s.limits = {{"turns", 8}, {"refusals", 2}};
  s.fragments = {{"loop.idle_nudge", "请调用 {next}"},
                 {"loop.idle_give_up", "模型一直不调用工具"},
                 {"loop.bad_arguments", "参数不是合法的 JSON"},
                 {"loop.not_offered", "不能用 {name}"},
                 {"loop.gave_up_refused", "修改被拒绝的次数太多"},
                 {"loop.gave_up_turns", "回合用完了"},
                 {"tools.search_media", "搜索素材"},
                 {"tools.get_window", "看一个窗口"},
                 {"tools.submit_repair", "提交修改"},
                 {"opening.intro", "[intro]"},
                 {"opening.intent", "[intent {intent}]"},
                 {"opening.comments", "[comments]"},
                 {"opening.whole_beat", "整段 {beat}"},
                 {"opening.comment", "[comment {place}: {text}]"},
                 {"opening.plan", "[plan]"},
                 {"opening.beat", "[beat {id} {purpose} {seconds}s {needs}]"},
                 {"opening.recommended", "{id}={name}({asset}/{window} {from}-{to}) {reason}"},
                 {"opening.no_pick", "无镜头"},
                 {"opening.gap", "缺 {need}"},
                 {"opening.shot_open", "[open {slot}: {place} | others {others} | said {said}]"},
                 {"opening.other", "{id}({asset}/{window})"},
                 {"opening.no_others", "无备选"},
                 {"opening.said", "«{text}»"},
                 {"opening.shot_locked", "[locked {slot}: {place}]"},
                 {"opening.steps", "[steps]"}};
  return s;
}

inline rp::ShotComment comment(std::string beat_id, std::optional<std::uint32_t> slot, std::string text) {
  rp::ShotComment c;
  c.id = "k-" + beat_id + (slot ? std::to_string(*slot) : "");
  c.beat_id = std::move(beat_id);
  c.slot = slot;
  c.text = std::move(text);
  return c;
}

// One "replace" of the slot by these candidates, as the model writes it.
inline json::Value replace_op(std::string_view beat_id, std::uint32_t slot, std::vector<cr::BeatCandidate> candidates) {
  json::Value op = json::Value::object();
  op.set("op", json::Value("replace"));
  op.set("beat_id", json::Value(beat_id));
  op.set("slot", json::Value(slot));
  json::Value list = json::Value::array();
  for (const auto& c : candidates) list.push(value_of(c));
  op.set("candidates", std::move(list));
  return op;
}

inline json::Value keep_op(std::string_view beat_id, std::uint32_t slot) {
  json::Value op = json::Value::object();
  op.set("op", json::Value("keep"));
  op.set("beat_id", json::Value(beat_id));
  op.set("slot", json::Value(slot));
  op.set("why", json::Value("用户满意"));
  return op;
}

inline json::Value submission(std::vector<json::Value> ops, std::string_view summary = "换了 b1 的镜头") {
  json::Value out = json::Value::object();
  out.set("ops", json::Value(json::Array(std::move(ops))));
  out.set("summary", json::Value(summary));
  return out;
}

struct RepairFixture : RunFixture {
  repair::RepairInput repair_input;
  repair::SkillBundle bundle;
  std::vector<std::string> labels;  // progress labels, in order

  RepairFixture(const RepairFixture&) = delete;  // its callbacks point at this fixture
  RepairFixture& operator=(const RepairFixture&) = delete;

  // b1: one slot a1/w1 [0, 5 s); b2: a2/w1 [0, 4 s) with a spare; b3: two slots, the second a gap.
  RepairFixture() {
    repair_input.script = tc::script({tc::beat("b1"), tc::beat("b2"), tc::beat("b3")});
    cr::BeatFill gap_slot = tc::slot("b3", 1);
    gap_slot.gap = tc::gap();
    repair_input.fill.beats = {
        tc::slot("b1", 0, {tc::cand("c1", "a1", "w1", 0, 5'000'000)}),
        tc::slot("b2", 0, {tc::cand("c2", "a2", "w1", 0, 4'000'000), tc::cand("c3", "a2", "w1", 5'000'000, 9'000'000)}),
        tc::slot("b3", 0, {tc::cand("c4", "a1", "w2", 10'000'000, 15'000'000)}),
        std::move(gap_slot)};
    repair_input.comments = {comment("b1", 0, " 太暗了 ")};
    repair_input.intent = "海边散步";
    bundle.skill = repair_skill();
    bundle.prompt_version = "r1";
    bundle.turns = 8;
    bundle.refusals = 2;
    bundle.submit_schema = parse(R"({"type":"object"})");
    bundle.provider = "test";
    bundle.model = "m1";
  }

  ToolContext context() {
    ToolContext c = RunFixture::context();
    c.progress = [this](std::string_view label) { labels.emplace_back(label); };
    return c;
  }

  zo_plan_repair::RepairTargets targets() const {
    return zo_plan_repair::repair_targets(repair_input.fill, repair_input.comments).value();
  }
};

}  // namespace zo_creative_agent::testing
