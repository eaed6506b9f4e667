// The body of "submit_repair": reading, tidying, the looked-at and quality checks, applying.

#include <gtest/gtest.h>

#include "repair_fixture.hpp"

namespace zo_creative_agent::testing {
namespace {

// Sets the two fields the cases vary and leaves the others at their defaults.
zo_contracts::analysis::QualityIssue issue(std::string kind, zo_contracts::analysis::IssueSeverity severity) {
  zo_contracts::analysis::QualityIssue i;
  i.kind = std::move(kind);
  i.severity = severity;
  return i;
}

// Works on its own copy, so the candidate passed in keeps its fit for the other cases.
cr::BeatCandidate weak(cr::BeatCandidate c) {
  c.fit = cr::Fit::weak;
  return c;
}

// Each case starts from a fresh fixture whose only comment is on slot 0 of b1, so that slot alone
// may change.
TEST(RepairSubmitTest, ChecksThenAppliesTheSubmission) {
  using zo_contracts::analysis::IssueSeverity;
  const cr::BeatCandidate n1 = tc::cand("n1", "a1", "w1", 5'000'000, 9'000'000);
  const cr::BeatCandidate n2 = tc::cand("n2", "a1", "w2", 12'000'000, 16'000'000);
  // Shares window w1 with n1 without overlapping it (0 to 3 s against 5 to 9 s). The three
  // candidates thus cover two windows, and the refusal has to name w1 once.
  const cr::BeatCandidate n3 = tc::cand("n3", "a1", "w1", 0, 3'000'000);
  const repair::LookedAt both{{"a1", "w1"}, {"a1", "w2"}};
  struct Case {
    const char* name;
    json::Value arguments;
    repair::LookedAt looked_at;
    // The string is the asset id the issue belongs to.
    std::vector<std::pair<std::string, zo_contracts::analysis::QualityIssue>> issues;
    std::string expected;  // the result, or "code message"; a message ending in "…" is a prefix
  };
  // In the hard issue case the soft "dark" issue comes first, yet the refusal names "blur": a soft
  // issue does not block a good candidate. The same hard issue is accepted once the candidate is
  // marked weak. In the last case both windows were looked at, so the refusal stems from b2, which
  // has no comment.
  const std::vector<Case> cases = {
      {"not a submission", parse(R"({"ops":"x","summary":"s"})"), both, {}, "invalid_repair 修复格式无效：…"},
      {"blank summary", submission({replace_op("b1", 0, {n1})}, " \t"), both, {},
       "invalid_repair summary 要写一句话说明改了什么"},
      {"windows not looked at, each named once", submission({replace_op("b1", 0, {n1, n2, n3})}), {}, {},
       "invalid_repair 先用 get_window 看过这些窗口再选用：a1/w1、a1/w2"},
      {"windows looked at", submission({replace_op("b1", 0, {n1, n2, n3})}), both, {},
       R"({"accepted":true,"adjusted":[],"changed_shots":1})"},
      {"a good candidate over a hard issue", submission({replace_op("b1", 0, {n1})}), both,
       {{"a1", issue("dark", IssueSeverity::soft)}, {"a1", issue("blur", IssueSeverity::hard)}},
       "invalid_repair b1 镜头位 0 的 n1 与画质问题“blur”重叠：换一个干净的区间，或把 fit 改为 weak 并说明"},
      {"a weak candidate over a hard issue", submission({replace_op("b1", 0, {weak(n1)})}), both,
       {{"a1", issue("blur", IssueSeverity::hard)}}, R"({"accepted":true,"adjusted":[],"changed_shots":1})"},
      {"a slot no comment points at", submission({replace_op("b1", 0, {n1}), replace_op("b2", 0, {n2})}), both, {},
       "invalid_repair …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairFixture f;
    f.issues = c.issues;
    auto submitted = repair::submit_repair(f.repair_input, f.targets(), f.context(), c.looked_at, c.arguments);
    const std::string got = submitted ? compact(submitted->result) : submitted.error().code + " " + submitted.error().message;
    if (c.expected.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured instead of assumed to
      // be one.
      const std::string head = c.expected.substr(0, c.expected.size() - std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(head)) << got;
      // The message must go on after the prefix, otherwise an empty reason would pass.
      EXPECT_NE(got, head);
    } else {
      EXPECT_EQ(got, c.expected);
    }
    if (!submitted) {
      // A refusal puts its whole explanation into the message and leaves the details unset.
      EXPECT_FALSE(submitted.error().details);
    }
  }
}

// Follows one submission with two replacements and a keep through to the repaired fill.
TEST(RepairSubmitTest, AcceptedRepairCarriesTheFillTheSummaryAndTheTidiedOperations) {
  RepairFixture f;
  // Every operation needs a comment on its slot, the keep included. The second slot of b3 gets
  // none and must come out unchanged.
  f.repair_input.comments = {comment("b1", 0, "太暗了"), comment("b2", 0, "换"), comment("b3", 0, "留着")};
  // n2 overlaps n1 in one slot: tidying drops it and says so.
  const cr::BeatCandidate n1 = tc::cand("n1", "a1", "w1", 5'000'000, 9'000'000);
  // Runs from 5.5 to 8 s, entirely inside the 5 to 9 s of n1.
  const cr::BeatCandidate n2 = tc::cand("n2", "a1", "w1", 5'500'000, 8'000'000);
  const cr::BeatCandidate m1 = tc::cand("m1", "a2", "w1", 6'000'000, 9'000'000);
  const json::Value arguments =
      submission({replace_op("b1", 0, {n1, n2}), replace_op("b2", 0, {m1}), keep_op("b3", 0)}, "  换了两个镜头 ");
  // The looked-at set holds only the windows of the new candidates. The kept slot uses a1/w2,
  // which does not have to be looked at again.
  auto submitted =
      repair::submit_repair(f.repair_input, f.targets(), f.context(), {{"a1", "w1"}, {"a2", "w1"}}, arguments);
  ASSERT_TRUE(submitted) << submitted.error().to_string();

  // Three operations but two changed shots, because a keep does not count.
  EXPECT_EQ(submitted->result["changed_shots"], json::Value(2));
  ASSERT_EQ(submitted->result["adjusted"].as_array().size(), 1u);
  EXPECT_TRUE(submitted->result["adjusted"].as_array()[0].as_string().starts_with("b1 镜头位 0 里"));

  const repair::AcceptedRepair& repair = submitted->repair;
  EXPECT_EQ(repair.summary, "换了两个镜头");
  ASSERT_EQ(repair.ops.size(), 3u);
  // The returned operations are the tidied ones, so n2 is gone from them and not just from the
  // fill.
  EXPECT_EQ(repair.ops[0].candidates, std::vector<cr::BeatCandidate>{n1});
  EXPECT_EQ(repair.ops[0].recommended, std::optional<std::string>("n1"));
  EXPECT_EQ(repair.ops[1].recommended, std::optional<std::string>("m1"));
  EXPECT_EQ(repair.ops[2].op, rp::RepairKind::keep);

  // The repair returns the complete fill with one entry per slot, so the indexes match those of
  // the input.
  ASSERT_EQ(repair.fill.beats.size(), f.repair_input.fill.beats.size());
  EXPECT_EQ(repair.fill.beats[0].recommended, std::optional<std::string>("n1"));
  EXPECT_EQ(repair.fill.beats[1].recommended, std::optional<std::string>("m1"));
  EXPECT_EQ(repair.fill.beats[2], f.repair_input.fill.beats[2]);  // kept
  EXPECT_EQ(repair.fill.beats[3], f.repair_input.fill.beats[3]);  // untouched
}

}  // namespace
}  // namespace zo_creative_agent::testing
