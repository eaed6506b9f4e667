/*
 * Checks how a stored fill and a fill written by an agent are read from JSON, and how slots and
 * candidates are then looked up. Both readers get the same input and share their error texts, but
 * the agent reader discards the marks an agent may not set itself. The lookups return pointers
 * into the fill they are given, with null for no match, so the tests compare addresses rather than
 * contents.
 */
#include <gtest/gtest.h>

#include "zo_creative_tools/fill_read.hpp"
#include "zo_test/plan_builders.hpp"

namespace {

using namespace zo_creative_tools;
using namespace zo_test::plans;
namespace json = zo_contracts::json;

// A fill of one slot whose one candidate carries `extra` (a JSON member list, may be empty).
std::string fill_text(std::string_view candidate_extra, std::string_view slot_extra = "") {
  // Each extra must begin with its own comma, because it is pasted directly behind an existing
  // member. `slot_extra` lands before the candidates and `candidate_extra` at the end of the
  // candidate.
  return std::string(R"({"beats":[{"beat_id":"b1","slot":0,"recommended":"c1")") + std::string(slot_extra) +
         R"(,"candidates":[{"id":"c1","asset_id":"a1","window_id":"w1","source_in_us":0,"source_out_us":1000000,)" +
         R"("reason":"r","fit":"good")" + std::string(candidate_extra) + "}]}]}";
}

// Success and failure are folded into one string so that a row can expect either. A successful
// fill must have at least one beat with one candidate, since `at(0)` throws otherwise.
std::string read_back(const json::Expected<cr::ScriptFill>& r) {
  if (!r) return r.error().text();
  const auto& f = r->beats.at(0);
  return "manual=" + std::to_string(f.candidates.at(0).manual) + " agent=" + f.agent_recommended.value_or("-");
}

TEST(FillReaders, StoredAndAgentFills) {
  struct Row {
    std::string input;
    std::string stored;  // from_slice
    std::string agent;   // from_agent_value
  };
  // `claim_indices` and `evidence_derived` are not in this list although both readers accept and
  // ignore them, as the second row shows.
  const std::string unknown_reason =
      "unknown field `reason_code`, expected one of `id`, `asset_id`, `window_id`, `source_in_us`, `source_out_us`, "
      "`image_duration_us`, `reason`, `fit`, `steps`, `speed`, `manual`";
  // The readers differ in two rows: the stored fill keeps `manual` and `agent_recommended`, while
  // the agent's fill comes back with `manual` false and no agent recommendation. Unknown fields, a
  // wrong type and a missing `beats` are refused alike by both.
  const Row rows[] = {
      {fill_text(""), "manual=0 agent=-", "manual=0 agent=-"},
      {fill_text(R"(,"claim_indices":[1,2],"evidence_derived":true)"), "manual=0 agent=-", "manual=0 agent=-"},
      {fill_text(R"(,"manual":true)"), "manual=1 agent=-", "manual=0 agent=-"},
      {fill_text("", R"(,"agent_recommended":"c1")"), "manual=0 agent=c1", "manual=0 agent=-"},
      {fill_text(R"(,"reason_code":1)"), unknown_reason, unknown_reason},
      {fill_text("", R"(,"note":"x")"),
       "unknown field `note`, expected one of `beat_id`, `slot`, `recommended`, `candidates`, `gap`, "
       "`agent_recommended`",
       "unknown field `note`, expected one of `beat_id`, `slot`, `recommended`, `candidates`, `gap`, "
       "`agent_recommended`"},
      {R"({"beats":"none"})", "invalid type: string \"none\", expected a sequence",
       "invalid type: string \"none\", expected a sequence"},
      {R"({})", "missing field `beats`", "missing field `beats`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(read_back(ScriptFillExt::from_slice(row.input)), row.stored);
    // The agent reader takes a parsed value and not text, so the row has to be valid JSON even
    // where the fill itself is refused.
    auto value = json::parse_value(row.input);
    ASSERT_TRUE(value);
    EXPECT_EQ(read_back(ScriptFillExt::from_agent_value(*value)), row.agent);
  }
  // Text after the closing brace is an error; the reader does not stop at the first complete
  // value.
  EXPECT_FALSE(ScriptFillExt::from_slice("{\"beats\":[]} x"));
}

TEST(FillReaders, Accessors) {
  cr::ScriptFill fill;
  // Slots of b1 are deliberately out of numeric order and split by b2. c1 occurs in both beats and
  // c3 in two slots of b1, so lookups must respect the beat and the list order.
  fill.beats = {slot("b1", 2, {cand("c1", "a1", "w1", 0, 1)}), slot("b2", 0, {cand("c1", "a2", "w1", 0, 1)}),
                slot("b1", 0, {cand("c2", "a1", "w1", 0, 1), cand("c3", "a1", "w1", 0, 1)}),
                slot("b1", 1, {cand("c3", "a3", "w1", 0, 1)})};
  std::vector<std::uint32_t> order;
  for (const auto* f : ScriptFillExt::slots(fill, "b1")) order.push_back(f->slot);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 0, 1}));
  // Beat ids are compared with case, so "B1" finds nothing.
  EXPECT_TRUE(ScriptFillExt::slots(fill, "B1").empty());
  // The first entry in the list is returned, here slot 2, not the entry with the lowest slot
  // number.
  EXPECT_EQ(ScriptFillExt::beat(fill, "b1"), &fill.beats[0]);
  EXPECT_EQ(ScriptFillExt::beat(fill, "b9"), nullptr);
  // The first c3 of the beat walked in list order, not by slot number.
  EXPECT_EQ(ScriptFillExt::candidate(fill, "b1", "c3"), &fill.beats[2].candidates[1]);
  // c2 exists only under b1, so asking for it under b2 gives null instead of falling back to
  // another beat.
  EXPECT_EQ(ScriptFillExt::candidate(fill, "b2", "c2"), nullptr);

  // This is a copy, so the expected pointers refer to the candidates of `f` and no longer to those
  // of `fill`.
  cr::BeatFill f = fill.beats[2];
  EXPECT_EQ(BeatFillExt::recommended_candidate(f), &f.candidates[0]);
  // A recommendation naming an unknown candidate and an unset one both give null; callers cannot
  // tell them apart by the result.
  f.recommended = "c9";
  EXPECT_EQ(BeatFillExt::recommended_candidate(f), nullptr);
  f.recommended.reset();
  EXPECT_EQ(BeatFillExt::recommended_candidate(f), nullptr);
  EXPECT_EQ(BeatFillExt::candidate(f, "c3"), &f.candidates[1]);
}

}  // namespace
