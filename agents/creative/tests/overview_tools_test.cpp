/*
 * Feeds hand-built trip data through get_overview and tally and compares the JSON that comes out.
 * The builders at the top make the input: trip() nests busy_session results into two days, and
 * each test stores that in a Material, whose context the tool reads. The tests pin down how the
 * date argument picks the days, how long the lists may grow for a trip or a single day, the exact
 * shape of a session, the rounding of times, and the refusal for an unknown day. Output is mostly
 * compared as compact JSON text, so a renamed, added or dropped key in a compared value fails too.
 */
#include "zo_creative_agent/overview_tools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tool_context_fixtures.hpp"

namespace zo_creative_agent {
namespace {

using namespace testing;
namespace ov = zo_contracts::overview;
namespace visual = zo_contracts::visual;

// Points at the first second of the same video whatever the id, so two references differ in
// window_id alone.
ov::WindowRef ref(std::string window_id) { return {"a1", "beach.mp4", std::move(window_id), {0, kSecond}}; }

// A session with `n` visible texts, events and highlights, and seven camera moves.
ov::OverviewSession busy_session(std::string id, std::int64_t duration_us, int n) {
  ov::OverviewSession s;
  s.id = std::move(id);
  s.start = "09:00";
  s.end = "10:30";
  s.duration_us = duration_us;
  // The image has no capture time and zero duration, which is what produces the "at":null and
  // "duration_us":0 entry in the one-day test.
  s.assets = {{"a1", "beach.mp4", zo_contracts::MediaKind::video, 30 * kSecond, "09:00"},
              {"p1", "sign.jpg", zo_contracts::MediaKind::image, 0, std::nullopt}};
  s.windows = 4;
  s.structured_windows = 3;
  for (int i = 0; i < n; ++i) {
    const std::string w = "w" + std::to_string(i);
    // The text kind goes in here but does not appear in the expected JSON, which has just "at",
    // "text" and "windows" for a visible text.
    s.visible_text.push_back({"t" + std::to_string(i), visual::TextKind::sign, 1, ref(w)});
    s.events.push_back({"e" + std::to_string(i), ref(w)});
    s.highlights.push_back({4, "r", "h" + std::to_string(i), ref(w), std::nullopt});
  }
  const visual::CameraMove moves[] = {visual::CameraMove::still,    visual::CameraMove::handheld,
                                      visual::CameraMove::tracking, visual::CameraMove::pan,
                                      visual::CameraMove::tilt,     visual::CameraMove::push_in,
                                      visual::CameraMove::pull_out};
  // Seconds rise from 10 for still to 16 for pull_out. Cut to five entries, longest first, the
  // list runs from pull_out 16 down to tracking 12, and still and handheld fall out.
  for (int i = 0; i < 7; ++i) s.camera[moves[i]] = 10.0 + i;
  return s;
}

// Totals are set by hand. The three sessions list two assets each, six in all, while the trip says
// 5, so the tests can tell a total that is passed through from one that is summed again from the
// sessions.
ov::TripOverview trip() {
  ov::TripOverview t;
  t.days = {{"2026-10-28", {busy_session("2026-10-28#1", 90 * kSecond, 25)}},
            {"2026-10-29", {busy_session("2026-10-29#1", 89 * kSecond, 2), busy_session("2026-10-29#2", 0, 0)}}};
  t.assets = 5;
  t.windows = 12;
  t.structured_windows = 9;
  t.dated_assets = 4;
  t.notes = {"有 1 个素材没有拍摄时间"};
  return t;
}

TEST(GetOverview, WholeTripOrOneDayWithTheirListLimits) {
  struct Case {
    const char* args;
    std::vector<std::string> sessions;
    std::size_t texts, events, highlights;
    bool asset_list;
  };
  const std::vector<Case> cases = {
      {"{}", {"2026-10-28#1", "2026-10-29#1", "2026-10-29#2"}, 6, 5, 5, false},
      {R"({"date": ""})", {"2026-10-28#1", "2026-10-29#1", "2026-10-29#2"}, 6, 5, 5, false},
      {R"({"date": 20261028})", {"2026-10-28#1", "2026-10-29#1", "2026-10-29#2"}, 6, 5, 5, false},
      {R"({"date": " 2026-10-28\u3000"})", {"2026-10-28#1"}, 20, 12, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Material m;
    m.overview = trip();
    const auto r = get_overview(m.context(), parsed(c.args));
    ASSERT_TRUE(r) << shown(r);
    // The totals and notes stay those of the whole trip even when one day is asked for.
    EXPECT_EQ((*r)["assets"], json::Value(5));
    EXPECT_EQ((*r)["windows"], json::Value(12));
    EXPECT_EQ((*r)["structured_windows"], json::Value(9));
    EXPECT_EQ(compact((*r)["notes"]), R"(["有 1 个素材没有拍摄时间"])");
    std::vector<std::string> sessions;
    for (const auto& day : (*r)["days"].as_array())
      for (const auto& s : day["sessions"].as_array()) sessions.push_back(s["session"].as_string());
    EXPECT_EQ(sessions, c.sessions);
    const json::Value& first = (*r)["days"].as_array()[0]["sessions"].as_array()[0];
    EXPECT_EQ(first["visible_text"].as_array().size(), c.texts);
    EXPECT_EQ(first["events"].as_array().size(), c.events);
    EXPECT_EQ(first["highlights"].as_array().size(), c.highlights);
    // For the whole trip the key has to be absent, not present with an empty list.
    EXPECT_EQ(first.find("asset_list") != nullptr, c.asset_list);
    EXPECT_EQ(first["camera"].as_array().size(), 5u);
  }
}

TEST(GetOverview, OneDayShowsEverySessionMember) {
  Material m;
  m.overview = trip();
  m.overview.days[1].sessions[0].weather = {{visual::Weather::clear, 30.4}};
  // Set on the first highlight alone, so the expected text covers both a number and the null
  // written for h1.
  m.overview.days[1].sessions[0].highlights[0].moment_at_us = 500'000;
  const auto r = get_overview(m.context(), parsed(R"({"date": "2026-10-29"})"));
  ASSERT_TRUE(r) << shown(r);
  const auto& sessions = (*r)["days"].as_array()[0]["sessions"].as_array();
  ASSERT_EQ(sessions.size(), 2u);
  constexpr const char* kAt = R"({"asset_id":"a1","name":"beach.mp4","range":{"end_us":1000000,"start_us":0},"window_id":"w0"})";
  // Keys come out in alphabetical order, which makes a comparison of the whole text stable.
  // Derived values to note: 89 s gives "minutes":1.0, weather of 30.4 s gives 30.0, and breakdowns
  // without data are empty lists, not missing keys.
  EXPECT_EQ(compact(sessions[0]),
            std::string(R"({"asset_list":[{"asset_id":"a1","at":"09:00","duration_us":30000000,"kind":"video","name":"beach.mp4"},)")
                + R"({"asset_id":"p1","at":null,"duration_us":0,"kind":"image","name":"sign.jpg"}],"assets":2,)"
                + R"("camera":[{"seconds":16.0,"value":"pull_out"},{"seconds":15.0,"value":"push_in"},{"seconds":14.0,"value":"tilt"},)"
                + R"({"seconds":13.0,"value":"pan"},{"seconds":12.0,"value":"tracking"}],)"
                + R"("events":[{"at":)" + kAt + R"(,"text":"e0"},{"at":{"asset_id":"a1","name":"beach.mp4","range":{"end_us":1000000,"start_us":0},"window_id":"w1"},"text":"e1"}],)"
                + R"("from":"09:00","highlights":[{"at":)" + kAt + R"(,"moment_at_us":500000,"reason":"r","score":4,"title":"h0"},)"
                + R"({"at":{"asset_id":"a1","name":"beach.mp4","range":{"end_us":1000000,"start_us":0},"window_id":"w1"},"moment_at_us":null,"reason":"r","score":4,"title":"h1"}],)"
                + R"("minutes":1.0,"people":[],"session":"2026-10-29#1","setting":[],"shot_size":[],"structured_windows":3,)"
                + R"("time_of_day":[],"to":"10:30","visible_text":[{"at":)" + kAt + R"(,"text":"t0","windows":1},)"
                + R"({"at":{"asset_id":"a1","name":"beach.mp4","range":{"end_us":1000000,"start_us":0},"window_id":"w1"},"text":"t1","windows":1}],)"
                + R"("weather":[{"seconds":30.0,"value":"clear"}],"windows":4})");
  EXPECT_EQ(compact(sessions[1]["minutes"]), "0.0");
}

TEST(GetOverview, MinutesRoundHalfAwayFromZero) {
  // In minutes the inputs are 1.5, about 1.48, about 0.48 and 0.5. The 30 s case matters most:
  // rounding halves to the even number would give 0.0 there, while 90 s gives 2.0 under either
  // rule.
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {90 * kSecond, "2.0"}, {89 * kSecond, "1.0"}, {29 * kSecond, "0.0"}, {30 * kSecond, "1.0"}};
  for (const auto& [duration, minutes] : cases) {
    SCOPED_TRACE(duration);
    Material m;
    m.overview.days = {{"d", {busy_session("d#1", duration, 0)}}};
    const auto r = get_overview(m.context(), parsed("{}"));
    ASSERT_TRUE(r) << shown(r);
    EXPECT_EQ(compact((*r)["days"].as_array()[0]["sessions"].as_array()[0]["minutes"]), minutes);
  }
}

TEST(GetOverview, UnknownDayNamesTheAvailableOnes) {
  struct Case {
    bool empty_trip;
    const char* args;
    const char* error;
  };
  // The date has to equal a day's label after trimming, so a timestamp that merely begins with a
  // known day is refused. The message quotes the trimmed text, and with an empty trip the list of
  // days is simply blank.
  const std::vector<Case> cases = {
      {false, R"({"date": "2026-10-28T00:00"})",
       "not_found 没有这一天：2026-10-28T00:00。可用：2026-10-28、2026-10-29"},
      {false, R"({"date": " 2026-10-30 "})", "not_found 没有这一天：2026-10-30。可用：2026-10-28、2026-10-29"},
      {true, R"({"date": "2026-10-28"})", "not_found 没有这一天：2026-10-28。可用："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Material m;
    if (!c.empty_trip) m.overview = trip();
    EXPECT_EQ(shown(get_overview(m.context(), parsed(c.args))), c.error);
  }
}

TEST(Tally, MostSecondsFirstTiesInVocabularyOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::map<visual::Weather, double> seconds;
    std::size_t limit;
    const char* tally;
  };
  // Ties are decided by enum order, which is also how std::map iterates, so the order written in
  // these literals has no effect. 2.5 must become 3, where rounding to even would give 2. NaN
  // needs a defined place because a plain less-than comparison with it breaks the ordering
  // std::sort requires; here it takes the single slot ahead of 5 s and prints as null.
  const std::vector<Case> cases = {
      {"ties keep vocabulary order",
       {{visual::Weather::rain, 100.2}, {visual::Weather::overcast, 30.4}, {visual::Weather::clear, 30.4}},
       3,
       R"([{"seconds":100.0,"value":"rain"},{"seconds":30.0,"value":"clear"},{"seconds":30.0,"value":"overcast"}])"},
      {"cut to the limit",
       {{visual::Weather::clear, 1}, {visual::Weather::fog, 3}, {visual::Weather::snow, 2}},
       2,
       R"([{"seconds":3.0,"value":"fog"},{"seconds":2.0,"value":"snow"}])"},
      {"half away from zero", {{visual::Weather::fog, 2.5}}, 3, R"([{"seconds":3.0,"value":"fog"}])"},
      {"a NaN sorts above every number",
       {{visual::Weather::clear, 5}, {visual::Weather::fog, nan}},
       1,
       R"([{"seconds":null,"value":"fog"}])"},
      {"empty", {}, 3, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(tally(c.seconds, c.limit)), c.tally);
  }
}

}  // namespace
}  // namespace zo_creative_agent
