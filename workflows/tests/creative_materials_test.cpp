// Material preparation of a planning run: which assets are understood again, the understanding
// step's events, and the catalog step's frame rates, capture times, places and events.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_test/env.hpp"
#include "zo_test/understood_assets.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_workflows/creative/materials.hpp"

namespace {

namespace json = zo_contracts::json;
namespace visual = zo_contracts::visual;
namespace creative = zo_workflows::creative;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Result;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::AnalysisSummary;
using zo_test::workflows::add_asset;
using zo_test::workflows::Studio;
using zo_test::workflows::understand;

// Text that does not parse is reported with its content, and a default value is returned so the
// test can continue.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A single window over the first second is enough for an asset to count as understood in these
// tests.
visual::VisualResult one_window() {
  visual::VisualResult r;
  visual::VisualSegment seg;
  seg.id = "w1";
  seg.range = {0, 1'000'000};
  r.segments = {seg};
  return r;
}

zo_workflows::DataRoot data_root(const Studio& s) {
  auto files = zo_workflows::DataRoot::open(s.root);
  EXPECT_TRUE(files.has_value());
  return *files;
}

// Looks the asset up in the stored project, so the copy includes the analysis reference that
// understand() added after add_asset() returned its own copy.
MediaAsset stored(const Studio& s, std::string_view id) {
  for (const auto& a : s.project().assets)
    if (a.id == id) return a;
  ADD_FAILURE() << "no asset " << id;
  return {};
}

// The visual options the understanding step asks for, as the reference of a current result records them.
json::Value wanted_options(const Studio& s) {
  // Builds the options through the same request function the production code uses, so an asset
  // stored with them counts as current even when the defaults change.
  auto request = zo_understanding_agent::analysis::request(
      s.root, parse(R"({"tools": ["visual"], "visual": {"provider": "p", "model": "m"}})"));
  EXPECT_TRUE(request.has_value());
  auto v = json::to_value(request->visual);
  EXPECT_TRUE(v.has_value());
  return *v;
}

TEST(NeedsUnderstanding, ComparesWindowSettingsAndDimension) {
  Studio s;
  understand(s, add_asset(s, "a", MediaKind::video), "v1", one_window());
  const auto files = data_root(s);
  // Taken after understand(), so analyses[0] is the visual reference whose parameters the rows
  // replace.
  const MediaAsset base = stored(s, "a");
  const std::string full = R"("window_strategy": "scenes", "window_us": 30, "min_window_us": 2, "interval_us": 5)";
  // The window keys must agree exactly: a key missing on one side is a difference, a key missing
  // on both is not. max_dimension is compared by size, so a result stored at 1024 serves a wish
  // for 640, while one stored at 640 does not serve 1024. If the wanted dimension is absent or not
  // a count, it asks for nothing; if only the stored one is, the asset is understood again. Other
  // keys such as the model have no influence.
  struct Row {
    const char* name;
    std::string stored, wanted;
    bool needs;
  } rows[] = {
      {"same settings", "{" + full + "}", "{" + full + "}", false},
      {"other keys do not matter", "{" + full + R"(, "model": "old"})", "{" + full + R"(, "model": "new"})", false},
      {"stored lacks min_window_us", R"({"window_us": 30})", R"({"window_us": 30, "min_window_us": 2})", true},
      {"wanted lacks min_window_us", R"({"window_us": 30, "min_window_us": 2})", R"({"window_us": 30})", true},
      {"both lack every key", "{}", "{}", false},
      {"window_us differs", R"({"window_us": 30})", R"({"window_us": 31})", true},
      {"strategy differs", R"({"window_strategy": "scenes"})", R"({"window_strategy": "fixed"})", true},
      {"stored dimension smaller", R"({"max_dimension": 640})", R"({"max_dimension": 1024})", true},
      {"stored dimension larger", R"({"max_dimension": 1024})", R"({"max_dimension": 640})", false},
      {"stored dimension absent", "{}", R"({"max_dimension": 640})", true},
      {"stored dimension not a count", R"({"max_dimension": "big"})", R"({"max_dimension": 640})", true},
      {"wanted dimension absent", R"({"max_dimension": 10})", "{}", false},
      {"wanted dimension not a count", R"({"max_dimension": 10})", R"({"max_dimension": -1})", false},
      {"wanted null is an empty object", "{}", "null", false},
      {"wanted null against a stored key", R"({"interval_us": 5})", "null", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy per row keeps the source and the result reference valid, so only the parameters
    // can decide the answer.
    MediaAsset a = base;
    a.analyses[0].parameters = parse(row.stored);
    EXPECT_EQ(creative::needs_understanding(files, s.project_id, parse(row.wanted), a), row.needs);
  }

  // No visual reference, or a source that changed since: understood again whatever the options.
  MediaAsset plain = base;
  // This check must precede the rewrite of the source file below, otherwise the changed file alone
  // could explain the answer.
  plain.analyses.clear();
  EXPECT_TRUE(creative::needs_understanding(files, s.project_id, json::Value::object(), plain));
  // Other content of another size means the file no longer matches what the asset recorded, so the
  // stored result describes footage that is gone.
  zo_test::workflows::write_text(base.source_path, "other bytes, other size");
  EXPECT_TRUE(creative::needs_understanding(files, s.project_id, json::Value::object(), base));
}

TEST(AssetsToUnderstand, ProjectOrderOfThoseThatNeedIt) {
  Studio s;
  const json::Value wanted = wanted_options(s);
  // raw has no analysis at all, fresh has one with exactly the wanted options, and small has one
  // made at a lower dimension.
  add_asset(s, "raw", MediaKind::video);
  understand(s, add_asset(s, "fresh", MediaKind::video), "v1", one_window(), wanted);
  json::Value small = wanted;
  // Only the dimension differs from the wanted options, so this asset is listed for that reason
  // alone.
  small.set("max_dimension", 16u);
  understand(s, add_asset(s, "small", MediaKind::image), "v2", one_window(), small);
  const auto request = zo_understanding_agent::analysis::request(
      s.root, parse(R"({"tools": ["visual"], "visual": {"provider": "p", "model": "m"}})"));
  ASSERT_TRUE(request.has_value());
  // The order is that of the project, with the current asset left out between the two.
  EXPECT_EQ(creative::assets_to_understand(s.project().assets, data_root(s), s.project_id, *request),
            (std::vector<std::string>{"raw", "small"}));
}

// Stands in for the model-backed understanding: records what it was asked and reports through the
// log it was given.
class RecordingUnderstanding final : public creative::PlanUnderstanding {
 public:
  explicit RecordingUnderstanding(Result<AnalysisSummary> answer) : answer_(std::move(answer)) {}
  // The interface method is const, so the recording fields below have to be mutable.
  Result<AnalysisSummary> understand(const zo_editor::project::Editor&, std::string_view,
                                     const std::vector<std::string>& ids, const AnalysisRequest& request,
                                     const zo_observability::RunLog& log) const override {
    asked.push_back(ids);
    provider = request.visual.provider + "/" + request.visual.model;
    // Reports full progress on the log it was handed. The step's tests then see which share of the
    // whole run this becomes.
    EXPECT_TRUE(log.event("inner", 1.0, json::Value::object()).has_value());
    return answer_;
  }
  // One entry per call, so a second call would show up as well as a wrong list of ids.
  mutable std::vector<std::vector<std::string>> asked;
  mutable std::string provider;

 private:
  Result<AnalysisSummary> answer_;
};

// Keeps stage, progress and details of each event line and drops the rest, so whole lists of
// events can be compared with fixed expectations.
std::vector<json::Value> stages(const Studio& s, const std::string& run) {
  std::vector<json::Value> out;
  for (const auto& line : s.event_lines(run)) {
    json::Value v = json::Value::object();
    v.set("stage", line["stage"]);
    v.set("progress", line["progress"]);
    v.set("details", line["details"]);
    out.push_back(v);
  }
  return out;
}

TEST(UnderstandingStep, NothingToUnderstandRunsNothing) {
  Studio s;
  // The stored options are those the step will ask for, which makes the asset current and leaves
  // nothing to do.
  understand(s, add_asset(s, "a", MediaKind::video), "v1", one_window(), wanted_options(s));
  RecordingUnderstanding fake(AnalysisSummary{});
  const auto log = s.run("r1");
  ASSERT_TRUE(creative::understanding_step(s.editor(), s.project_id, "p", "m", fake, log).has_value());
  // With no asset to understand, the step logs its opening event with a count of 0 and returns;
  // neither the understanding nor a closing event follows.
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_EQ(stages(s, "r1"),
            (std::vector{parse(R"({"stage": "creative_understanding", "progress": 0.0, "details": {"assets_to_understand": 0}})")}));
}

TEST(UnderstandingStep, OutcomesAreEventsAndTheRunGoesOn) {
  AnalysisSummary done;
  // A partial failure: the call itself succeeds, but its summary lists one asset that could not be
  // understood.
  done.failures.push_back({"b", zo_contracts::analysis::AnalysisTool::visual, zo_contracts::ToolError("model_failed", "x")});
  json::Value done_event = parse(R"({"stage": "creative_understanding_done", "progress": 0.6,
      "details": {"completed": 0, "failures": 1, "failure_details": [{"asset_id": "b", "tool": "visual",
      "error": {"code": "model_failed", "message": "x", "details": null}}]}})");
  // The three outcomes are a summary with a failed asset, a call that fails as a whole, and a
  // summary without failures. The first two hand back a failure and leave a warning, the third
  // does neither.
  struct Row {
    const char* name;
    Result<AnalysisSummary> answer;
    json::Value last;
    std::optional<std::string> first_failure;  // the code of the failure the step hands back
    bool warned;                               // the last event is also a warning of the run
  } rows[] = {
      {"summary", done, done_event, "model_failed", true},
      {"failure", std::unexpected(zo_contracts::ToolError("provider_failed", "模型不可用")),
       parse(R"({"stage": "creative_understanding_failed", "progress": 0.6,
           "details": {"error": {"code": "provider_failed", "message": "模型不可用", "details": null}}})"),
       "provider_failed", true},
      {"summary without failures", AnalysisSummary{}, parse(R"({"stage": "creative_understanding_done", "progress": 0.6,
           "details": {"completed": 0, "failures": 0, "failure_details": []}})"),
       std::nullopt, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new studio per row, so events and warnings of an earlier outcome cannot mix into the run
    // named r1.
    Studio s;
    add_asset(s, "a", MediaKind::video);
    add_asset(s, "b", MediaKind::image);
    RecordingUnderstanding fake(row.answer);
    const auto log = s.run("r1");
    auto failure = creative::understanding_step(s.editor(), s.project_id, "prov", "mod", fake, log);
    // The result has two layers. The outer one tells whether the step itself worked, which holds
    // even when the provider fails; the inner optional carries the failure that planning goes on
    // without.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->has_value() ? std::optional((*failure)->code) : std::nullopt, row.first_failure);
    // Both assets lack an analysis, so they arrive together in one call, in project order.
    EXPECT_EQ(fake.asked, (std::vector<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_EQ(fake.provider, "prov/mod");
    // The understanding's own progress maps into 0 to 0.6 of the run.
    EXPECT_EQ(stages(s, "r1"),
              (std::vector{parse(R"({"stage": "creative_understanding", "progress": 0.0, "details": {"assets_to_understand": 2}})"),
                           parse(R"({"stage": "inner", "progress": 0.6, "details": {}})"), row.last}));
    // What the planning goes on without is in the run's record (and so in its result).
    std::vector<std::pair<std::string, json::Value>> warned;
    // The warning repeats the stage name and details of the last event, so the expectation is
    // built from it.
    if (row.warned) warned.emplace_back(row.last["stage"].as_string(), row.last["details"]);
    EXPECT_EQ(s.run_warnings("r1"), warned);
  }
}

// Frame rate, capture entry (seeded in the capture cache) and expected catalog fields per asset.
struct Enriched {
  std::string id;
  // Left empty when the rate is unknown. It is a fraction, so a denominator of 0 is possible and
  // has to be handled by the catalog.
  std::optional<zo_contracts::Rational> rate;
  std::optional<std::int64_t> clock;
  // Latitude first, then longitude, in degrees.
  std::optional<std::pair<double, double>> location;
};

// Adds each row as an understood video, then sets its frame rate in the project and saves all
// capture entries at once. The files are not real tagged footage, so clock and location can only
// come from the cache.
void seed(const Studio& s, const std::vector<Enriched>& rows) {
  std::map<std::string, zo_media::CaptureEntry> cache;
  for (const auto& row : rows) {
    MediaAsset a = add_asset(s, row.id, MediaKind::video);
    understand(s, a, "v-" + row.id, one_window());
    // The rate is set by a project update, because the asset returned by add_asset() is only a
    // copy.
    auto r = zo_workflows::update_project(s.editor(), s.project_id, [&](zo_contracts::Project& p) -> Result<void> {
      for (auto& asset : p.assets)
        if (asset.id == row.id) asset.info.frame_rate = row.rate;
      return {};
    });
    ASSERT_TRUE(r.has_value());
    // An entry carries the size and modification time of the source it was made from. A row with
    // neither clock nor location gets no entry, so the catalog step also meets an asset the cache
    // does not know.
    if (row.clock || row.location)
      cache[row.id] = zo_media::CaptureEntry{a.source_size, a.source_modified_ms, row.clock, row.location, "location"};
  }
  ASSERT_TRUE(data_root(s).save_capture_cache(s.project_id, cache).has_value());
}

// 2023-05-06 04:34:56 on the wall clock.
constexpr std::int64_t kClock = 1683347696;

TEST(CatalogStep, FrameRatesCaptureTimesAndUnnamedPlaces) {
  zo_test::ScopedEnv no_geocode("ZO_NO_GEOCODE", "");  // empty still switches geocoding off
  Studio s;
  // 30000/1001 is about 29.97003 and appears as 29.97. The second row has a denominator of 0,
  // which must give no rate, and coordinates that fall on a rounding half. The third has nothing
  // to enrich.
  seed(s, {{"ntsc", zo_contracts::Rational{30000, 1001}, kClock, std::pair{31.2345, 121.4745}},
           {"zero", zo_contracts::Rational{30, 0}, std::nullopt, std::pair{31.235, -0.005}},
           {"none", std::nullopt, std::nullopt, std::nullopt}});
  // Never understood, so it must be missing from the catalog and be counted as missing in the
  // planning event.
  add_asset(s, "raw", MediaKind::video);

  // Fails the test as soon as it is called, which proves that no lookup happens although a
  // geocoder is passed in.
  struct NoLookups final : zo_media::places::Geocoder {
    Result<std::optional<zo_media::places::Found>> lookup(double, double) override {
      ADD_FAILURE() << "geocoder asked";
      return std::nullopt;
    }
  } geocoder;
  // The flag decides whether frame rates reach the catalog; everything else must be equal in both
  // rounds. Each has its own run id, so the event lists stay apart.
  for (bool clip_speed : {true, false}) {
    SCOPED_TRACE(clip_speed);
    const std::string run = clip_speed ? "r1" : "r2";
    auto out = creative::catalog_step(s.editor(), s.project_id, data_root(s), s.backend, clip_speed, s.run(run), &geocoder);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    const auto& assets = out->catalog.assets;
    ASSERT_EQ(assets.size(), 3u);
    EXPECT_EQ(assets[0].fps, clip_speed ? std::optional(29.97) : std::nullopt);
    EXPECT_EQ(assets[1].fps, std::nullopt);
    EXPECT_EQ(assets[2].fps, std::nullopt);
    EXPECT_EQ(assets[0].at, std::optional<std::string>("2023-05-06 04:34"));
    // Coordinates are rounded to two decimals: 31.2345 becomes 31.23 and 121.4745 becomes 121.47.
    EXPECT_EQ(assets[0].gps, (std::pair{31.23, 121.47}));
    EXPECT_EQ(assets[1].at, std::nullopt);
    // Halves are rounded away from zero, so 31.235 becomes 31.24 and -0.005 becomes -0.01.
    EXPECT_EQ(assets[1].gps, (std::pair{31.24, -0.01}));
    EXPECT_EQ(assets[2].gps, std::nullopt);
    // Places are clustered, not named.
    ASSERT_TRUE(assets[0].place && assets[1].place);
    // Without names a place still gets an id, so footage can be grouped by location. The two
    // assets lie far apart in longitude and therefore form p1 and p2.
    EXPECT_EQ(*assets[0].place, (zo_contracts::creative::AssetPlace{"p1", std::nullopt, std::nullopt}));
    EXPECT_EQ(assets[1].place->place, "p2");
    EXPECT_FALSE(assets[2].place);
    // The asset without any capture data has an entry too; only the one that was not understood is
    // left out.
    EXPECT_EQ(out->captures.size(), 3u);
    EXPECT_FALSE(out->captures.contains("raw"));

    const auto lines = stages(s, run);
    ASSERT_EQ(lines.size(), 2u);
    // Two places were found and all naming counters are 0, since nothing was asked or read from
    // the cache.
    EXPECT_EQ(lines[0], parse(R"({"stage": "creative_places", "progress": 0.6, "details": {"places": 2,
        "naming": {"places": 2, "asked": 0, "from_cache": 0, "failed": 0, "named": 0, "inherited": 0}}})"));
    EXPECT_EQ(lines[1], parse(R"({"stage": "creative_planning", "progress": 0.65, "details": {"assets": 3, "missing": 1}})"));
  }
}

TEST(CatalogStep, NamedPlacesUseTheCacheOfTheProject) {
  // No value means the variable is unset for this test, whatever the surrounding environment says,
  // so lookups are allowed.
  zo_test::ScopedEnv geocode("ZO_NO_GEOCODE", std::nullopt);
  Studio s;
  seed(s, {{"a", std::nullopt, kClock, std::pair{31.2345, 121.4745}}});
  struct Counting final : zo_media::places::Geocoder {
    // Counts across both rounds, because the same geocoder object is passed to each.
    int asked = 0;
    Result<std::optional<zo_media::places::Found>> lookup(double, double) override {
      ++asked;
      return zo_media::places::Found{"外滩", "上海"};
    }
  } geocoder;
  // The first round asks for the name and stores it; the second must give the same place without
  // asking again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto out = creative::catalog_step(s.editor(), s.project_id, data_root(s), s.backend, false, s.run("r1"), &geocoder);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->catalog.assets.at(0).place, (zo_contracts::creative::AssetPlace{"p1", "外滩", "上海"}));
    EXPECT_EQ(geocoder.asked, 1);  // the second round answers from the cache
    EXPECT_EQ(out->naming.cached, round == 0 ? 0u : 1u);
  }
  // The names are kept in a file among the project's artifacts, which is how a later call to the
  // step finds them.
  EXPECT_TRUE(std::filesystem::is_regular_file(s.artifacts() / "places" / "names.json"));
}

TEST(CatalogStep, CapturesOfRealFootage) {
  zo_test::ScopedEnv no_geocode("ZO_NO_GEOCODE", "1");
  Studio s;
  const auto source = s.media / "tagged.mov";
  // Encodes a one-second clip with a creation time and a location tag in its metadata. No capture
  // entry is seeded here, so both values have to be read from the file itself.
  zo_test::workflows::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-pix_fmt", "yuv420p",
                             "-c:v", "libx264", "-metadata", "creation_time=2023-05-06T04:34:56Z", "-metadata",
                             "location=+31.2345+121.4745/", source.string()});
  understand(s, add_asset(s, "t", MediaKind::video, 0, source), "v1", one_window());
  auto out = creative::catalog_step(s.editor(), s.project_id, data_root(s), s.backend, false, s.run("r1"));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The tags hold the same moment and position as the seeded entries above, so the catalog must
  // show the same text and the same rounded coordinates.
  EXPECT_EQ(out->catalog.assets.at(0).at, std::optional<std::string>("2023-05-06 04:34"));
  EXPECT_EQ(out->catalog.assets.at(0).gps, (std::pair{31.23, 121.47}));
}

TEST(CatalogStep, NothingUnderstoodEndsTheRun) {
  zo_test::ScopedEnv no_geocode("ZO_NO_GEOCODE", "1");
  Studio s;
  add_asset(s, "raw", MediaKind::video);
  auto out = creative::catalog_step(s.editor(), s.project_id, data_root(s), s.backend, true, s.run("r1"));
  // Unlike a failed understanding, an empty catalog is an error of the step: with no understood
  // asset there is nothing to plan with.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "no_understood_assets");
  EXPECT_EQ(out.error().message, "没有可用于规划的已理解素材");
}

}  // namespace
