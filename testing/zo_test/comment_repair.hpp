/*
 * Builds in memory what a comment-repair test needs on both sides of the model: the skill and user
 * comments that go in, and the JSON submission that comes back. replace_op and keep_op each make
 * one operation, told apart by its "op" text, and submission wraps a list of them with a summary.
 * The builders share no state and check nothing, so a test can alter a returned value or pass odd
 * arguments to make a bad case.
 */
#pragma once
// Test support for comment repairs: the repair skill built in memory (every fragment shown as a tag
// with its values, so a text shows which fragments it used), comments, and builders of the model's
// submissions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/repair/comment.hpp"
#include "zo_test/scripted_agent.hpp"

namespace zo_test::repair {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
namespace rp = zo_contracts::repair;

// The tool names in the "repair" phase each have a "tools." fragment of the same name below, so a
// tool added or renamed needs both places changed. The words in braces are the places for values,
// and tests that compare whole texts depend on the exact wording.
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
  // The id comes from the place alone: beat "b1" with slot 2 gives "k-b12", without a slot "k-b1".
  // Two comments on one place share an id unless the test sets another. It is built before beat_id
  // is moved from.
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
  // Keeps the order given; no candidates leaves an empty "candidates" array, not a missing key.
  for (const auto& c : candidates) list.push(agent::value_of(c));
  op.set("candidates", std::move(list));
  return op;
}

// A "keep" of the slot: it carries a fixed reason in "why" and no candidates.
inline json::Value keep_op(std::string_view beat_id, std::uint32_t slot) {
  json::Value op = json::Value::object();
  op.set("op", json::Value("keep"));
  op.set("beat_id", json::Value(beat_id));
  op.set("slot", json::Value(slot));
  op.set("why", json::Value("用户满意"));
  return op;
}

// The operations stay in the order given, and none gives an empty "ops" array. The default summary
// speaks of b1 whatever the operations name.
inline json::Value submission(std::vector<json::Value> ops, std::string_view summary = "换了 b1 的镜头") {
  json::Value out = json::Value::object();
  out.set("ops", json::Value(json::Array(std::move(ops))));
  out.set("summary", json::Value(summary));
  return out;
}

}  // namespace zo_test::repair
