#include "zo_search/overview.hpp"

#include <gtest/gtest.h>

#include "zo_media/capture_time.hpp"

namespace {
using namespace zo_contracts;
using zo_contracts::creative::CatalogAsset;
using zo_contracts::creative::CatalogWindow;
using zo_contracts::creative::PlanCatalog;
using zo_search::overview::build_overview;
using zo_search::overview::CaptureTimes;

std::int64_t clock(const char* text) { return *zo_media::parse_capture_time(text); }

CatalogAsset asset(std::string name, std::int64_t duration_s, std::vector<CatalogWindow> windows = {}) {
  CatalogAsset a;
  a.asset_id = "id-" + name;
  a.name = std::move(name);
  a.duration_us = duration_s * 1'000'000;
  a.windows = std::move(windows);
  return a;
}

CatalogWindow window(std::string id, std::int64_t length_us, visual::SceneFacts scene = {}) {
  CatalogWindow w;
  w.id = std::move(id);
  w.title = "title " + w.id;
  w.range = {1'000'000, 1'000'000 + length_us};
  w.scene = std::move(scene);
  return w;
}

// "date: #n start-end [names]; ..." of the overview's days and sessions.
std::string layout(const overview::TripOverview& o) {
  std::string out;
  for (const auto& day : o.days)
    for (const auto& s : day.sessions) {
      if (!out.empty()) out += "; ";
      out += s.id + " " + s.start.value_or("-") + "-" + s.end.value_or("-") + " [";
      for (const auto& a : s.assets) out += a.name + "@" + a.at.value_or("-") + (&a == &s.assets.back() ? "" : " ");
      out += "]";
    }
  return out;
}

TEST(TripOverview, DaysAndSessions) {
  struct Shot {
    const char* name;
    const char* at;  // null: undated
    std::int64_t duration_s;
  };
  struct Row {
    const char* label;
    std::vector<Shot> shots;
    std::string want;
  } rows[] = {
      {"a gap of exactly 90 minutes stays in the session",
       {{"b", "2024-05-01T11:40:00", 5}, {"a", "2024-05-01T10:00:00", 600}},
       "2024-05-01#1 10:00-11:40 [a@10:00 b@11:40]"},
      {"one second more starts the day's second session",
       {{"a", "2024-05-01T10:00:00", 600}, {"b", "2024-05-01T11:40:01", 5}},
       "2024-05-01#1 10:00-10:10 [a@10:00]; 2024-05-01#2 11:40-11:40 [b@11:40]"},
      {"the gap counts from the latest end in the session",
       {{"long", "2024-05-01T09:00:00", 3 * 3600}, {"short", "2024-05-01T11:00:00", 60},
        {"later", "2024-05-01T13:29:00", 60}},
       "2024-05-01#1 09:00-13:30 [long@09:00 short@11:00 later@13:29]"},
      {"a new date is a new day whatever the gap",
       {{"late", "2024-05-01T23:50:00", 30}, {"early", "2024-05-02T00:10:00", 30}},
       "2024-05-01#1 23:50-23:50 [late@23:50]; 2024-05-02#1 00:10-00:10 [early@00:10]"},
      {"an end past midnight shows the next day's clock",
       {{"night", "2024-05-01T23:50:00", 1200}}, "2024-05-01#1 23:50-00:10 [night@23:50]"},
      {"equal times by name, undated assets by name and last",
       {{"z", nullptr, 1}, {"c", "2024-05-01T08:00:00", 1}, {"b", "2024-05-01T08:00:00", 1}, {"y", nullptr, 1}},
       "2024-05-01#1 08:00-08:00 [b@08:00 c@08:00]; unknown#1 --- [y@- z@-]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PlanCatalog catalog;
    CaptureTimes times;
    for (const auto& shot : row.shots) {
      catalog.assets.push_back(asset(shot.name, shot.duration_s));
      if (shot.at) times.emplace(catalog.assets.back().asset_id, clock(shot.at));
    }
    const auto o = build_overview(catalog, times);
    EXPECT_EQ(layout(o), row.want);
  }
}

TEST(TripOverview, TwoDaysWithSessionsAndTotals) {
  PlanCatalog catalog;
  catalog.assets = {asset("IMG_3.MOV", 20), asset("IMG_1.MOV", 90), asset("IMG_2.MOV", 30), asset("notes.png", 0)};
  catalog.assets[3].kind = MediaKind::image;
  catalog.missing = {{"gone", "gone.mov", "尚未理解"}};
  const CaptureTimes times = {{"id-IMG_1.MOV", clock("2024-05-01T09:05:00")},
                              {"id-IMG_2.MOV", clock("2024-05-01T14:00:00")},
                              {"id-IMG_3.MOV", clock("2024-05-02T07:30:00")},
                              {"id-elsewhere", clock("2024-05-03T07:30:00")}};
  const auto o = build_overview(catalog, times);
  EXPECT_EQ(layout(o),
            "2024-05-01#1 09:05-09:06 [IMG_1.MOV@09:05]; 2024-05-01#2 14:00-14:00 [IMG_2.MOV@14:00]; "
            "2024-05-02#1 07:30-07:30 [IMG_3.MOV@07:30]; unknown#1 --- [notes.png@-]");
  ASSERT_EQ(o.days.size(), 3u);
  EXPECT_EQ(o.days[0].date, "2024-05-01");
  EXPECT_EQ(o.days[2].date, "unknown");
  EXPECT_EQ(o.days[0].sessions[0].assets[0],
            (overview::OverviewAsset{"id-IMG_1.MOV", "IMG_1.MOV", MediaKind::video, 90'000'000, "09:05"}));
  EXPECT_EQ(o.days[2].sessions[0].assets[0].kind, MediaKind::image);
  using Totals = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
  EXPECT_EQ(Totals(o.assets, o.dated_assets, o.not_understood, o.windows, o.structured_windows), Totals(4, 3, 1, 0, 0));
  EXPECT_EQ(o.notes, (std::vector<std::string>{"1 份素材没有拍摄时间（文件名和文件元数据里都没有），放在“unknown”里。",
                                               "1 份素材还没有理解，没有计入。"}));
}

visual::SceneFacts facts(visual::Weather weather) {
  visual::SceneFacts s;
  s.weather = weather;
  return s;
}

TEST(TripOverview, SessionContents) {
  using visual::TextKind;
  using visual::Weather;
  auto a = asset("A.MOV", 60,
                 {window("w1", 200'000, facts(Weather::clear)), window("w2", 3'500'000, facts(Weather::unknown)),
                  window("w3", 10'000'000, facts(Weather::clear)), window("w4", 1'000'000)});
  a.windows[0].scene.camera = visual::CameraMove::pan;
  a.windows[0].scene.visible_text = {{"Exit", TextKind::sign, {}}, {"Menu", TextKind::caption, {}}};
  a.windows[1].scene.visible_text = {{"EXIT", TextKind::label, {}}, {"Bar", TextKind::sign, {}}};
  a.windows[2].scene.visible_text = {{"exit", TextKind::sign, {}}, {"bar", TextKind::label, {}}};
  for (int i = 0; i < 8; ++i) a.windows[0].scene.events.push_back("event " + std::to_string(i));
  a.windows[1].scene.events = {"EVENT 3", "event 8", "event 9", "event 10", "event 11", "event 12", "event 13"};
  a.windows[0].scene.highlight = 2;
  a.windows[1].scene.highlight = 3;
  a.windows[1].scene.highlight_reason = "light";
  a.windows[1].moment_at_us = {std::nullopt, 4'000'000, 2'000'000};

  const auto s = zo_search::overview::session("unknown#1", std::vector<zo_search::overview::Entry>{{&a, std::nullopt}});
  EXPECT_EQ(s.weather, (overview::Seconds<Weather>{{Weather::clear, 11.0}}));
  EXPECT_EQ(s.camera, (overview::Seconds<visual::CameraMove>{{visual::CameraMove::pan, 1.0}}));
  EXPECT_TRUE(s.people.empty());
  EXPECT_EQ(s.windows, 4u);
  EXPECT_EQ(s.structured_windows, 3u);

  const overview::WindowRef w1{"id-A.MOV", "A.MOV", "w1", a.windows[0].range};
  const overview::WindowRef w2{"id-A.MOV", "A.MOV", "w2", a.windows[1].range};
  EXPECT_EQ(s.visible_text, (std::vector<overview::OverviewText>{
                                {"Exit", TextKind::sign, 3, w1}, {"Bar", TextKind::sign, 2, w2}, {"Menu", TextKind::caption, 1, w1}}));
  std::vector<std::string> events;
  for (const auto& e : s.events) events.push_back(e.text);
  EXPECT_EQ(events, (std::vector<std::string>{"event 0", "event 1", "event 2", "event 3", "event 4", "event 5",
                                              "event 6", "event 7", "event 8", "event 9", "event 10", "event 11"}));
  EXPECT_EQ(s.events[8].at, w2);
  EXPECT_EQ(s.highlights, (std::vector<overview::OverviewHighlight>{{3, "light", "title w2", w2, 4'000'000}}));
}

TEST(TripOverview, HighlightsKeepTheEightBest) {
  std::vector<CatalogWindow> windows;
  // Scores 3..5, lengths and names chosen so that every ordering key decides once.
  const struct {
    const char* id;
    std::uint8_t score;
    std::int64_t length_us;
  } shown[] = {{"k", 3, 1}, {"j", 4, 1}, {"i", 5, 1}, {"h", 5, 9}, {"g", 4, 9}, {"f", 3, 9},
               {"e", 5, 5}, {"d", 4, 5}, {"c", 3, 5}, {"b", 5, 5}, {"z", 5, 1}};
  for (const auto& x : shown) {
    visual::SceneFacts scene;
    scene.highlight = x.score;
    windows.push_back(window(x.id, x.length_us, scene));
  }
  PlanCatalog catalog;
  catalog.assets = {asset("B.MOV", 10, {windows[0], windows[1], windows[2]}),
                    asset("A.MOV", 10, {windows.begin() + 3, windows.end()})};
  const auto o = build_overview(catalog, {});
  std::vector<std::string> got;
  for (const auto& h : o.days.at(0).sessions.at(0).highlights) got.push_back(h.at.asset_name + "/" + h.at.window_id);
  EXPECT_EQ(got, (std::vector<std::string>{"A.MOV/h", "A.MOV/b", "A.MOV/e", "A.MOV/z", "B.MOV/i", "A.MOV/g",
                                           "A.MOV/d", "B.MOV/j"}));
}

TEST(TripOverview, Notes) {
  const std::string older =
      "素材理解的结果里还没有天气、时间段、可见文字等结构化信息（这批结果是更早的版本生成的），重新理解之后才会出现；"
      "现在只按拍摄时间分组。";
  visual::SceneFacts filled;
  filled.events = {"x"};
  struct Row {
    const char* label;
    PlanCatalog catalog;
    std::vector<std::string> want;
  } rows[] = {
      {"an empty catalog", {}, {}},
      {"only left-out assets", {{}, {{"a", "a.mov", "尚未理解"}, {"b", "b.mov", "尚未理解"}}}, {"2 份素材还没有理解，没有计入。"}},
      {"no structured window",
       {{asset("a", 1, {window("w1", 1), window("w2", 1)})}, {}},
       {older, "1 份素材没有拍摄时间（文件名和文件元数据里都没有），放在“unknown”里。"}},
      {"some structured windows",
       {{asset("a", 1, {window("w1", 1, filled), window("w2", 1)}), asset("b", 1, {window("w3", 1)})}, {}},
       {"3 个窗口里只有 1 个有结构化信息，其余是更早的版本生成的，重新理解后才会补上。",
        "2 份素材没有拍摄时间（文件名和文件元数据里都没有），放在“unknown”里。"}},
      {"every window structured, no asset left out", {{asset("a", 1, {window("w1", 1, filled)})}, {}},
       {"1 份素材没有拍摄时间（文件名和文件元数据里都没有），放在“unknown”里。"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto o = build_overview(row.catalog, {});
    EXPECT_EQ(o.notes, row.want);
    EXPECT_EQ(o.days.empty(), row.catalog.assets.empty());
  }
}

TEST(TripOverview, CaptureTimesOfTheEntriesThatHaveOne) {
  std::map<std::string, zo_media::CaptureEntry> captures;
  captures["a"].wall_clock = 42;
  captures["b"].location = std::pair(1.0, 2.0);
  EXPECT_EQ(zo_search::overview::capture_times(captures), (CaptureTimes{{"a", 42}}));
}

}  // namespace
