/*
 * Checks the way from a script beat's visual needs to the candidate windows offered for it. Needs
 * are trimmed and capped, searched through the planner with a cache keyed by text, and the hits
 * are merged with the catalog and its scene groups into Matched entries, which the planner keeps
 * per beat and lists as JSON. The scripted search hands out each queued answer once, so answers
 * must be queued before the call that needs them, and a text searched again by mistake shows up in
 * the recorded searches. The last tests cover the candidate list and the material totals without a
 * planner.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "planner_fixture.hpp"
#include "zo_creative_agent/second/matching.hpp"

namespace zo_creative_agent::testing {
namespace {

using second::Planner;
using second::Matched;

// "asset/window" of each match, space-separated.
std::string ids_of(const std::vector<Matched>& matches) {
  std::vector<std::string> out;
  for (const Matched& m : matches) out.push_back(m.asset_id + "/" + m.window_id);
  return fmt::format("{}", fmt::join(out, " "));
}

// A beat with these visual needs and target length.
cr::ScriptBeat needs_beat(std::string id, std::vector<std::string> needs, std::int64_t target_us = 5'000'000) {
  cr::ScriptBeat b = tc::beat(std::move(id), target_us);
  b.visual_needs = std::move(needs);
  return b;
}

// An asset with `n` back-to-back windows w1…wn of 1 s each.
cr::CatalogAsset many_windows(std::string id, int n) {
  std::vector<cr::CatalogWindow> windows;
  // Names count from 1 and times from 0, so w3 covers 2 s to 3 s. The products are computed as
  // int, which limits n to 2147 where int has 32 bits.
  for (int i = 0; i < n; ++i) windows.push_back(tc::win(fmt::format("w{}", i + 1), i * 1'000'000, (i + 1) * 1'000'000));
  return tc::asset(std::move(id), std::move(windows), n * 1'000'000);
}

cr::BeatGroup group_named(std::string id) {
  cr::BeatGroup g;
  g.group_id = std::move(id);
  return g;
}

zo_contracts::visual::VisualClaim claim(std::string text) {
  zo_contracts::visual::VisualClaim c;
  c.text = std::move(text);
  return c;
}

// Hits on `asset` for windows first…last.
std::vector<SearchHit> hits_on(const std::string& asset, int first, int last) {
  std::vector<SearchHit> out;
  // Both ends are included, and the order of the hits is the search ranking that the matching
  // sees.
  for (int i = first; i <= last; ++i) out.push_back(hit(asset, fmt::format("w{}", i)));
  return out;
}

TEST(PlannerState, StartsEmptyWithTheOptionsStoryFlagAndTheCatalogGroups) {
  PlannerFixture f;
  // The times must be set before the planner is made, since its group index is expected to match
  // one built from the finished catalog.
  f.catalog.assets[0].at = "2026-08-21 09:00";
  f.catalog.assets[1].at = "2026-08-21 09:05";
  f.options.story_flag = true;
  const Planner p = f.planner();
  EXPECT_TRUE(p.story_required);
  // Addresses are compared, not values: the planner refers to the fixture's skill and catalog
  // instead of holding copies.
  EXPECT_EQ(&p.skill, &*f.options.skill);
  EXPECT_EQ(&p.tools.catalog, &f.catalog);
  EXPECT_EQ(p.group_index.groups, zo_scene_groups::GroupIndex::build(f.catalog).groups);
  EXPECT_FALSE(p.script || p.accepted_to_fill || p.search_error || p.refused_script || p.completed_fill ||
               p.questions);
  EXPECT_TRUE(p.guides_read.empty() && p.beats_to_fill.empty() && p.fills.empty() && p.kept_fills.empty() &&
              p.beat_matches.empty() && p.search_cache.empty() && p.revisions.empty() && p.refusals.empty());
  // The counters are summed so that one check covers them; a single one starting above zero breaks
  // it.
  EXPECT_EQ(p.searches_used + p.search_budget + p.turns_used + p.script_refusals + p.fill_refusals, 0u);
  EXPECT_FALSE(p.styles_listed || p.refusal_not_counted || p.turn_script_refused || p.turn_fill_refused);
}


TEST(NeedMatching, SearchedNeedsAreTrimmedCappedAndSearchedOncePerText) {
  PlannerFixture f;
  f.answer("海边", {hit("a1", "w1")});
  const cr::ScriptBeat beat = needs_beat("b1", {"  ", "海边 ", "海边", "日落", "街道", "夜景"});
  // The blank need is dropped before the cap of four is applied, so it takes no place. Repeats do
  // take one: the two equal texts fill the first two places, and the fifth remaining need is cut
  // off.
  EXPECT_EQ(second::searched_needs(beat), (std::vector<std::string>{"海边", "海边", "日落", "街道"}));
  second::SearchCache cache;
  Planner p = f.planner();
  // Hands the planner's search to the free function together with a local cache, so the planner's
  // own search_cache plays no part in this test.
  auto search = [&](std::string_view need, std::optional<zo_contracts::MediaKind> kind) {
    return p.search_need(need, kind);
  };
  auto matches = second::match_need(search, cache, f.catalog, beat, p.group_index, std::nullopt);
  ASSERT_TRUE(matches) << matches.error().message;
  // Four needs give three searches, because the second need has the same text as the first once
  // trimmed.
  EXPECT_EQ(f.searched, (std::vector<std::string>{"海边", "日落", "街道"}));
  EXPECT_EQ(f.kinds, (std::vector<std::optional<zo_contracts::MediaKind>>(3, std::nullopt)));
  EXPECT_EQ(ids_of(*matches), "a1/w1");
  // Two of the three texts found nothing and are cached all the same, so an empty answer is not
  // asked for again.
  EXPECT_EQ(cache.size(), 3u);

  // A second beat asking for the same texts searches nothing again.
  ASSERT_TRUE(second::match_need(search, cache, f.catalog, needs_beat("b2", {"街道", "海边"}), p.group_index, std::nullopt));
  EXPECT_EQ(f.searched.size(), 3u);
}

TEST(NeedMatching, SearchFailureStopsAtTheFailingNeedAndKeepsEarlierHits) {
  PlannerFixture f;
  f.answer("海边", {hit("a1", "w1")});
  f.fail("日落", zo_contracts::ToolError("search_failed", "搜索失败"));
  Planner p = f.planner();
  const cr::ScriptBeat beat = needs_beat("b1", {"海边", "日落", "街道"});
  auto matches = p.match_needs(beat);
  ASSERT_FALSE(matches);
  EXPECT_EQ(matches.error().code, "search_failed");
  EXPECT_EQ(matches.error().message, "搜索失败");
  // match_needs records the failure on the planner as well as returning it, so it is still there
  // after the caller has dropped the result.
  ASSERT_TRUE(p.search_error);
  EXPECT_EQ(p.search_error->code, "search_failed");
  // The third need is not searched once the second has failed.
  EXPECT_EQ(f.searched, (std::vector<std::string>{"海边", "日落"}));
  EXPECT_TRUE(p.search_cache.contains("海边"));
  // Only answers are cached, not failures, so a later attempt at this text searches again while
  // the first need is served from the cache.
  EXPECT_FALSE(p.search_cache.contains("日落"));
  EXPECT_TRUE(p.beat_matches.empty());  // the callers store matches, not match_needs
}

TEST(NeedMatching, MatchCountFollowsTheBeatLength) {
  struct Case {
    std::int64_t target_us;
    std::size_t count;
  };
  // The count is the target length in seconds, rounded up and held between 12 and 40: 20.5 s gives
  // 21, one microsecond over 13 s gives 14, 100 s stops at 40, and short or negative lengths give
  // 12.
  for (const Case& c : {Case{3'000'000, 12}, Case{100'000'000, 40}, Case{20'500'000, 21}, Case{-5, 12},
                        Case{12'000'000, 12}, Case{13'000'001, 14}}) {
    SCOPED_TRACE(c.target_us);
    PlannerFixture f;
    // Fifty windows, all of them hit, are more than the upper limit, so the length and not the
    // supply decides each count.
    f.catalog = tc::catalog({many_windows("a1", 50)});
    f.answer("海边", hits_on("a1", 1, 50));
    Planner p = f.planner();
    auto matches = p.match_needs(needs_beat("b1", {"海边"}, c.target_us));
    ASSERT_TRUE(matches);
    EXPECT_EQ(matches->size(), c.count);
  }
}

TEST(NeedMatching, RoundRobinOverNeedsSkipsRepeatsAndUnknownWindows) {
  PlannerFixture f;
  f.answer("海边", {hit("a1", "w1"), hit("gone", "w1"), hit("a2", "w1")});
  f.answer("日落", {hit("a1", "w1"), hit("a1", "w2"), hit("a1", "w9"), hit("p1", "w1")});
  Planner p = f.planner();
  auto matches = p.match_needs(needs_beat("b1", {"海边", "日落"}));
  ASSERT_TRUE(matches);
  // The second need's repeat of a1/w1, the asset missing from the catalog and the window w9 that
  // a1 lacks are left out. What remains alternates between the needs in hit order.
  EXPECT_EQ(ids_of(*matches), "a1/w1 a1/w2 a2/w1 p1/w1");
  std::vector<std::uint64_t> needs;
  for (const Matched& m : *matches) needs.push_back(m.json["matched_need"].as_u64());
  // Zero-based index of the need that brought each window in. Both needs hit a1/w1, and it is
  // credited to the first.
  EXPECT_EQ(needs, (std::vector<std::uint64_t>{0, 1, 0, 1}));
}

TEST(NeedMatching, NamedSceneGroupTakesOnlyItsAssetsThenAllItsWindows) {
  PlannerFixture f;
  f.catalog = tc::catalog({many_windows("a1", 15), tc::asset("a2", {tc::win("w1", 0, 6'000'000)}),
                           tc::asset("a3", {tc::win("w1", 0, 6'000'000)})});
  f.catalog.assets[0].at = "2026-08-21 09:00";
  f.catalog.assets[1].at = "2026-08-21 09:05";
  f.catalog.assets[2].at = "2026-08-22 15:00";
  f.answer("海边", {hit("a3", "w1"), hit("a2", "w1"), hit("a1", "w3")});
  Planner p = f.planner();
  const auto* group = p.group_index.group_of("a1");
  ASSERT_TRUE(group);
  // Five minutes apart puts a1 and a2 in one group, while a3, taken the next day, stays outside
  // it.
  ASSERT_EQ(group->assets, (std::vector<std::string>{"a1", "a2"}));

  cr::ScriptBeat beat = needs_beat("b1", {"海边"}, 3'000'000);
  // An unknown group beside a known one is ignored and does not empty the result.
  beat.groups = {group_named("no-such-group"), group_named(group->id)};
  auto matches = p.match_needs(beat);
  ASSERT_TRUE(matches);
  // Hits inside the group come first in search order, then its other windows in catalog order
  // without repeating a1/w3. The top hit a3/w1 is dropped for being outside. All 16 windows are
  // returned although a 3 s beat would otherwise stop at 12.
  EXPECT_EQ(ids_of(*matches),
            "a2/w1 a1/w3 a1/w1 a1/w2 a1/w4 a1/w5 a1/w6 a1/w7 a1/w8 a1/w9 a1/w10 a1/w11 a1/w12 a1/w13 a1/w14 a1/w15");
  EXPECT_EQ((*matches)[1].json.find("matched_need") != nullptr, true);
  // This window was added for its group and not found by a search, so there is no need to name.
  EXPECT_EQ((*matches)[2].json.find("matched_need"), nullptr);
  EXPECT_EQ(compact((*matches)[2].json["group_pos"]), "0");

  // A beat naming only unknown groups is matched without them, under the length limit.
  beat.groups = {group_named("no-such-group")};
  // The one queued answer was used up by the first call; the hits now come from the planner's
  // search cache.
  matches = p.match_needs(beat);
  ASSERT_TRUE(matches);
  EXPECT_EQ(ids_of(*matches), "a3/w1 a2/w1 a1/w3");
}

TEST(MatchedWindow, ObjectShowsWhatIsKnown) {
  // a1: w1 [0, 4 s) runs on into w2 [4 s, 10 s); a claim at 12 s without an end, one with both.
  cr::CatalogAsset video = tc::asset("a1", {tc::win("w1", 0, 4'000'000, {2'000'000}), tc::win("w2", 4'000'000, 10'000'000)});
  video.name = "海边.mp4";
  video.orientation = cr::AspectChoice::portrait;
  video.fps = 29.97;
  video.at = "2026-08-21 09:00";
  video.place = cr::AssetPlace{"p1", std::nullopt, "海淀"};
  video.presence = zo_contracts::visual::PeoplePresence::few;
  cr::CatalogWindow& w = video.windows[0];
  w.title = "海浪";
  w.scene.shot_size = zo_contracts::visual::ShotSize::wide;
  // Claims, start times and end times are parallel lists: the claim index of a hit picks the same
  // position in all three.
  w.claims = {claim("浪花"), claim("行人")};
  w.claim_at_us = {12'000'000, 1'000'000};
  w.claim_until_us = {std::nullopt, 3'000'000};
  const cr::CatalogAsset photo = tc::photo("p1");
  // With an empty index the asset belongs to no group, so no group fields appear in the expected
  // objects.
  const zo_scene_groups::GroupIndex no_groups;
  // The expected JSON is split where the optional fields belong alphabetically, between length_s
  // and name. The length is 10 s although w1 ends at 4 s, because footage running on into w2
  // counts.
  const std::string base =
      R"("asset_id":"a1","at":"2026-08-21 09:00","cuts_us":[2000000],"fps":29.97,"length_s":10.0,)";
  const std::string rest =
      R"("name":"海边.mp4","orientation":"portrait","people":"few","place":"p1","place_name":"海淀",)"
      R"("range":{"end_us":4000000,"start_us":0},"shot_size":"wide","title":"海浪","window_id":"w1")";

  struct Case {
    const char* what;
    // Cue step in microseconds. The 10 s of footage hold six whole steps of 1.5 s. Five steps of
    // 2.016 s need 10.08 s, but the missing 0.08 s is about 4 % of a step, so five are still
    // allowed.
    std::optional<std::int64_t> step;
    // Index into the window's two claims. Index 2 is out of range and leaves only matched_need; a
    // claim without an end repeats its start as matched_until_us.
    std::optional<std::uint64_t> claim;
    bool from_hit;
    std::string expected;
  };
  const Case cases[] = {
      {"no hit, no step", std::nullopt, std::nullopt, false, "{" + base + rest + "}"},
      {"step of 1.5 s", 1'500'000, std::nullopt, false,
       "{" + base + R"("max_steps":6,)" + rest + "}"},
      {"step missed by under 5 %", 2'016'000, std::nullopt, false, "{" + base + R"("max_steps":5,)" + rest + "}"},
      {"hit without claim", std::nullopt, std::nullopt, true, "{" + base + R"("matched_need":2,)" + rest + "}"},
      {"claim without end", std::nullopt, 0, true,
       "{" + base +
           R"("matched_at_us":12000000,"matched_need":2,"matched_observation":"浪花","matched_until_us":12000000,)" +
           rest + "}"},
      {"claim with end", std::nullopt, 1, true,
       "{" + base +
           R"("matched_at_us":1000000,"matched_need":2,"matched_observation":"行人","matched_until_us":3000000,)" +
           rest + "}"},
      {"claim index past the list", std::nullopt, 2, true, "{" + base + R"("matched_need":2,)" + rest + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchHit h = hit("a1", "w1", c.claim);
    // The pair holds the need's index, which comes out as matched_need 2, and a pointer to the
    // hit, which has to stay alive during the call.
    auto m = Matched::to_json(no_groups, c.step, video, w,
                              c.from_hit ? std::optional(std::pair<std::size_t, const SearchHit*>{2, &h}) : std::nullopt);
    EXPECT_EQ(m.asset_id, "a1");
    EXPECT_EQ(m.window_id, "w1");
    EXPECT_EQ(compact(m.json), c.expected);
  }

  // An image has neither length nor steps, even with a cue step.
  EXPECT_EQ(compact(Matched::to_json(no_groups, 1'500'000, photo, photo.windows[0], std::nullopt).json),
            R"({"asset_id":"p1","name":"p1.mp4","range":{"end_us":0,"start_us":0},"title":"","window_id":"w1"})");
}

TEST(PlannerSearch, CountsReportsAndTracesEverySearch) {
  PlannerFixture f;
  f.answer("海边", {hit("a1", "w1")});
  Planner p = f.planner();
  // No round open: each search raises the budget with the count.
  auto first = p.search_need("海边", zo_contracts::MediaKind::video);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  ASSERT_TRUE(p.search_need("日落", std::nullopt));
  EXPECT_EQ(f.labels, (std::vector<std::string>{"按画面需求搜素材 1/1", "按画面需求搜素材 2/2"}));
  EXPECT_EQ(f.kinds, (std::vector<std::optional<zo_contracts::MediaKind>>{zo_contracts::MediaKind::video, std::nullopt}));
  // The second search found nothing and is traced like the first.
  ASSERT_EQ(p.searches.size(), 2u);
  EXPECT_EQ(p.searches[0].need, "海边");
  EXPECT_EQ(p.searches[1].need, "日落");

  // A round opened by match_needs counts against the beat's uncached texts.
  f.labels.clear();
  p.searches.clear();
  ASSERT_TRUE(p.match_needs(needs_beat("b1", {"街道", "夜景", "街道"})));
  // The total is fixed when the round opens and counts distinct texts: three needs with one repeat
  // give 2. The numbering starts again at 1 despite the two earlier searches.
  EXPECT_EQ(f.labels, (std::vector<std::string>{"按画面需求搜素材 1/2", "按画面需求搜素材 2/2"}));
  EXPECT_EQ(p.searches.size(), 2u);

  // A failed search is traced and its error handed back unchanged.
  f.fail("雪山", zo_contracts::ToolError("search_failed", "搜索失败"));
  auto failed = p.search_need("雪山", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "搜索失败");
  EXPECT_EQ(p.searches.back().need, "雪山");
  EXPECT_FALSE(p.search_error);  // only matching keeps the error
}

TEST(PlannerCandidates, OffersTheNextUnfilledBeatsFourAtATime) {
  PlannerFixture f;
  Planner p = f.planner();
  auto none = p.candidates_for_unfilled();
  // Without a script there are no beats to offer, so the call is refused before it searches.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "invalid_fill");
  EXPECT_EQ(none.error().message, "请先提交脚本");

  f.answer("海边", {hit("a1", "w1")});
  f.answer("日落", {hit("a2", "w1")});
  p.script = tc::script({needs_beat("b1", {"海边"}), needs_beat("b2", {"日落"}), needs_beat("b3", {"日落", "街道"}),
                         needs_beat("b4", {"海边"}), needs_beat("b5", {"夜景"}), needs_beat("b6", {"雪山"})});
  // The id that is not in the script still takes one of the four places and is listed with no
  // needs and no windows.
  p.beats_to_fill = {"b1", "b2", "b3", "gone", "b4", "b5", "b6"};
  // b2 already has a fill and is passed over, which makes the first four b1, b3, gone and b4.
  p.fills = {tc::slot("b2", 0)};
  p.beat_matches["b4"] = {};  // matched before: not searched again
  auto offered = p.candidates_for_unfilled();
  ASSERT_TRUE(offered) << offered.error().message;
  // The windows listed are the same JSON that was stored in beat_matches. b3 has a single window
  // because its second need found nothing.
  EXPECT_EQ(compact(*offered),
            R"([{"beat_id":"b1","searched_needs":["海边"],"windows":[)" +
                compact(p.beat_matches["b1"][0].json) +
                R"(]},{"beat_id":"b3","searched_needs":["日落","街道"],"windows":[)" +
                compact(p.beat_matches["b3"][0].json) +
                R"(]},{"beat_id":"gone","searched_needs":[],"windows":[]},)"
                R"({"beat_id":"b4","searched_needs":["海边"],"windows":[]}])");
  EXPECT_EQ(f.searched, (std::vector<std::string>{"海边", "日落", "街道"}));
  // One round spans all the offered beats, so the total is 3 from the first label on: one text for
  // b1 and two for b3.
  EXPECT_EQ(f.labels, (std::vector<std::string>{"按画面需求搜素材 1/3", "按画面需求搜素材 2/3", "按画面需求搜素材 3/3"}));
  EXPECT_EQ(p.offered_beats, (std::set<std::string, std::less<>>{"b1", "b3", "b4", "gone"}));

  // The next call offers the rest; a search failure ends it and is kept for the turn's end.
  f.fail("雪山", zo_contracts::ToolError("search_failed", "搜索失败"));
  auto rest = p.candidates_for_unfilled();
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().code, "search_failed");
  ASSERT_TRUE(p.search_error);
  // b5 was searched before the failure and counts as offered even though nothing was found for it.
  // b6 does not, so it is not mistaken for a beat whose candidates were shown.
  EXPECT_TRUE(p.offered_beats.contains("b5"));
  EXPECT_FALSE(p.offered_beats.contains("b6"));
  // The label of the failing search was still reported, and its total covers both remaining beats.
  EXPECT_EQ(f.labels.back(), "按画面需求搜素材 2/2");
}

TEST(PlannerCandidates, CueStepOnlyWhenTheBriefPlansOnCues) {
  PlannerFixture f;
  // A new planner is made for each check, so each one reads the brief as it stands at that moment.
  EXPECT_EQ(f.planner().cue_step(), std::nullopt);
  f.input.brief.bgm = tc::cue_bgm(6);
  EXPECT_EQ(f.planner().cue_step(), 1'500'000);
  f.input.brief.bgm->plan_on_cues = false;
  // Turning the flag off is enough to drop the step, even with the music still set in the brief.
  EXPECT_EQ(f.planner().cue_step(), std::nullopt);

  // The step reaches the matches.
  f.input.brief.bgm->plan_on_cues = true;
  f.answer("海边", {hit("a2", "w1")});
  Planner p = f.planner();
  auto matches = p.match_needs(needs_beat("b1", {"海边"}));
  ASSERT_TRUE(matches);
  // a2/w1 lasts 6 s, which holds four steps of 1.5 s.
  EXPECT_EQ(compact((*matches)[0].json["max_steps"]), "4");
}

TEST(CandidateList, EntriesFollowTheGivenIds) {
  const cr::CreativeScript script = tc::script({needs_beat("b1", {" 海边 ", ""})});
  second::BeatMatches matches;
  matches["b1"] = {Matched{"a1", "w1", parse(R"({"window_id":"w1"})")}};
  matches["b9"] = {Matched{"a1", "w2", parse(R"({"window_id":"w2"})")}};
  // The order is that of the ids passed in, not of the script or the map. b9 has matches but no
  // script beat, so its needs are empty; b2 has neither and still gets an entry. Stored window
  // JSON is copied through unchanged.
  EXPECT_EQ(compact(second::candidate_list(script, matches, {"b9", "b1", "b2"})),
            R"([{"beat_id":"b9","searched_needs":[],"windows":[{"window_id":"w2"}]},)"
            R"({"beat_id":"b1","searched_needs":["海边"],"windows":[{"window_id":"w1"}]},)"
            R"({"beat_id":"b2","searched_needs":[],"windows":[]}])");
}

TEST(MaterialTotals, WindowSecondsAndOverview) {
  // Runs: a1 w1 goes on into w2 (10 s), w2 6 s; a2 w1 3 s, w2 after a gap 4.5 s; the photo nothing.
  cr::PlanCatalog catalog = tc::catalog(
      {tc::asset("a1", {tc::win("w1", 0, 4'000'000), tc::win("w2", 4'000'000, 10'000'000)}, 10'400'000),
       tc::asset("a2", {tc::win("w1", 0, 3'000'000), tc::win("w2", 5'000'000, 9'500'000)}, 9'600'000),
       tc::photo("p1")});
  catalog.assets[0].orientation = cr::AspectChoice::landscape;
  catalog.assets[1].orientation = cr::AspectChoice::portrait;
  // One value per video window, sorted upwards, each measured from the window's start to the end
  // of its unbroken run. The slightly longer asset durations do not enter here.
  EXPECT_EQ(second::video_window_seconds(catalog), (std::vector<double>{3.0, 4.5, 6.0, 10.0}));
  // With four values the median is the upper of the middle two, 6.0 and not 5.25. The limits are
  // inclusive: three of four reach 4 s and two reach 6 s. The duration is 10.4 s plus 9.6 s, to
  // which the photo adds nothing, though its window is counted among the five.
  EXPECT_EQ(compact(second::overview(catalog)),
            R"({"assets":3,"duration_s":20.0,"images":1,)"
            R"("orientation":{"landscape":1,"portrait":1,"square_or_unknown":1},"videos":2,)"
            R"("window_seconds":{"median":6.0,"percent_at_least_4s":75.0,"percent_at_least_6s":50.0,)"
            R"("shot_max_hint_s":10.0},"windows":5})");

  // Without video windows there is no median or hint, and nothing reaches 4 s.
  EXPECT_EQ(compact(second::overview(tc::catalog({tc::photo("p1")}))["window_seconds"]),
            R"({"median":null,"percent_at_least_4s":0.0,"percent_at_least_6s":0.0,"shot_max_hint_s":null})");
}
}  // namespace
}  // namespace zo_creative_agent::testing
