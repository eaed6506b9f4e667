#pragma once
// A small comment repair for the repairer tests: the shared repair skill and submission builders, a
// three-beat plan over the run fixture's catalog and a comment on it.

#include <string>
#include <vector>

#include "run_fixture.hpp"
#include "zo_creative_agent/repair/opening.hpp"
#include "zo_creative_agent/repair/repairer.hpp"
#include "zo_creative_agent/repair/submit.hpp"
#include "zo_test/comment_repair.hpp"

namespace zo_creative_agent::testing {

namespace rp = zo_contracts::repair;

using zo_test::repair::comment;
using zo_test::repair::keep_op;
using zo_test::repair::repair_skill;
using zo_test::repair::replace_op;
using zo_test::repair::submission;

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
