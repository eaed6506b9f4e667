// The planning context the creative agent consults: the story guide of each kind with its project
// context, and the search and quality-issue callbacks.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zo_observability/files.hpp"
#include "zo_test/understood_assets.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/creative/context.hpp"

namespace {

namespace json = zo_contracts::json;
namespace creative = zo_workflows::creative;
using zo_contracts::MediaKind;
using zo_contracts::creative::AssetPlace;
using zo_contracts::creative::CatalogAsset;
using zo_contracts::creative::PlanCatalog;
using zo_contracts::creative::PlannerVersion;
using zo_contracts::creative::StoryKind;
using zo_media::CaptureEntry;
using zo_test::workflows::Studio;

// Reports unparsable text and returns a default value, so a mistyped expectation shows up as a
// failure with its text and does not end the program.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// 2023-05-06 04:34:56 on the wall clock.
constexpr std::int64_t kDay1 = 1683347696;
// Exactly one day later, so both times show the same 04:34 and differ in date alone.
constexpr std::int64_t kDay2 = kDay1 + 86400;

// The pair is latitude, then longitude. Either argument may be missing: an asset can have a place
// without a time, or a time without a place.
CaptureEntry capture(std::optional<std::int64_t> clock, std::optional<std::pair<double, double>> location) {
  return CaptureEntry{0, 0, clock, location, std::nullopt};
}

CatalogAsset catalog_asset(std::string id, std::optional<AssetPlace> place = std::nullopt) {
  CatalogAsset a;
  a.asset_id = std::move(id);
  a.place = std::move(place);
  return a;
}

// The outer list has one entry per claim and the inner list names the person groups of that claim.
// An empty outer list makes a window without claims.
zo_contracts::creative::CatalogWindow window(std::string id, std::vector<std::vector<std::string>> claims) {
  zo_contracts::creative::CatalogWindow w;
  w.id = std::move(id);
  for (auto& groups : claims) {
    zo_contracts::visual::VisualClaim claim;
    for (auto& g : groups) claim.person_group_refs.push_back({g, "run"});
    w.claims.push_back(claim);
  }
  return w;
}

// Keeps the inputs of a planning context together under one name, so that they live as long as the
// contexts a test builds from them.
struct Bound {
  PlanCatalog catalog;
  zo_contracts::Project project;
  std::map<std::string, CaptureEntry> captures;
};

TEST(ProjectContext, GuideByKindAndPlannerGeneration) {
  Studio s;
  // The version comment is part of each prompt's text. The guide is expected to keep it, while the
  // version is also read out of it as "4".
  for (auto kind : {"daily", "event", "travel"})
    zo_test::workflows::write_text(s.root / "prompts" / "creative" / "kinds" / (std::string(kind) + ".md"),
                                  std::string("<!-- version: 4 -->\nguide for ") + kind);
  auto files = zo_media::files::MediaFiles::open(s.root);
  ASSERT_TRUE(files.has_value());
  Bound b;
  b.catalog.assets = {catalog_asset("a")};
  b.project.assets.resize(1);
  b.project.assets[0].id = "a";
  b.captures["a"] = capture(kDay1, std::nullopt);

  // The kind picks the context and, for travel, the planner version picks its form: v1 lists
  // assets in capture order, v2 lists days. The note changes along with it.
  struct Row {
    StoryKind kind;
    PlannerVersion planner;
    std::vector<std::string> keys;
    std::string_view note;
  } rows[] = {
      {StoryKind::daily, PlannerVersion::v2, {"note"}, creative::kDailyNote},
      {StoryKind::event, PlannerVersion::v1, {"note", "person_groups"}, creative::kEventNote},
      {StoryKind::travel, PlannerVersion::v1, {"assets_by_capture", "note"}, creative::kTravelNote},
      {StoryKind::travel, PlannerVersion::v2, {"days", "note"}, creative::kTravelByDayNote},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(zo_contracts::visual::name_of(row.kind)) + std::string(row.planner == PlannerVersion::v1 ? " v1" : " v2"));
    // Built anew for every row because the planner version is part of the context.
    const creative::PlanningContext context{b.catalog, b.project, *files, s.root, b.captures, row.planner, nullptr};
    auto guide = creative::project_context(context, row.kind);
    ASSERT_TRUE(guide.has_value()) << guide.error().to_string();
    EXPECT_EQ(guide->kind, row.kind);
    EXPECT_EQ(guide->guide, "<!-- version: 4 -->\nguide for " + std::string(zo_contracts::visual::name_of(row.kind)));
    EXPECT_EQ(guide->version, "4");
    std::vector<std::string> keys;
    for (const auto& [k, v] : guide->project_context.as_object()) keys.push_back(k);
    // Compares the whole list of keys, so an extra key fails as well as a missing one. The
    // expected names are written in alphabetical order.
    EXPECT_EQ(keys, row.keys);
    EXPECT_EQ(guide->project_context["note"], json::Value(row.note));
  }

  // A missing kind prompt is the story guide's only failure.
  std::filesystem::remove(s.root / "prompts" / "creative" / "kinds" / "event.md");
  // The loop above already loaded event.md once. That its removal now fails the call shows the
  // prompt is read again and not remembered.
  const creative::PlanningContext context{b.catalog, b.project, *files, s.root, b.captures, PlannerVersion::v1, nullptr};
  auto missing = creative::project_context(context, StoryKind::event);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "prompt_missing");
}

TEST(ProjectContext, PersonGroupsInOrderOfFirstAppearance) {
  PlanCatalog catalog;
  // Without any claims the key is still there, holding an empty list.
  EXPECT_EQ(creative::event_context(catalog)["person_groups"], json::Value::array());
  CatalogAsset a = catalog_asset("a");
  // Two claims of w1 name g2: the window is listed once for it.
  a.windows = {window("w1", {{"g2", "g1"}, {"g2"}}), window("w2", {})};
  CatalogAsset b = catalog_asset("b");
  b.windows = {window("w9", {{"g1"}})};
  // Asset a comes first, and its first claim names g2 before g1. So g2 becomes group 1 and g1
  // group 2: labels follow appearance and not the ids. Window w2 has no claims and is listed
  // nowhere.
  catalog.assets = {a, b};
  EXPECT_EQ(creative::event_context(catalog)["person_groups"], parse(R"([
    {"group": "人物组 1", "appears_in_windows": [{"asset_id": "a", "window_id": "w1"}]},
    {"group": "人物组 2", "appears_in_windows": [{"asset_id": "a", "window_id": "w1"}, {"asset_id": "b", "window_id": "w9"}]}
  ])"));
}

TEST(ProjectContext, TravelAssetsInCaptureOrder) {
  Bound b;
  // Project order differs from both catalog order and capture order, so the results below show
  // which of them is used. The last one is left out of the catalog and must not be listed.
  for (auto id : {"late", "unknown", "early", "tied", "uncatalogued"}) {
    zo_contracts::MediaAsset a;
    a.id = id;
    a.name = std::string(id) + ".mp4";
    b.project.assets.push_back(a);
  }
  b.catalog.assets = {catalog_asset("early"), catalog_asset("unknown"), catalog_asset("late"), catalog_asset("tied")};
  b.captures = {{"late", capture(kDay2, std::pair{31.23456, 121.47449})},
                {"unknown", capture(std::nullopt, std::pair{-1.0006, 2.0})},
                {"early", capture(kDay1, std::nullopt)},
                {"tied", capture(kDay2, std::nullopt)}};
  // Assets go by capture time, with the undated one last but keeping its location. The two assets
  // of day 2 tie and stay in project order. Coordinates are rounded to three decimals, 31.23456 to
  // 31.235 and -1.0006 to -1.001, while the seconds of 04:34:56 are simply dropped.
  EXPECT_EQ(creative::travel_context(b.project, b.catalog, b.captures)["assets_by_capture"], parse(R"([
    {"asset_id": "early", "name": "early.mp4", "captured_at": "2023-05-06 04:34", "location": null},
    {"asset_id": "late", "name": "late.mp4", "captured_at": "2023-05-07 04:34",
     "location": {"latitude": 31.235, "longitude": 121.474}},
    {"asset_id": "tied", "name": "tied.mp4", "captured_at": "2023-05-07 04:34", "location": null},
    {"asset_id": "unknown", "name": "unknown.mp4", "captured_at": null, "location": {"latitude": -1.001, "longitude": 2.0}}
  ])"));
  // Without capture entries every asset is listed in project order.
  auto bare = creative::travel_context(b.project, b.catalog, {});
  // Four of the five project assets: being in the catalog still decides what is listed. With no
  // times to sort by, "late" leads as it does in the project, though "early" leads the catalog.
  ASSERT_EQ(bare["assets_by_capture"].as_array().size(), 4u);
  EXPECT_EQ(bare["assets_by_capture"].as_array()[0]["asset_id"], json::Value("late"));
}

TEST(ProjectContext, TravelDaysWithRoughAndNamedPlaces) {
  Bound b;
  // The second place has no name, just an area. It must still be listed, with a null name.
  const AssetPlace p1{"p1", "外滩", "上海"}, p2{"p2", std::nullopt, "黄浦"};
  // a4 has no named place, and a6 and a7 are left out of the catalog on purpose: they have capture
  // entries and count for the day, but bring no named place.
  b.catalog.assets = {catalog_asset("a1", p1), catalog_asset("a2", p2), catalog_asset("a3", p2),
                      catalog_asset("a4"),     catalog_asset("a5", p1), catalog_asset("d2", p1),
                      catalog_asset("n1", p1)};
  // Day 1: five rough places, two of them with two assets; only three are listed, ties by the
  // lower latitude, then the lower longitude.
  b.captures = {{"a1", capture(kDay1, std::pair{31.23456, 121.47449})},
                {"a2", capture(kDay1, std::pair{31.2, 121.5})},
                {"a3", capture(kDay1, std::pair{10.0, 20.0})},
                {"a4", capture(kDay1, std::pair{10.0, 20.0})},
                {"a5", capture(kDay1, std::pair{5.0, 5.0})},
                {"a6", capture(kDay1, std::pair{1.0, 2.0})},
                {"a7", capture(kDay1, std::pair{1.0, 1.0})},
                // Day 2 has no locations; an asset without a time is in no day.
                {"d2", capture(kDay2, std::nullopt)},
                {"n1", capture(std::nullopt, std::pair{3.0, 3.0})}};
  // Places are rounded to one decimal, which joins a1 (31.23456, 121.47449) and a2 (31.2, 121.5)
  // into one with two assets. It ties with a3 and a4 at latitude 10. Of the three single places,
  // 1.0, 1.0 takes the last spot. n1 has place p1 but no time, so p1 counts a1 and a5 alone.
  EXPECT_EQ(creative::travel_context_by_day(b.catalog, b.captures)["days"], parse(R"([
    {"date": "2023-05-06", "assets": 7,
     "places": [{"latitude": 10.0, "longitude": 20.0, "assets": 2}, {"latitude": 31.2, "longitude": 121.5, "assets": 2},
                {"latitude": 1.0, "longitude": 1.0, "assets": 1}],
     "named_places": [{"place": "p1", "name": "外滩", "area": "上海", "assets": 2},
                      {"place": "p2", "name": null, "area": "黄浦", "assets": 2}]},
    {"date": "2023-05-07", "assets": 1, "places": [],
     "named_places": [{"place": "p1", "name": "外滩", "area": "上海", "assets": 1}]}
  ])"));
  // The days come from the capture entries, so they exist even with an empty catalog; the catalog
  // adds just the named places.
  EXPECT_EQ(creative::travel_context_by_day({}, b.captures)["days"].as_array().at(0)["named_places"], json::Value::array());
}

// Records the search it was asked for and refuses it.
class RecordingSearch final : public zo_search::SearchBackend {
 public:
  // Answers with an error so that the test can see both directions at once: which arguments reach
  // the backend, and that its refusal comes back to the caller unchanged.
  zo_contracts::Result<zo_search::SearchResult> search(const std::filesystem::path& root, const zo_contracts::Project& project,
                                                       const zo_media::files::MediaFiles&, std::string_view query,
                                                       std::optional<MediaKind> kind) override {
    // The kind is reduced to given or not given, so the record does not tell one media kind from
    // another.
    asked = root.string() + "|" + project.id + "|" + std::string(query) + "|" + (kind ? "kind" : "all");
    return std::unexpected(zo_contracts::ToolError("invalid_query", "bad"));
  }
  std::string asked;
};

TEST(PlanningTools, SearchForwardsAndQualityIssuesOnlyForVideos) {
  Studio s;
  zo_test::workflows::add_asset(s, "photo", MediaKind::image);
  zo_test::workflows::add_asset(s, "clip", MediaKind::video);
  auto files = zo_media::files::MediaFiles::open(s.root);
  ASSERT_TRUE(files.has_value());
  // Read after both assets were added; an earlier copy would not hold them.
  const auto project = s.project();
  const PlanCatalog catalog;
  const std::map<std::string, CaptureEntry> captures;
  const creative::PlanningContext context{catalog, project, *files, s.root, captures, PlannerVersion::v1, nullptr};

  auto search = std::make_shared<RecordingSearch>();
  auto result = creative::search_callback(context, search)("海边", MediaKind::video);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "invalid_query");
  EXPECT_EQ(search->asked, s.root.string() + "|" + s.project_id + "|海边|kind");

  const auto quality = creative::quality_callback(context);
  // A photo, a video and an id the project does not have all give an empty list for the first
  // second, so a caller need not check the id or the kind beforehand.
  for (auto id : {"photo", "clip", "missing"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(quality(id, {0, 1'000'000}).empty());
  }
}

// A model that is never asked anything.
class SilentModel final : public zo_agent_runtime::model::ChatModel {
 public:
  // The progress reporter needs a model to be built around; the empty object satisfies the
  // interface and no check looks at it.
  zo_contracts::Result<json::Value> chat(json::Value) override { return json::Value::object(); }
};

TEST(PlanningTools, BindsTheRunForTheAgent) {
  Studio s;
  auto files = zo_media::files::MediaFiles::open(s.root);
  ASSERT_TRUE(files.has_value());
  const auto project = s.project();
  PlanCatalog catalog;
  catalog.assets = {catalog_asset("a")};
  const std::map<std::string, CaptureEntry> captures;
  const creative::PlanningContext context{catalog, project, *files, s.root, captures, PlannerVersion::v1, nullptr};
  const zo_contracts::overview::TripOverview overview;
  // Two default styles, enough to see that the list is passed on whole.
  const std::vector<zo_creative_agent::StyleDef> styles(2);
  auto log = s.run("r1");
  // The step must exist before progress is reported, since the reporter is bound to its name and
  // the text ends up as this step's detail.
  ASSERT_TRUE(log.declare_step("planning", "助手规划方案", 0).has_value());
  SilentModel model;
  zo_workflows::models::ProgressReporter reporter(model, log, "planning");

  const auto tools = creative::planning_tools(context, overview, styles, std::make_shared<RecordingSearch>(), reporter);
  // Compares addresses and not contents: the tools refer to the caller's catalog and overview, so
  // both must outlive the tools.
  EXPECT_EQ(&tools.catalog, &catalog);
  EXPECT_EQ(&tools.overview, &overview);
  EXPECT_EQ(tools.styles.size(), 2u);
  // Each callback is checked for being set before the lines below call it.
  ASSERT_TRUE(tools.search && tools.quality_issues && tools.guide_source && tools.progress);
  EXPECT_EQ(tools.search("q", std::nullopt).error().code, "invalid_query");
  // No kind prompt in this data root: the guide fails as the prompt loading fails.
  EXPECT_EQ(tools.guide_source(StoryKind::daily).error().code, "prompt_missing");

  tools.progress("挑选镜头");
  // Reads the run back from the data root, so the check covers what was stored and not what `log`
  // holds in memory.
  auto runs = zo_observability::files::RunFiles::open(s.root);
  ASSERT_TRUE(runs.has_value());
  auto record = runs->read_run("r1");
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->steps.size(), 1u);
  EXPECT_EQ(record->steps[0].detail, std::optional<std::string>("挑选镜头"));
}

}  // namespace
