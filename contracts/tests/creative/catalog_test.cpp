/*
 * Checks how visual analysis results are condensed into the catalog used for planning. Small
 * builders create segments, frames and assets, and the tests follow the data upwards: times and
 * cuts of one window, then texts, person groups and presence of one asset, then the gathering of
 * many assets. Gathering takes its view of the disk and of stored results from two callbacks, so
 * each reason for leaving an asset out can be produced without real files.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/catalog.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;
using visual::PeoplePresence;
using visual::TextKind;

visual::VisualSegment segment(std::string id, std::int64_t start, std::int64_t end,
                              PeoplePresence people = PeoplePresence::unknown) {
  visual::VisualSegment s;
  s.id = std::move(id);
  s.range = {start, end};
  // Uses s.id because the parameter was moved from two lines above and no longer holds a
  // dependable value.
  s.output.title = "t-" + s.id;
  s.output.scene.people = people;
  return s;
}

visual::VisualFrameEvidence frame(std::string id, std::int64_t t) {
  visual::VisualFrameEvidence e;
  e.id = std::move(id);
  e.sample.source_time_us = t;
  return e;
}

TEST(Catalog, Orientation) {
  EXPECT_EQ(orientation_of(1920, 1080), AspectChoice::landscape);
  EXPECT_EQ(orientation_of(1080, 1920), AspectChoice::portrait);
  // A square picture has no orientation, so the result is empty instead of a default side.
  EXPECT_EQ(orientation_of(1080, 1080), std::nullopt);
}

TEST(Catalog, WindowTimesFromEvidence) {
  visual::VisualResult r;
  // The id f1 occurs twice with different times, and the entries are not in time order, so neither
  // the last match nor the position in the list can stand in for the right answer.
  r.evidence = {frame("f1", 3'000'000), frame("f2", 1'000'000), frame("f1", 9'000'000), frame("f3", 5'000'000)};
  auto s = segment("w1", 0, 10'000'000);
  // Claim a cites frames at 3 s, 1 s and 5 s, b cites an id that does not exist, and c cites a
  // single frame.
  s.output.claims = {{"a", visual::VisualClaimKind::observation, {"f1", "f2", "f3"}, {}},
                     {"b", visual::VisualClaimKind::observation, {"nope"}, {}},
                     {"c", visual::VisualClaimKind::inference, {"f3"}, {}}};
  s.output.scene.best_moments = {{{"f3", "f2"}, "why"}, {{}, "none"}};
  const auto w = catalog_window(s, r);
  EXPECT_EQ(w.title, "t-w1");
  ASSERT_EQ(w.claims.size(), 3u);
  // The first evidence entry with an id counts: f1 is 3 s, not 9 s.
  EXPECT_EQ(w.claim_at_us, (std::vector<std::optional<std::int64_t>>{1'000'000, std::nullopt, 5'000'000}));
  // The latest cited time. This is the check that exposes the duplicate f1: its second entry would
  // move the first claim's end from 5 s to 9 s, while the earliest time would stay at 1 s. The
  // lists run parallel to the claims, so one without usable evidence keeps an empty place.
  EXPECT_EQ(w.claim_until_us, (std::vector<std::optional<std::int64_t>>{5'000'000, std::nullopt, 5'000'000}));
  // A moment takes the earliest of its frames, 1 s for f3 and f2. One without frames stays in the
  // list with no time.
  EXPECT_EQ(w.moment_at_us, (std::vector<std::optional<std::int64_t>>{1'000'000, std::nullopt}));
}

TEST(Catalog, CutsStrictlyInsideTheWindow) {
  visual::VisualResult r;
  auto local = [](std::string id, analysis::AnalysisTool tool, json::Value values) {
    visual::VisualLocalEvidence e;
    e.id = std::move(id);
    e.tool = tool;
    e.values = std::move(values);
    return e;
  };
  json::Value cuts = json::Value::object();
  // For the window from 1 s to 4 s, both boundary values and -5 fall outside. 1.5e6 and "3000000"
  // would lie inside, but are dropped because they are not integers.
  cuts.set("cuts_us", json::Value(json::Array{json::Value(1'000'000), json::Value(4'000'000), json::Value(2'500'000),
                                              json::Value(1.5e6), json::Value("3000000"), json::Value(-5),
                                              json::Value(2'000'000)}));
  json::Value not_array = json::Value::object();
  not_array.set("cuts_us", json::Value(7));
  json::Value other = json::Value::object();
  // 3 s lies inside the window, so if evidence of the wrong tool or the wrong window were used,
  // this cut would appear in the result.
  other.set("cuts_us", json::Value(json::Array{json::Value(3'000'000)}));
  // Only temporal evidence whose id belongs to w1 counts. The id w10 guards against matching by
  // prefix, and the last entry, whose cuts_us is a plain number, must neither fail nor discard the
  // cuts already found.
  r.local_evidence = {local("w1:local-temporal", analysis::AnalysisTool::temporal, cuts),
                      local("w1:local-temporal", analysis::AnalysisTool::quality, other),
                      local("w10:local-temporal", analysis::AnalysisTool::temporal, other),
                      local("w1:local-temporal", analysis::AnalysisTool::temporal, not_array)};
  const auto w = catalog_window(segment("w1", 1'000'000, 4'000'000), r);
  // The cuts keep the order of the evidence, 2.5 s before 2 s; they are not sorted.
  EXPECT_EQ(w.cuts_us, (std::vector<std::int64_t>{2'500'000, 2'000'000}));
}

// Sets no frame rate, time or location, which is why the catalog entry built from it has none
// either.
MediaAsset asset(std::uint32_t width, std::uint32_t height) {
  MediaAsset a;
  a.id = "a1";
  a.name = "IMG_1.MOV";
  a.info.kind = MediaKind::video;
  a.info.duration_us = 12'000'000;
  a.info.width = width;
  a.info.height = height;
  return a;
}

TEST(Catalog, AssetPlaceTextsAndPersonGroups) {
  visual::VisualResult r;
  auto s1 = segment("w1", 0, 5'000'000);
  // Only signs and labels name a place, so the caption and the screen text are passed over. "CAFE
  // RÉ" repeats the first entry in other letter case and is dropped.
  s1.output.scene.visible_text = {{"Cafe Ré", TextKind::sign, {}},  {"menu", TextKind::caption, {}},
                                  {"CAFE RÉ", TextKind::label, {}}, {"Exit", TextKind::label, {}},
                                  {"ТАКСИ", TextKind::sign, {}},   {"screen", TextKind::screen, {}}};
  auto ref = [](std::string g) { return visual::VisualPersonGroupRef{std::move(g), "run-p"}; };
  s1.output.claims = {{"x", visual::VisualClaimKind::observation, {}, {ref("g2"), ref("g1")}},
                      {"y", visual::VisualClaimKind::observation, {}, {ref("g2"), ref("g3")}}};
  auto s2 = segment("w2", 5'000'000, 9'000'000);
  // The first window already gave three texts and такси repeats one of them, so 北门, B and C bring
  // the list to six and D is left out.
  s2.output.scene.visible_text = {{"такси", TextKind::sign, {}}, {"北门", TextKind::sign, {}}, {"B", TextKind::sign, {}},
                                  {"C", TextKind::label, {}},      {"D", TextKind::sign, {}}};
  // The groups g2, g1 and g3 come from the first window; g4 to g6 fill the six places, g7 no
  // longer fits, and g1 is already listed.
  s2.output.claims = {{"z", visual::VisualClaimKind::observation, {},
                       {ref("g4"), ref("g5"), ref("g6"), ref("g7"), ref("g1")}}};
  r.segments = {s1, s2};
  const auto a = catalog_asset(asset(1080, 1080), "run-v", r);
  EXPECT_EQ(a.asset_id, "a1");
  EXPECT_EQ(a.visual_run_id, "run-v");
  EXPECT_EQ(a.duration_us, 12'000'000);
  EXPECT_EQ(a.orientation, std::nullopt);
  ASSERT_EQ(a.windows.size(), 2u);
  EXPECT_EQ(a.windows[1].id, "w2");
  EXPECT_EQ(a.place_text, (std::vector<std::string>{"Cafe Ré", "Exit", "ТАКСИ", "北门", "B", "C"}));
  // Groups stand in the order they are first met, not sorted by name, and each id is listed once.
  EXPECT_EQ(a.person_groups, (std::vector<std::string>{"g2", "g1", "g3", "g4", "g5", "g6"}));
  EXPECT_FALSE(a.at || a.gps || a.place || a.fps);
}

// Two sign texts are one place when they are equal after full Unicode lower-casing; the first
// form met is the one listed.
TEST(Catalog, PlaceTextsEqualAfterLowerCasing) {
  struct Row {
    const char* label;
    std::vector<std::string> texts;
    std::vector<std::string> want;
  } rows[] = {
      {"Vietnamese", {"Hà Nội", "HÀ NỘI", "hà nội"}, {"Hà Nội"}},
      {"Greek with accents and a final sigma", {"ΑΚΡΌΠΟΛΗ", "Ακρόπολη", "ΟΔΌΣ", "Οδός"}, {"ΑΚΡΌΠΟΛΗ", "ΟΔΌΣ"}},
      {"title-case digraph", {"ǅemal", "ǄEMAL", "ǆemal"}, {"ǅemal"}},
      {"accents still count", {"Exit", "Exít", "EXIT"}, {"Exit", "Exít"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    visual::VisualResult r;
    auto s = segment("w1", 0, 5'000'000);
    // All texts enter as signs in one window, so neither the kind of text nor the window affects
    // which of them are kept.
    for (const auto& t : row.texts) s.output.scene.visible_text.push_back({t, TextKind::sign, {}});
    r.segments = {s};
    EXPECT_EQ(catalog_asset(asset(1920, 1080), "run-v", r).place_text, row.want);
  }
}

TEST(Catalog, Presence) {
  struct Row {
    const char* label;
    std::vector<visual::VisualSegment> segments;
    PeoplePresence want;
  } rows[] = {
      {"no windows", {}, PeoplePresence::unknown},
      {"all unknown", {segment("w1", 0, 9'000'000), segment("w2", 0, 1)}, PeoplePresence::unknown},
      {"short windows weigh a second, the later value wins the tie",
       {segment("w1", 0, 500'000, PeoplePresence::crowd), segment("w2", 0, 800'000, PeoplePresence::one)},
       PeoplePresence::crowd},
      {"tie in the other order",
       {segment("w1", 0, 800'000, PeoplePresence::one), segment("w2", 0, 500'000, PeoplePresence::none)},
       PeoplePresence::one},
      {"the longest total wins",
       {segment("w1", 0, 3'000'000, PeoplePresence::few), segment("w2", 0, 2'000'000, PeoplePresence::crowd),
        segment("w3", 0, 2'000'000, PeoplePresence::crowd), segment("w4", 0, 90'000'000, PeoplePresence::unknown)},
       PeoplePresence::crowd},
      {"an inverted window weighs a second",
       {segment("w1", 5'000'000, 0, PeoplePresence::none), segment("w2", 0, 1'500'000, PeoplePresence::one)},
       PeoplePresence::one},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    visual::VisualResult r;
    r.segments = row.segments;
    // The picture size and the run id play no part in presence; they are only there to complete
    // the call.
    EXPECT_EQ(catalog_asset(asset(1920, 1080), "v", r).presence, row.want);
  }
}

TEST(Catalog, VisualReferenceIsTheFirstVisualOne) {
  auto a = asset(1, 2);
  // An asset without analyses gives a null pointer, so callers must check before they use the
  // result.
  EXPECT_EQ(visual_reference(a), nullptr);
  // A quality analysis comes first in the list, so simply taking the first entry would give the
  // wrong run.
  a.analyses.push_back({analysis::AnalysisTool::quality, "q1", "x", std::nullopt, {}});
  a.analyses.push_back({analysis::AnalysisTool::visual, "v1", "x", std::nullopt, {}});
  a.analyses.push_back({analysis::AnalysisTool::visual, "v2", "x", std::nullopt, {}});
  ASSERT_NE(visual_reference(a), nullptr);
  EXPECT_EQ(visual_reference(a)->run_id, "v1");
}

TEST(Catalog, Rounding) {
  // No rate, a zero denominator and a zero numerator all give an empty result, which also keeps
  // the division by zero from happening.
  EXPECT_EQ(catalog_fps(std::nullopt), std::nullopt);
  EXPECT_EQ(catalog_fps(Rational{30, 0}), std::nullopt);
  EXPECT_EQ(catalog_fps(Rational{0, 1}), std::nullopt);
  // 30000/1001 is 29.97002..., which two decimals turn into 29.97.
  EXPECT_DOUBLE_EQ(*catalog_fps(Rational{30000, 1001}), 29.97);
  EXPECT_DOUBLE_EQ(*catalog_fps(Rational{60, 1}), 60.0);
  // 31.235 has no exact binary form, so the expected value is built from 3123.5 hundredths, which
  // round to 3124 and give 31.24.
  EXPECT_DOUBLE_EQ(round_hundredths(31.235), std::round(3123.5) / 100);
  // Halves round away from zero: -12.5 hundredths become -13, not -12.
  EXPECT_DOUBLE_EQ(round_hundredths(-0.125), -0.13);
  EXPECT_DOUBLE_EQ(round_hundredths(121.4749), 121.47);
}

}  // namespace

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;

// The stored path ends in the asset's id, which lets the loader in the test below tell from the
// reference alone which asset is being asked for.
MediaAsset understood(std::string id, std::string run, analysis::SourceSignature sig) {
  MediaAsset a;
  a.id = id;
  a.name = id + ".mov";
  a.analyses.push_back({analysis::AnalysisTool::visual, run, "artifacts/p/visual/" + id + ".json", sig, {}});
  return a;
}

// Each asset id names the condition it stands for, and the callbacks switch on that id. Only "ok"
// meets them all: it has a visual reference with a signature, the source on disk still matches,
// and the stored document belongs to the same run and asset and holds a visual result.
TEST(Catalog, GatherWithReasons) {
  const analysis::SourceSignature sig{10, 5};
  std::vector<MediaAsset> assets;
  assets.push_back(understood("ok", "v1", sig));
  MediaAsset none;
  none.id = "none";
  none.name = "none.mov";
  assets.push_back(none);
  assets.push_back(understood("touched", "v1", sig));
  auto unsigned_ref = understood("unsigned", "v1", sig);
  // Without a recorded signature there is nothing to compare the source with, so the asset is
  // treated like one whose source has changed.
  unsigned_ref.analyses[0].source.reset();
  assets.push_back(unsigned_ref);
  assets.push_back(understood("unreadable", "v1", sig));
  assets.push_back(understood("other_run", "v1", sig));
  assets.push_back(understood("other_asset", "v1", sig));
  assets.push_back(understood("no_asset_id", "v1", sig));
  assets.push_back(understood("not_visual", "v1", sig));
  assets.push_back(understood("gone", "v1", sig));

  visual::VisualResult result;
  visual::VisualSegment seg;
  seg.id = "w1";
  seg.range = {0, 1'000'000};
  result.segments = {seg};
  CatalogSources sources;
  // Stands in for the disk: "gone" has no source and "touched" differs from the recorded signature
  // only in its second value, 5 against 6.
  sources.source_on_disk = [&](const MediaAsset& a) -> std::optional<analysis::SourceSignature> {
    if (a.id == "gone") return std::nullopt;
    if (a.id == "touched") return analysis::SourceSignature{10, 6};
    return sig;
  };
  sources.load_visual = [&](const analysis::AnalysisReference& r) -> std::optional<VisualDocument> {
    // Takes the file name without its extension. The 6 covers the slash and ".json": for
    // "artifacts/p/visual/ok.json" the length is 26 and the last slash is at 18, which leaves 26 -
    // 18 - 6 = 2 characters, "ok".
    const std::string id = r.result_path.substr(r.result_path.rfind('/') + 1, r.result_path.size() - r.result_path.rfind('/') - 6);
    if (id == "unreadable") return std::nullopt;
    // Starts from a document that matches the reference in every respect; the lines below spoil
    // one property each, so every refusal has a single cause.
    VisualDocument d{"v1", id, sig, result};
    if (id == "other_run") d.run_id = "v0";
    if (id == "other_asset") d.asset_id = "ok";
    // A document that names no asset is refused as well; a missing id does not count as a match.
    if (id == "no_asset_id") d.asset_id.reset();
    if (id == "not_visual") d.result.reset();
    return d;
  };
  const auto c = gather_catalog(assets, sources);
  ASSERT_EQ(c.assets.size(), 1u);
  EXPECT_EQ(c.assets[0].asset_id, "ok");
  EXPECT_EQ(c.assets[0].visual_run_id, "v1");
  ASSERT_EQ(c.assets[0].windows.size(), 1u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : c.missing) got.emplace_back(m.asset_id, m.reason);
  // The reasons follow the order of the assets, not of the checks, so "gone" comes last although
  // it shares its reason with "touched". An unreadable document and one that belongs elsewhere are
  // reported alike.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"none", "尚未理解"},
                     {"touched", "原片缺失或已变化"},
                     {"unsigned", "原片缺失或已变化"},
                     {"unreadable", "理解结果不可读取"},
                     {"other_run", "理解结果不可读取"},
                     {"other_asset", "理解结果不可读取"},
                     {"no_asset_id", "理解结果不可读取"},
                     {"not_visual", "理解结果不可读取"},
                     {"gone", "原片缺失或已变化"},
                 }));

  // A repeated id yields one entry, and an id that matches no asset appears neither in the catalog
  // nor among the missing.
  const std::vector<std::string> ids = {"gone", "ok", "ok", "nobody"};
  const auto some = gather_catalog_of(assets, ids, sources);
  ASSERT_EQ(some.assets.size(), 1u);
  ASSERT_EQ(some.missing.size(), 1u);
  EXPECT_EQ(some.missing[0].asset_id, "gone");
  // An empty list of ids selects nothing; it does not mean all assets.
  EXPECT_EQ(gather_catalog_of(assets, {}, sources), PlanCatalog{});
}

}  // namespace
