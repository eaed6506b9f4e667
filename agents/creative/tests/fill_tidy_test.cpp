/*
 * Builds small fills of candidate clips, passes them to repair_fill with one fixed catalog, and
 * checks the fill it changes in place as well as the notes it returns. The mends run in a fixed
 * order: identifiers are completed first, then source ranges are moved into their window, and then
 * candidates that reuse the same material are dropped. Later mends depend on earlier ones, since a
 * range can only be placed once its window is known, and two candidates can only clash once their
 * asset ids agree. Notes are compared word for word, so a change of wording or number format in
 * repair_fill shows up here.
 */
#include "zo_creative_agent/fill_tidy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tool_context_fixtures.hpp"

namespace zo_creative_agent {
namespace {

using namespace testing;

// Times are given in seconds and stored as whole microseconds; the cast drops a fraction of a
// microsecond instead of rounding it. The reason text is constant, so it cannot cause a difference
// when whole candidates are compared.
cr::BeatCandidate cand(std::string id, std::string asset_id, std::string window_id, double in_s, double out_s) {
  cr::BeatCandidate c;
  c.id = std::move(id);
  c.asset_id = std::move(asset_id);
  c.window_id = std::move(window_id);
  c.source_in_us = static_cast<std::int64_t>(in_s * kSecond);
  c.source_out_us = static_cast<std::int64_t>(out_s * kSecond);
  c.reason = "合适";
  return c;
}

// "w-sea" [10 s, 15 s) runs on without a gap into "w-sand" up to 18 s; "w-end" starts after a gap.
cr::PlanCatalog catalog() {
  // The window of "short-3" reaches to 15 s although the clip lasts only 12 s, so the usable end
  // has to come from the duration. "w-start", "w-sea" and "w-sand" share the beginning "w-s",
  // which gives the ambiguous case.
  cr::PlanCatalog c;
  c.assets = {video("clip-a1b2",
                    {window("w-start", 0, 5 * kSecond), window("w-sea", 10 * kSecond, 15 * kSecond),
                     window("w-sand", 15 * kSecond, 18 * kSecond), window("w-end", 20 * kSecond, 30 * kSecond)},
                    30 * kSecond),
              video("short-3", {window("w1", 10 * kSecond, 15 * kSecond)}, 12 * kSecond), photo("pic-9")};
  return c;
}

TEST(RepairFill, CompletesShortIdsAndMovesRangesIntoTheirWindow) {
  struct Case {
    const char* name;
    cr::BeatCandidate given;
    cr::BeatCandidate tidied;
    std::vector<std::string> notes;
  };
  // Completion ignores case and accepts the part after the dash, so "A1B2/sand" finds
  // clip-a1b2/w-sand. It is all or nothing: when the window stays unresolved or ambiguous, the
  // short asset id is left as it was too. A moved range keeps its length if the room allows: 17–19
  // s in [10, 18) becomes 16–18 s, while 10–14 s on a 12 s clip is cut to 10–12 s. A run extends
  // forwards only, so for w-sand it starts at 15 s and not at w-sea's 10 s.
  const std::vector<Case> cases = {
      {"unique prefixes completed", cand("c1", "clip-a1", "SEA", 11, 13), cand("c1", "clip-a1b2", "w-sea", 11, 13),
       {"b2/c1 的素材标识「clip-a1/SEA」已按唯一匹配补全为 clip-a1b2/w-sea"}},
      {"window resolving to nothing", cand("c1", "clip-a1", "w-zzz", 11, 13), cand("c1", "clip-a1", "w-zzz", 11, 13), {}},
      {"ambiguous window", cand("c1", "clip-a1", "w-s", 11, 13), cand("c1", "clip-a1", "w-s", 11, 13), {}},
      {"too long: starts at the window start, ends at the continued end",
       cand("c1", "clip-a1b2", "w-sea", 12, 20), cand("c1", "clip-a1b2", "w-sea", 10, 18),
       {"b2/c1 的区间已移进窗口 [10.0, 18.0) 秒：10.0–18.0 秒"}},
      {"early start shifted, length kept", cand("c1", "clip-a1b2", "w-sea", 9, 11.5),
       cand("c1", "clip-a1b2", "w-sea", 10, 12.5), {"b2/c1 的区间已移进窗口 [10.0, 18.0) 秒：10.0–12.5 秒"}},
      {"late end shifted back", cand("c1", "clip-a1b2", "w-sea", 17, 19), cand("c1", "clip-a1b2", "w-sea", 16, 18),
       {"b2/c1 的区间已移进窗口 [10.0, 18.0) 秒：16.0–18.0 秒"}},
      {"inside the continued run", cand("c1", "clip-a1b2", "w-sea", 14, 17.5), cand("c1", "clip-a1b2", "w-sea", 14, 17.5),
       {}},
      {"bound by the clip's duration", cand("c1", "short-3", "w1", 10, 14), cand("c1", "short-3", "w1", 10, 12),
       {"b2/c1 的区间已移进窗口 [10.0, 12.0) 秒：10.0–12.0 秒"}},
      {"completed, then moved", cand("c1", "A1B2", "sand", 19, 20), cand("c1", "clip-a1b2", "w-sand", 17, 18),
       {"b2/c1 的素材标识「A1B2/sand」已按唯一匹配补全为 clip-a1b2/w-sand",
        "b2/c1 的区间已移进窗口 [15.0, 18.0) 秒：17.0–18.0 秒"}},
      {"a photo is never moved", cand("c1", "pic-9", "w1", 3, 5), cand("c1", "pic-9", "w1", 3, 5), {}},
      {"an empty range is left", cand("c1", "clip-a1b2", "w-sea", 20, 20), cand("c1", "clip-a1b2", "w-sea", 20, 20), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cr::ScriptFill fill;
    fill.beats = {{"b2", 0, "c1", {c.given}, std::nullopt, std::nullopt}};
    // With no mend the expected list is empty, so these rows also prove that an untouched
    // candidate produces no note.
    EXPECT_EQ(repair_fill(fill, catalog(), false, 0), c.notes);
    ASSERT_EQ(fill.beats[0].candidates.size(), 1u);
    EXPECT_EQ(fill.beats[0].candidates[0], c.tidied);
  }
}

TEST(RepairFill, ExtremeTimesNeitherOverflowNorLengthenTheRange) {
  cr::ScriptFill fill;
  auto c = cand("c1", "clip-a1b2", "w-sea", 0, 0);
  // The distance between these two ends does not fit in 64 signed bits, so computing the length by
  // plain subtraction would be undefined behaviour. The result must still be the whole 8 s run
  // from 10 s to 18 s.
  c.source_in_us = std::numeric_limits<std::int64_t>::min();
  c.source_out_us = std::numeric_limits<std::int64_t>::max();
  fill.beats = {{"b1", 0, std::nullopt, {c}, std::nullopt, std::nullopt}};
  EXPECT_EQ(repair_fill(fill, catalog(), false, 0),
            std::vector<std::string>{"b1/c1 的区间已移进窗口 [10.0, 18.0) 秒：10.0–18.0 秒"});
  EXPECT_EQ(fill.beats[0].candidates[0].source_in_us, 10 * kSecond);
  EXPECT_EQ(fill.beats[0].candidates[0].source_out_us, 18 * kSecond);
}

TEST(RepairFill, DropsClashingCandidatesKeepingTheRecommendedOne) {
  // The slot number 2 in this text is the one given to the fill in the loop below; the two must
  // change together.
  const std::string kDropped = "b1 镜头位 2 里与另一个候选取了同一段素材（区间重叠）的候选已去掉，推荐项优先保留";
  struct Case {
    const char* name;
    std::vector<cr::BeatCandidate> candidates;
    std::optional<std::string> recommended;
    bool in_steps;
    std::vector<std::string> kept;
    std::optional<std::string> recommended_after;
  };
  auto stepped = [](cr::BeatCandidate c, std::uint32_t steps) {
    c.steps = steps;
    return c;
  };
  // The recommended candidate is placed first and the others follow in list order, dropping out if
  // they overlap a kept one by more than 0.1 s. With c2 recommended, c1 at 20–22 s loses to c2 at
  // 21.8–23 s, and c3 at 25–26 s stays. Photos clash by asset alone, whatever their ranges. In the
  // stepped rows one step is 1 s, so 20–24 s and 21–23 s shrink to 20–21 s and 21–22 s, which only
  // touch.
  const std::vector<Case> cases = {
      {"overlap of exactly 0.1 s",
       {cand("c1", "clip-a1b2", "w-end", 20, 22), cand("c2", "clip-a1b2", "w-end", 21.9, 23)}, "c1", false,
       {"c1", "c2"}, "c1"},
      {"overlap of 0.2 s drops the later",
       {cand("c1", "clip-a1b2", "w-end", 20, 22), cand("c2", "clip-a1b2", "w-end", 21.8, 23)}, "c1", false, {"c1"},
       "c1"},
      {"the recommended one is kept even when later",
       {cand("c1", "clip-a1b2", "w-end", 20, 22), cand("c2", "clip-a1b2", "w-end", 21.8, 23),
        cand("c3", "clip-a1b2", "w-end", 25, 26)},
       "c2", false, {"c2", "c3"}, "c2"},
      {"two of one photo", {cand("c1", "pic-9", "w1", 0, 0), cand("c2", "pic-9", "w1", 0, 0)}, "c2", false, {"c2"},
       "c2"},
      {"different assets never clash",
       {cand("c1", "clip-a1b2", "w-sea", 10, 12), cand("c2", "short-3", "w1", 10, 12)}, "c1", false, {"c1", "c2"},
       "c1"},
      {"an unknown asset counts as a video",
       {cand("c1", "nowhere", "w1", 0, 1), cand("c2", "nowhere", "w1", 2, 3), cand("c3", "nowhere", "w1", 0.5, 2.5)},
       std::nullopt, false, {"c1", "c2"}, std::nullopt},
      {"a recommendation naming nobody stays when nothing is dropped",
       {cand("c1", "clip-a1b2", "w-end", 20, 22), cand("c2", "clip-a1b2", "w-end", 25, 26)}, "zz", false,
       {"c1", "c2"}, "zz"},
      {"a recommendation naming nobody is replaced when something is dropped",
       {cand("c1", "clip-a1b2", "w-end", 20, 22), cand("c2", "clip-a1b2", "w-end", 21, 23)}, "zz", false, {"c1"},
       "c1"},
      {"ranges cut to their steps do not clash",
       {stepped(cand("c1", "clip-a1b2", "w-end", 20, 24), 1), stepped(cand("c2", "clip-a1b2", "w-end", 21, 23), 1)},
       "c1", true, {"c1", "c2"}, "c1"},
      {"the same ranges without steps clash",
       {stepped(cand("c1", "clip-a1b2", "w-end", 20, 24), 1), stepped(cand("c2", "clip-a1b2", "w-end", 21, 23), 1)},
       "c1", false, {"c1"}, "c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cr::ScriptFill fill;
    fill.beats = {{"b1", 2, c.recommended, c.candidates, std::nullopt, std::nullopt}};
    const auto notes = repair_fill(fill, catalog(), c.in_steps, kSecond);
    std::vector<std::string> kept;
    for (const auto& k : fill.beats[0].candidates) kept.push_back(k.id);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(fill.beats[0].recommended, c.recommended_after);
    // The given ranges and ids need no other mend, so the drop note is the only one that can
    // appear.
    EXPECT_EQ(notes, kept.size() == c.candidates.size() ? std::vector<std::string>{} : std::vector<std::string>{kDropped});
  }
}

// The first beat shows why completion precedes the clash check: "a1b2" and "clip-a1b2" look like
// different assets until c1 is completed, and only then does the overlap from 21 s to 22 s count.
// Notes go beat by beat, so the move in b2 comes after the drop in b1.
TEST(RepairFill, NotesComeInTheOrderOfTheMendsAcrossBeats) {
  cr::ScriptFill fill;
  fill.beats = {{"b1", 0, "c1",
                 {cand("c1", "a1b2", "w-end", 20, 22), cand("c2", "clip-a1b2", "w-end", 21, 23)},
                 std::nullopt, std::nullopt},
                {"b2", 0, "c9", {cand("c9", "clip-a1b2", "w-sea", 9, 10)}, std::nullopt, std::nullopt}};
  EXPECT_EQ(repair_fill(fill, catalog(), false, 0),
            (std::vector<std::string>{
                "b1/c1 的素材标识「a1b2/w-end」已按唯一匹配补全为 clip-a1b2/w-end",
                "b1 镜头位 0 里与另一个候选取了同一段素材（区间重叠）的候选已去掉，推荐项优先保留",
                "b2/c9 的区间已移进窗口 [10.0, 18.0) 秒：10.0–11.0 秒"}));
}

// The recommended candidate stands last and both earlier ones must go, so its position changes
// from 2 to 0. The recommendation is held by id and therefore still points at the survivor.
TEST(RepairFill, SlotLosingEveryCandidateButOneKeepsItsRecommendationConsistent) {
  cr::ScriptFill fill;
  fill.beats = {{"b1", 0, "c3",
                 {cand("c1", "pic-9", "w1", 0, 0), cand("c2", "pic-9", "w1", 0, 0), cand("c3", "pic-9", "w1", 0, 0)},
                 std::nullopt, std::nullopt}};
  repair_fill(fill, catalog(), false, 0);
  ASSERT_EQ(fill.beats[0].candidates.size(), 1u);
  EXPECT_EQ(fill.beats[0].candidates[0].id, "c3");
  EXPECT_EQ(fill.beats[0].recommended, "c3");
}

}  // namespace
}  // namespace zo_creative_agent
