/*
 * Tests the repair steps against one small plan: deriving targets from comments, reading an
 * agent's submission, applying operations, comparing fills and wording the feedback. Nearly all
 * tests run a table of rows and reduce the outcome, success or refusal, to one string, so exact
 * refusal messages are pinned along with results. The fill builder, the operation builders and the
 * text form of a fill are shared, and the expected strings depend on the plan's ids and order. A
 * change to that plan therefore has to be carried into the tables.
 */
#include <gtest/gtest.h>

#include "zo_plan_repair/plan_repair.hpp"
#include "zo_test/plan_builders.hpp"

namespace {

using namespace zo_plan_repair;
using namespace zo_test::plans;
namespace rp = zo_contracts::repair;
namespace json = zo_contracts::json;

// Times are in microseconds, so w1 covers 0 to 10 s of the asset and w2 covers 20 to 30 s. A
// candidate that names another window, such as w9, is a fill problem.
const cr::PlanCatalog kCatalog = catalog({asset("a1", {win("w1", 0, 10'000'000), win("w2", 20'000'000, 30'000'000)})});
const cr::CreativeScript kScript = script(beats({{"b1", 5'000'000}, {"b2", 5'000'000}, {"b3", 5'000'000}}));

// b1: c1 c2 c3, b2: d1 d2 (with spare candidates c1-m1 and c1), b3: e1 with a gap. `blank_reason`
// names a candidate whose reason is blank: a problem the plan already has.
cr::ScriptFill plan_fill(std::string_view blank_reason = "") {
  cr::ScriptFill f;
  // No two candidates share a stretch of material, so a clash between recommendations arises only
  // where a row brings one in. The stretches 8 to 9 s and 24 to 25 s are left free for the
  // candidates that rows add.
  f.beats = {slot("b1", 0, {cand("c1", "a1", "w1", 0, 1'000'000)}),
             slot("b1", 1, {cand("c2", "a1", "w1", 2'000'000, 3'000'000)}),
             slot("b1", 2, {cand("c3", "a1", "w1", 4'000'000, 5'000'000)}),
             slot("b2", 0, {cand("d1", "a1", "w2", 20'000'000, 21'000'000), cand("c1-m1", "a1", "w2", 28'000'000, 29'000'000)}),
             slot("b2", 1, {cand("d2", "a1", "w2", 22'000'000, 23'000'000), cand("c1", "a1", "w2", 26'000'000, 27'000'000)}),
             slot("b3", 0, {cand("e1", "a1", "w1", 6'000'000, 7'000'000)})};
  f.beats[5].gap = gap();
  // Matches by id over the whole fill, so "c1" blanks both the candidate in b1 and the spare one
  // in b2.
  for (auto& s : f.beats)
    for (auto& c : s.candidates)
      if (c.id == blank_reason) c.reason = " ";
  return f;
}

rp::ShotComment comment(std::string beat_id, std::optional<std::uint32_t> slot, std::string text = "太暗了") {
  rp::ShotComment c;
  // Has to come before the next line, which moves from beat_id.
  c.id = "k-" + beat_id;
  c.beat_id = std::move(beat_id);
  c.slot = slot;
  c.text = std::move(text);
  return c;
}

// Joins the keys in the set's own order, so the expected strings also check the sorting.
std::string keys(const std::set<ShotKey>& set) {
  std::string out;
  for (const auto& k : set) out += (out.empty() ? "" : "、") + k.text();
  return out;
}

// Also checks that the refusal carries no details, so every refusal row that goes through here
// tests that too.
std::string error_text(const zo_contracts::ToolError& e) {
  EXPECT_FALSE(e.details);
  return e.code + "|" + e.message;
}

TEST(RepairTargets, SlotsTheCommentsPointAt) {
  struct Row {
    const char* name;
    std::vector<rp::ShotComment> comments;
    std::string expected;
  };
  // The merged row names slot 2 twice and the whole beat once: all three slots become allowed, but
  // only slot 2 is required. The b9 row names a slot, yet gets the message about the beat, because
  // a beat without slots is refused before the slot is looked up.
  const std::vector<Row> rows = {
      {"a slot", {comment("b1", 1)}, "allowed=b1 镜头位 1 required=b1 镜头位 1"},
      {"a whole beat", {comment("b2", std::nullopt)}, "allowed=b2 镜头位 0、b2 镜头位 1 required="},
      {"merged", {comment("b1", 2), comment("b1", std::nullopt), comment("b1", 2)},
       "allowed=b1 镜头位 0、b1 镜头位 1、b1 镜头位 2 required=b1 镜头位 2"},
      {"a slot the beat lacks", {comment("b1", 0), comment("b3", 2)},
       "comment_target_missing|评论所指的 b3 镜头位 2 不在这一版方案里"},
      {"a beat without slots, named with a slot", {comment("b9", 0)},
       "comment_target_missing|评论所指的段 b9 不在这一版方案里"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = repair_targets(plan_fill(), row.comments);
    EXPECT_EQ(t ? "allowed=" + keys(t->allowed) + " required=" + keys(t->required) : error_text(t.error()),
              row.expected);
  }
}

TEST(RepairTargets, KeysOrderByteWiseThenSlot) {
  // Given out of order on purpose. "b1" sorts before "b10" as its prefix, and slot 2 before slot
  // 10 because slots compare as numbers, not as text.
  std::set<ShotKey> set{{"b10", 0}, {"b1", 2}, {"b", 5}, {"b1", 10}};
  EXPECT_EQ(keys(set), "b 镜头位 5、b1 镜头位 2、b1 镜头位 10、b10 镜头位 0");
}

TEST(RepairSubmission, AgentReader) {
  // The same nine names, in this order, are the positions of the array form, in which
  // ["keep","b1",1] sets op, beat_id and slot.
  const std::string op_keys =
      "expected one of `op`, `beat_id`, `slot`, `candidates`, `recommended`, `gap`, `to_beat`, `position`, `why`";
  // Claims manual as true; the row that uses it expects manual=0, which shows that the reader
  // dropped the claim.
  const std::string manual_cand =
      R"({"id":"x","asset_id":"a1","window_id":"w1","source_in_us":0,"source_out_us":1,"reason":"r","fit":"good","manual":true})";
  struct Row {
    std::string input;
    std::string expected;
  };
  // Pins which loose forms are accepted: an operation as an array, a kind as {"move":null} and a
  // null position. Null candidates, a slot of 1.0 and a two-element array are refused.
  const Row rows[] = {
      {R"({"ops":[{"op":"keep","beat_id":"b1","slot":1,"why":"好"}],"summary":"s"})", "keep b1 1"},
      {R"({"ops":[["keep","b1",1]],"summary":"s"})", "keep b1 1"},
      {R"({"ops":[{"op":{"move":null},"beat_id":"b1","slot":1,"to_beat":"b2","position":null}],"summary":"s"})",
       "move b1 1"},
      {R"({"ops":[{"op":"replace","beat_id":"b1","slot":1,"candidates":[)" + manual_cand + R"(]}],"summary":"s"})",
       "replace b1 1 manual=0"},
      {R"({"ops":[{"op":"keep","beat_id":"b1","slot":1,"reason":"x"}],"summary":"s"})",
       "unknown field `reason`, " + op_keys},
      {R"({"ops":[],"summary":"s","note":1})", "unknown field `note`, expected `ops` or `summary`"},
      {R"({"ops":[{"op":"keep","beat_id":"b1","slot":"1"}],"summary":"s"})", "invalid type: string \"1\", expected u32"},
      {R"({"ops":[{"op":"keep","beat_id":"b1","slot":1.0}],"summary":"s"})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"ops":[{"op":"keep","beat_id":"b1","slot":-1}],"summary":"s"})", "invalid value: integer `-1`, expected u32"},
      {R"({"ops":[{"op":"Keep","beat_id":"b1","slot":1}],"summary":"s"})",
       "unknown variant `Keep`, expected one of `replace`, `move`, `remove`, `keep`"},
      {R"({"ops":[{"op":"keep","beat_id":"b1","slot":1,"candidates":null}],"summary":"s"})",
       "invalid type: null, expected a sequence"},
      {R"({"ops":[["keep","b1"]],"summary":"s"})", "invalid length 2, expected struct RepairOp with 9 elements"},
      {R"({"ops":[]})", "missing field `summary`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto value = json::parse_value(row.input);
    // Each input must be well-formed JSON, so an expected error can come only from the submission
    // reader.
    ASSERT_TRUE(value);
    auto r = RepairSubmissionExt::from_agent_value(*value);
    std::string got;
    if (!r) {
      got = r.error().text();
    } else {
      // Rows with an empty `ops` are expected to fail in the reader; if one were accepted, at()
      // would throw instead of reading past the end.
      const auto& op = r->ops.at(0);
      // Uses the kind's numeric value as an index, so the name table must list the kinds in enum
      // order.
      got = std::string(json::detail::enum_desc<rp::RepairKind>().names[static_cast<int>(op.op)]) + " " + op.beat_id + " " +
            std::to_string(op.slot);
      if (!op.candidates.empty()) got += " manual=" + std::to_string(op.candidates[0].manual);
    }
    EXPECT_EQ(got, row.expected);
  }
}

// "beat/slot=recommended(candidates)" per slot, "+gap" when it has one.
std::string shape(const cr::ScriptFill& f) {
  std::string out;
  for (const auto& s : f.beats) {
    std::string ids;
    for (const auto& c : s.candidates) ids += (ids.empty() ? "" : ",") + c.id;
    // A slot without a recommendation shows "-", so a replacement with only a gap reads
    // b1/1=-()+gap.
    out += (out.empty() ? "" : " ") + s.beat_id + "/" + std::to_string(s.slot) + "=" + s.recommended.value_or("-") +
           "(" + ids + ")" + (s.gap ? "+gap" : "");
  }
  return out;
}

// Sets only what each kind needs; the other fields keep their defaults until the builders below
// fill them in.
rp::RepairOp op(rp::RepairKind kind, std::string beat_id, std::uint32_t slot) {
  rp::RepairOp o;
  o.op = kind;
  o.beat_id = std::move(beat_id);
  o.slot = slot;
  return o;
}
// The default reason is not blank, so a plain keep is accepted; the refusal row passes only white
// space, an ideographic space included.
rp::RepairOp keep(std::string beat_id, std::uint32_t slot, std::string why = "用户说的不对") {
  auto o = op(rp::RepairKind::keep, std::move(beat_id), slot);
  o.why = std::move(why);
  return o;
}
// Leaves `recommended` unset, so these rows exercise the fallback to the first candidate.
rp::RepairOp replace(std::string beat_id, std::uint32_t slot, std::vector<cr::BeatCandidate> cands,
                     std::optional<cr::PlanGap> g = {}) {
  auto o = op(rp::RepairKind::replace, std::move(beat_id), slot);
  o.candidates = std::move(cands);
  o.gap = std::move(g);
  return o;
}
// `to` is optional so that a row can leave the target out and get the refusal; without a position
// the slot goes last. Because this namespace has its own move, the library function is always
// written std::move here.
rp::RepairOp move(std::string beat_id, std::uint32_t slot, std::optional<std::string> to,
                  std::optional<std::uint32_t> position = {}) {
  auto o = op(rp::RepairKind::move, std::move(beat_id), slot);
  o.to_beat = std::move(to);
  o.position = position;
  return o;
}

// The shape of an untouched plan_fill(). It is the expected result of rows that change nothing,
// and each row also compares the plan with it after the repair.
const std::string kPlan = "b1/0=c1(c1) b1/1=c2(c2) b1/2=c3(c3) b2/0=d1(d1,c1-m1) b2/1=d2(d2,c1) b3/0=e1(e1)+gap";

TEST(ApplyRepair, OperationsAndRefusals) {
  // Lies in the free stretch of w2, so putting it into any slot adds no clash of material.
  const auto x = cand("x", "a1", "w2", 24'000'000, 25'000'000);
  struct Row {
    const char* name;
    std::vector<rp::ShotComment> comments;
    std::vector<rp::RepairOp> ops;
    std::string expected;  // the repaired fill's shape, or the refusal
  };
  // In the last row c3 is moved first and lands in b2 at 2, then c1 lands at 3. Since b2 already
  // holds c1 and c1-m1, the newcomer becomes c1-m2 and its recommendation follows. Only c2 remains
  // in b1 and is renumbered 0. The move to position 3 is refused because b1 has two slots left
  // once the moved one is taken out.
  const std::vector<Row> rows = {
      {"no operations", {comment("b1", 1)}, {}, "invalid_repair|没有任何修复操作"},
      {"an uncommented slot", {comment("b1", 1), comment("b2", 0)}, {keep("b1", 0), keep("b9", 1)},
       "invalid_repair|b1 镜头位 0 没有被评论，不能改动。只能对这些镜头位操作：b1 镜头位 1、b2 镜头位 0"},
      {"one slot twice", {comment("b1", 1)}, {keep("b1", 1), keep("b1", 1)},
       "invalid_repair|b1 镜头位 1 出现了多次，每个镜头位只写一个操作"},
      {"a commented slot left out", {comment("b1", 1), comment("b2", 1), comment("b1", 2)}, {keep("b2", 1)},
       "invalid_repair|这些被评论的镜头位还没有处理（不需要改也要写 keep 和理由）：b1 镜头位 1、b1 镜头位 2"},
      {"a commented beat needs no operation", {comment("b2", std::nullopt), comment("b1", 1)}, {keep("b1", 1)}, kPlan},
      {"keep without a reason", {comment("b1", 1)}, {keep("b1", 1, " \u3000 ")},
       "invalid_repair|b1 镜头位 1 不改时需要在 why 里写明理由"},
      {"replace with nothing", {comment("b1", 1)}, {replace("b1", 1, {})},
       "invalid_repair|b1 镜头位 1 换素材时要给出候选，或写明缺口 gap"},
      {"replace recommends the first", {comment("b1", 1)}, {replace("b1", 1, {x})},
       "b1/0=c1(c1) b1/1=x(x) b1/2=c3(c3) b2/0=d1(d1,c1-m1) b2/1=d2(d2,c1) b3/0=e1(e1)+gap"},
      {"replace with a gap only", {comment("b1", 1)}, {replace("b1", 1, {}, gap())},
       "b1/0=c1(c1) b1/1=-()+gap b1/2=c3(c3) b2/0=d1(d1,c1-m1) b2/1=d2(d2,c1) b3/0=e1(e1)+gap"},
      {"replace clears the old gap", {comment("b3", 0)}, {replace("b3", 0, {x})},
       "b1/0=c1(c1) b1/1=c2(c2) b1/2=c3(c3) b2/0=d1(d1,c1-m1) b2/1=d2(d2,c1) b3/0=x(x)"},
      {"remove renumbers", {comment("b1", 1)}, {op(rp::RepairKind::remove, "b1", 1)},
       "b1/0=c1(c1) b1/1=c3(c3) b2/0=d1(d1,c1-m1) b2/1=d2(d2,c1) b3/0=e1(e1)+gap"},
      {"move last within its beat", {comment("b1", 0)}, {move("b1", 0, "b1", 2)},
       "b1/0=c2(c2) b1/1=c3(c3) b1/2=c1(c1) b2/0=d1(d1,c1-m1) b2/1=d2(d2,c1) b3/0=e1(e1)+gap"},
      {"move past the end", {comment("b1", 0)}, {move("b1", 0, "b1", 3)},
       "invalid_repair|b1 镜头位 0 要移到 b1 的位置 3，但那一段现在只有 2 个镜头位（位置从 0 数，可以等于个数表示放最后）"},
      {"move without target", {comment("b1", 1)}, {move("b1", 1, std::nullopt)},
       "invalid_repair|b1 镜头位 1 移动时要写 to_beat"},
      {"move to a beat the script lacks", {comment("b1", 1)}, {move("b1", 1, "b9")},
       "invalid_repair|b1 镜头位 1 要移到的段 b9 不在脚本里"},
      {"a slot the fill lacks", {comment("b1", 1)}, {keep("b1", 1)}, kPlan},
      {"the only slot moved away", {comment("b3", 0)}, {move("b3", 0, "b1")},
       "invalid_repair|b3 会没有任何镜头位。每一段至少留一个镜头位；整段不要了请让用户改脚本"},
      {"the only slot moved within its beat", {comment("b3", 0)}, {move("b3", 0, "b3")}, kPlan},
      {"two moves arrive in operation order, a clashing id renamed", {comment("b1", 2), comment("b1", 0)},
       {move("b1", 2, "b2"), move("b1", 0, "b2")},
       "b1/0=c2(c2) b2/0=d1(d1,c1-m1) b2/1=d2(d2,c1) b2/2=c3(c3) b2/3=c1-m2(c1-m2) b3/0=e1(e1)+gap"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plan = plan_fill();
    auto targets = repair_targets(plan, row.comments);
    // Stops the whole test, not just this row, because the targets are dereferenced next.
    ASSERT_TRUE(targets);
    auto r = apply_repair(kScript, plan, *targets, row.ops, kCatalog);
    EXPECT_EQ(r ? shape(*r) : error_text(r.error()), row.expected);
    EXPECT_EQ(shape(plan), kPlan) << "the plan's fill is not changed";
  }
}

// A repaired fill is accepted only when each of its fill problems was already the plan's.
TEST(ApplyRepair, AcceptsOnlyProblemsThePlanHad) {
  const auto good = cand("x", "a1", "w2", 24'000'000, 25'000'000);
  const auto missing_window = cand("y", "a1", "w9", 0, 1'000'000);
  struct Row {
    const char* name;
    std::string plan_fault;  // candidate with a blank reason in the plan
    rp::RepairOp op;
    std::string expected;
  };
  // The c1 row has an old fault in b1, ahead of the new one in b3, so looking only at the first
  // problem would miss the new one. In the last row z covers 0.5 to 1.5 s of a1 and overlaps c1,
  // which is recommended in b1 over 0 to 1 s.
  const std::vector<Row> rows = {
      {"the plan's own problem stays", "e1", replace("b1", 1, {good}), "accepted"},
      {"a new problem first", "e1", replace("b1", 1, {missing_window}), "invalid_repair|b1/y：窗口不存在：a1/w9"},
      {"a new fault behind an old one", "c1", replace("b3", 0, {missing_window}), "invalid_repair|b3/y：窗口不存在：a1/w9"},
      {"a clash with another beat's recommendation", "",
       replace("b3", 0, {cand("z", "a1", "w1", 500'000, 1'500'000)}),
       "invalid_repair|b3 镜头位 0 与 b1 镜头位 0 的推荐项使用了同一段素材，请换一个候选"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plan = plan_fill(row.plan_fault);
    // The comment points at the operation's own slot, so permission checks pass and the outcome
    // rests on the fill's problems.
    auto targets = repair_targets(plan, std::vector{comment(row.op.beat_id, row.op.slot)});
    ASSERT_TRUE(targets);
    auto r = apply_repair(kScript, plan, *targets, std::vector{row.op}, kCatalog);
    EXPECT_EQ(r ? std::string("accepted") : error_text(r.error()), row.expected);
  }
}

TEST(VerifyUntouched, UncommentedSlotsSurvive) {
  // Applies an edit to a fresh plan, which lets rows try results that no repair operation would
  // produce.
  auto changed = [](auto edit) {
    auto f = plan_fill();
    edit(f);
    return f;
  };
  // The number 9 has no effect, since the slot numbers of the new fill are not compared.
  const auto extra = slot("b1", 9, {cand("n", "a1", "w1", 8'000'000, 9'000'000)});
  struct Row {
    const char* name;
    std::vector<rp::ShotComment> comments;
    cr::ScriptFill repaired;
    std::string expected;
  };
  // In the swapped row the new order is c2, c1, c3: c1 is found second, c2 is not found after it,
  // so slot 1 is the one reported. In the last row b1 holds c1, n, n, c3; two slots match and two
  // are left over against one allowed, so the message says 1 too many.
  const std::vector<Row> rows = {
      {"unchanged", {}, plan_fill(), ""},
      {"agent recommendation and numbers do not count", {},
       changed([](cr::ScriptFill& f) { f.beats[0].agent_recommended = "c9", f.beats[0].slot = 7; }), ""},
      {"a beat the plan lacked", {},
       changed([](cr::ScriptFill& f) { f.beats.push_back(slot("b9", 0)); }),
       "invalid_repair|结果里多出了方案没有的段 b9"},
      {"an uncommented slot changed", {comment("b1", 1)},
       changed([](cr::ScriptFill& f) { f.beats[0].candidates[0].reason = "换了"; }),
       "invalid_repair|b1 镜头位 0 没有被评论，它的内容和它们之间的顺序都不能变"},
      {"uncommented slots swapped", {},
       changed([](cr::ScriptFill& f) { std::swap(f.beats[0], f.beats[1]); }),
       "invalid_repair|b1 镜头位 1 没有被评论，它的内容和它们之间的顺序都不能变"},
      {"one slot inserted per comment", {comment("b1", 1)},
       changed([&](cr::ScriptFill& f) { f.beats[1] = extra; }), ""},
      {"more new slots than comments", {comment("b1", 1)},
       changed([&](cr::ScriptFill& f) { f.beats[1] = extra, f.beats.insert(f.beats.begin() + 1, extra); }),
       "invalid_repair|结果里比被评论的镜头位多出了 1 个镜头位"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken from the unedited plan, because the keys refer to the plan's numbering and not to that
    // of the edited fill.
    auto targets = repair_targets(plan_fill(), row.comments);
    ASSERT_TRUE(targets);
    auto r = verify_untouched(plan_fill(), row.repaired, *targets);
    EXPECT_EQ(r ? std::string() : error_text(r.error()), row.expected);
  }
}

TEST(CommentsAsFeedback, OneLinePerComment) {
  struct Row {
    std::vector<rp::ShotComment> comments;
    std::string expected;
  };
  // Slots count from 0 in the data and from 1 in the text, so slot 4 reads as 5. A beat that the
  // script lacks appears under its id, and white space around the comment's text is trimmed,
  // ideographic spaces included.
  const Row rows[] = {
      {{}, ""},
      {{comment("b2", 0)}, "对第 2 段 镜头 1的评论：太暗了"},
      {{comment("b1", std::nullopt, " \n 太暗了\u3000\n"), comment("gone", 4, "换掉")},
       "对第 1 段（整段）的评论：太暗了\n对gone 镜头 5的评论：换掉"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(comments_as_feedback(kScript, row.comments), row.expected);
  }
}

}  // namespace
