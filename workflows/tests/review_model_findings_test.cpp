// The model's findings: which survive, the issues and suggestions they become, the carry-over of
// earlier ones; and the prompt documents that describe the cuts and the plan.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_workflows/review_frames/frames.hpp"
#include "zo_workflows/review_model/findings.hpp"
#include "zo_workflows/review_model/prompt_data.hpp"

namespace {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
namespace visual = zo_contracts::visual;
using namespace zo_workflows::review_model;

// Bad text records a test failure and yields a default value, so the caller can go on without
// reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Gives an empty string when writing fails, which then shows up as a mismatch. The expected texts
// below rely on the writer putting object keys in alphabetical order.
std::string compact(const json::Value& v) {
  auto text = json::write_value(v);
  return text ? *text : "";
}

// The asset is a1 unless a test changes it, which ties the clip to the windows of catalog(). An
// empty beat leaves plan_ref unset, and that is how a clip outside the plan is made.
zo_contracts::Clip clip(std::string id, std::int64_t start_us, std::int64_t in_us, std::int64_t out_us,
                        std::string beat = "") {
  zo_contracts::Clip c;
  c.id = std::move(id);
  c.asset_id = "a1";
  c.source_in_us = in_us;
  c.source_out_us = out_us;
  c.timeline_start_us = start_us;
  if (!beat.empty()) c.plan_ref = zo_contracts::PlanRef{"run1", std::move(beat), "c1"};
  return c;
}

// Four clips of 2 s: k1 and k2 of beat b1, k3 of none, k4 of beat b2.
std::vector<zo_contracts::Clip> four_clips() {
  // Source and timeline times coincide here. k2 takes 2 s to 4 s of the source and so straddles
  // the 3 s border between the two windows of catalog(), while k1 lies wholly in the first and k3
  // and k4 in the second.
  return {clip("k1", 0, 0, 2'000'000, "b1"), clip("k2", 2'000'000, 2'000'000, 4'000'000, "b1"),
          clip("k3", 4'000'000, 4'000'000, 6'000'000), clip("k4", 6'000'000, 6'000'000, 8'000'000, "b2")};
}

TEST(ModelFindings, CutFindingsKeepOnlyWhatTheGroupShowed) {
  const std::vector<std::uint64_t> shown = {1, 2, 3, 4};
  // Each row sends one finding, so it is either kept or counted as dropped. A well-formed finding
  // that names a cut outside the group, names none, has a kind that does not belong to cuts, or
  // has a blank detail is dropped without failing the answer. The last row shows that a null
  // suggestion and an unknown key do no harm.
  struct Row {
    const char* label;
    const char* finding;
    bool kept;
  } rows[] = {
      {"a cut of the group", R"({"kind":"view_jump","cut":3,"detail":"跳了","suggestion":"换一个"})", true},
      {"a cut past the group", R"({"kind":"view_jump","cut":5,"detail":"跳了"})", false},
      {"a negative cut", R"({"kind":"view_jump","cut":-1,"detail":"跳了"})", false},
      {"no cut", R"({"kind":"view_jump","detail":"跳了"})", false},
      {"a semantic kind", R"({"kind":"repetition","cut":2,"detail":"重复"})", false},
      {"a blank detail", R"({"kind":"other","cut":2,"detail":"  "})", false},
      {"a null suggestion", R"({"kind":"other","cut":2,"detail":"别的","suggestion":null,"extra":1})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Wraps the row's finding in the object the parser expects at the top level.
    auto out = parse_cut_findings(parse(std::string(R"({"findings":[)") + row.finding + "]}"), shown);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->kept.size(), row.kept ? 1u : 0u);
    EXPECT_EQ(out->dropped, row.kept ? 0u : 1u);
  }
  // A cut finding is placed by its cut alone: the shot and beat the model added are cleared, and
  // the detail loses its outer blanks.
  auto kept = parse_cut_findings(
      parse(R"({"findings":[{"kind":"view_jump","cut":3,"shot":2,"beat_id":"b1","detail":" 跳了 "}]})"), shown);
  ASSERT_TRUE(kept.has_value());
  Finding expected;
  expected.cut = 3;
  expected.kind = cr::ReviewKind::view_jump;
  expected.detail = "跳了";
  EXPECT_EQ(kept->kept, std::vector<Finding>{expected});
}

TEST(ModelFindings, AnswersThatAreNotFindingsAreRefused) {
  // Unlike a finding that points nowhere, a broken shape refuses the whole answer. The texts lack
  // a detail, lack the findings key, have an array at the top, and give the cut as a string.
  for (const char* text : {R"({"findings":[{"kind":"other"}]})", R"({"items":[]})", R"([])",
                           R"({"findings":[{"kind":"other","detail":"x","cut":"3"}]})"}) {
    SCOPED_TRACE(text);
    auto out = parse_cut_findings(parse(text), std::vector<std::uint64_t>{1});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, "model_output_invalid");
    EXPECT_EQ(out.error().message, "模型返回的审片结果格式不对");
    EXPECT_TRUE(out.error().details.has_value());
  }
}

TEST(ModelFindings, SemanticFindingsNeedAPlace) {
  const std::vector<std::string> beats = {"b1", "b2"};
  const std::vector<std::string> active = {"q1"};
  // A finding needs a known beat, a shot from 1 to 4, or, for requirement_unmet, an active
  // requirement. An unknown beat is cleared, and the finding survives only if something else
  // places it: b9 with shot 2 keeps the shot, b9 alone is dropped. A requirement id does not place
  // a finding of another kind, and a kind meant for cuts is dropped even with a valid shot.
  struct Row {
    const char* label;
    const char* finding;
    bool kept;
    std::optional<std::int64_t> shot;
    std::optional<std::string> beat;
  } rows[] = {
      {"an unknown beat alone", R"({"kind":"beat_intent","beat_id":"b9","detail":"不对"})", false, {}, {}},
      {"an unknown beat with a shot", R"({"kind":"beat_intent","beat_id":"b9","shot":2,"detail":"不对"})", true, 2, {}},
      {"a known beat", R"({"kind":"narrative_flow","beat_id":"b2","detail":"不顺"})", true, {}, "b2"},
      {"a shot past the timeline", R"({"kind":"repetition","shot":5,"detail":"重复"})", false, {}, {}},
      {"shot 0", R"({"kind":"repetition","shot":0,"detail":"重复"})", false, {}, {}},
      {"an inactive requirement", R"({"kind":"requirement_unmet","requirement_id":"q2","detail":"没做到"})", false, {}, {}},
      {"an active requirement", R"({"kind":"requirement_unmet","requirement_id":"q1","detail":"没做到"})", true, {}, {}},
      {"an active requirement of another kind", R"({"kind":"other","requirement_id":"q1","detail":"x"})", false, {}, {}},
      {"a cut kind", R"({"kind":"view_jump","shot":1,"detail":"x"})", false, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The 4 is the number of shots on the timeline, which makes shot 5 the first one out of range.
    auto out = parse_semantic_findings(parse(std::string(R"({"findings":[)") + row.finding + "]}"), beats, 4, active);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(out->kept.size(), row.kept ? 1u : 0u);
    EXPECT_EQ(out->dropped, row.kept ? 0u : 1u);
    // A dropped finding leaves the kept list empty, so there is no first element to compare.
    if (!row.kept) continue;
    EXPECT_EQ(out->kept[0].shot, row.shot);
    EXPECT_EQ(out->kept[0].beat_id, row.beat);
  }
}

TEST(ModelFindings, TextsAreTrimmedAndShortenedByCharacters) {
  std::string long_detail;
  // This character takes three bytes in UTF-8, so a limit counted in bytes would cut after 40 of
  // them instead of 120.
  for (int i = 0; i < 130; ++i) long_detail += "镜";
  std::string first_120;
  for (int i = 0; i < 120; ++i) first_120 += "镜";
  // The ellipsis comes on top of the limit: 130 characters become 120 plus the mark.
  EXPECT_EQ(shorten(long_detail, 120), first_120 + "…");
  // Trimming comes before counting. With its blanks this text is over 120 characters, without them
  // exactly 120, and so it gets no ellipsis.
  EXPECT_EQ(shorten("  " + first_120 + "\n", 120), first_120);
  EXPECT_EQ(shorten(" ab ", 1), "a…");
}

TEST(ModelFindings, FindingsBecomeHintIssuesOnTheirClips) {
  const auto clips = four_clips();
  cr::PlanReview review;
  // An issue and a suggestion are already there, so the numbering of the new ones has to go on
  // from r1 and s1.
  cr::ReviewIssue rule;
  rule.kind = cr::ReviewKind::shot_length;
  rule.id = "r1";
  review.issues = {rule};
  review.suggestions = {{"s1", {"r1"}, "改短", std::nullopt, {}}};

  Finding cut;
  // Cut 3 lies between the third and the fourth clip; the issue is put on the one after the cut,
  // k4, at its timeline start of 6 s.
  cut.cut = 3;
  cut.kind = cr::ReviewKind::view_jump;
  cut.detail = "视角跳了";
  cut.suggestion = "加一个过渡";
  Finding shot;
  shot.shot = 2;
  // This beat does not exist in the plan and conflicts with the b1 that the second clip carries.
  shot.beat_id = "b9";
  shot.kind = cr::ReviewKind::beat_intent;
  shot.detail = "不像开场";
  // Names neither a cut nor a shot, so its issue ends up without clip, beat and time.
  Finding requirement;
  requirement.requirement_id = "q1";
  requirement.kind = cr::ReviewKind::requirement_unmet;
  requirement.detail = "没有慢动作";
  requirement.suggestion = "放慢一段";
  // The frame paths travel beside each finding and are copied to its issue; only the cut has some
  // here.
  const std::vector<PlacedFinding> found = {{cut, {"f/a1.jpg", "f/b1.jpg"}}, {shot, {}}, {requirement, {}}};
  add_findings(review, clips, found);

  ASSERT_EQ(review.issues.size(), 4u);
  cr::ReviewIssue expected;
  expected.kind = cr::ReviewKind::view_jump;
  expected.clip_id = "k4";
  expected.beat_id = "b2";
  expected.detail = "视角跳了";
  expected.id = "r2";
  expected.source = cr::ReviewSource::model;
  expected.at_us = 6'000'000;
  expected.frames = {"f/a1.jpg", "f/b1.jpg"};
  // Compares the whole issue, so a change to a field not set above shows up here too.
  EXPECT_EQ(review.issues[1], expected);
  // The second clip's plan beat replaces the finding's own.
  EXPECT_EQ(review.issues[2].clip_id, std::optional<std::string>("k2"));
  EXPECT_EQ(review.issues[2].beat_id, std::optional<std::string>("b1"));
  EXPECT_EQ(review.issues[2].id, "r3");
  EXPECT_TRUE(review.issues[2].frames.empty());
  EXPECT_EQ(review.issues[3].clip_id, std::nullopt);
  EXPECT_EQ(review.issues[3].at_us, std::nullopt);
  EXPECT_EQ(review.issues[3].id, "r4");
  // No suggestion for the finding without one.
  const std::vector<cr::ReviewSuggestion> suggestions = {
      {"s1", {"r1"}, "改短", std::nullopt, {}},
      {"s2", {"r2"}, "加一个过渡", "b2", {"k4"}},
      {"s3", {"r4"}, "放慢一段", std::nullopt, {}},
  };
  // Issue and suggestion numbers drift apart: r3 brings no suggestion, so s3 belongs to r4. A
  // suggestion takes the beat and clip of its issue, and both stay empty for the requirement.
  EXPECT_EQ(review.suggestions, suggestions);
}

TEST(ModelFindings, CarryOverGivesFreshIdsAndKeepsTheFirstSuggestion) {
  cr::PlanReview earlier;
  cr::ReviewIssue one;
  one.kind = cr::ReviewKind::view_jump;
  // The ids have gaps, r3 and r5, so that carrying them over has to assign new numbers and cannot
  // just keep the old ones.
  one.id = "r3";
  one.source = cr::ReviewSource::model;
  one.frames = {"f/a1.jpg"};
  // Copies the source and the frames as well, so this is also an issue of the model and is carried
  // over.
  cr::ReviewIssue two = one;
  two.kind = cr::ReviewKind::narrative_flow;
  two.id = "r5";
  two.clip_id = "k2";
  // Not marked as coming from the model. It must stay behind, because the new review brings its
  // own rule issues.
  cr::ReviewIssue rule;
  rule.id = "r1";
  earlier.issues = {rule, one, two};
  // The advice on r1 stays behind with its issue. Two entries point at r5, of which the first is
  // kept.
  earlier.suggestions = {{"s1", {"r1"}, "rule advice", std::nullopt, {}},
                         {"s2", {"r5"}, "first advice", "b1", {"k2"}},
                         {"s3", {"r5"}, "second advice", std::nullopt, {}}};
  earlier.layers = {cr::ReviewLayer::rules, cr::ReviewLayer::model};
  // The fields are status, provider, model, calls, input tokens, output tokens, note and prompt
  // versions.
  earlier.model_review = cr::ModelReviewInfo{cr::ModelReviewStatus::done, "p", "m", 2, 10, 20, std::nullopt, "1+1"};

  cr::PlanReview review;
  cr::ReviewIssue fresh_rule;
  fresh_rule.id = "r1";
  review.issues = {fresh_rule};
  review.suggestions = {{"s1", {"r1"}, "rule advice", std::nullopt, {}}};
  review.layers = {cr::ReviewLayer::rules};
  // Only the second argument changes: it takes over the model's issues, their suggestions, the
  // layer and the summary.
  carry_over(earlier, review);

  ASSERT_EQ(review.issues.size(), 3u);
  cr::ReviewIssue moved_one = one;
  // The old r3 becomes r2 and the old r5 becomes r3. Since r3 is both an old and a new id,
  // references must be translated from the old ids in one go; a replacement done step by step
  // could mix up the two issues.
  moved_one.id = "r2";
  cr::ReviewIssue moved_two = two;
  moved_two.id = "r3";
  EXPECT_EQ(review.issues[1], moved_one);
  EXPECT_EQ(review.issues[2], moved_two);
  ASSERT_EQ(review.suggestions.size(), 2u);
  // Its reference follows the issue from r5 to r3, while text, beat and clips stay as they were.
  EXPECT_EQ(review.suggestions[1], (cr::ReviewSuggestion{"s2", {"r3"}, "first advice", "b1", {"k2"}}));
  EXPECT_EQ(review.model_review, earlier.model_review);
  EXPECT_EQ(review.layers, (std::vector<cr::ReviewLayer>{cr::ReviewLayer::rules, cr::ReviewLayer::model}));

  // An earlier review without the model layer adds no layer and no summary.
  cr::PlanReview plain;
  carry_over(cr::PlanReview{}, plain);
  EXPECT_EQ(plain, cr::PlanReview{});
}

// Asset a1 with windows w1 [0, 3 s) (size unknown, camera pan) and w2 [3 s, 10 s) (all known).
cr::PlanCatalog catalog() {
  cr::CatalogWindow w1;
  w1.id = "w1";
  w1.range = {0, 3'000'000};
  w1.title = "海边";
  // The blanks around the text check that the semantic document trims it.
  w1.description = "  海浪  ";
  w1.scene.camera = visual::CameraMove::pan;
  // Nothing but blanks, which counts as unknown: the key must be missing from the shot facts, not
  // present and empty.
  w1.scene.subject_detail = "   ";
  cr::CatalogWindow w2;
  w2.id = "w2";
  w2.range = {3'000'000, 10'000'000};
  w2.title = "码头";
  w2.description = "渔船";
  w2.scene.shot_size = visual::ShotSize::wide;
  w2.scene.camera = visual::CameraMove::still;
  w2.scene.camera_angle = visual::CameraAngle::high;
  w2.scene.subject = visual::Subject::vehicle;
  w2.scene.shot_function = visual::ShotFunction::main;
  w2.scene.subject_motion.direction = visual::MotionDirection::left;
  w2.scene.subject_detail = " 渔船 ";
  w2.scene.mood = {visual::Mood::calm, visual::Mood::warm};
  cr::CatalogAsset a;
  a.asset_id = "a1";
  a.windows = {w1, w2};
  return {{a}, {}};
}

cr::CreativeScript script() {
  cr::CreativeScript s;
  s.title = "海边一日";
  s.theme = "放松";
  cr::ScriptBeat b1;
  b1.id = "b1";
  b1.purpose = "开场";
  b1.visual_needs = {"海"};
  // 2.5 s and the 2.4 s of b2 lie on either side of the rounding step: the document shows 3.0 and
  // 2.0.
  b1.target_duration_us = 2'500'000;
  cr::ScriptBeat b2 = b1;
  b2.id = "b2";
  b2.purpose = "收尾";
  b2.target_duration_us = 2'400'000;
  // Copies the visual needs and the 2.5 s target of b1. No clip refers to b3, so it tests a beat
  // without shots.
  cr::ScriptBeat b3 = b1;
  b3.id = "b3";
  b3.purpose = "空";
  s.beats = {b1, b2, b3};
  // The last member is the active flag. q2 is inactive, yet the semantic document still lists it
  // with that flag.
  s.requirements = {{"q1", "慢一点", "放慢", {}, {}, "", true}, {"q2", "不要字幕", "去掉字幕", {}, {}, "", false}};
  return s;
}

TEST(ModelPromptData, ShotFactsNameOnlyWhatIsKnown) {
  const auto cat = catalog();
  // The clip lies in w1, whose shot size is unset and whose subject detail is blank, so the camera
  // is all that remains.
  EXPECT_EQ(compact(shot_facts(clip("k", 0, 0, 2'000'000), cat)), R"({"camera":"pan"})");
  EXPECT_EQ(compact(shot_facts(clip("k", 0, 4'000'000, 6'000'000), cat)),
            R"({"camera":"still","camera_angle":"high","mood":["calm","warm"],"motion_direction":"left",)"
            R"("shot_function":"main","shot_size":"wide","subject":"vehicle","subject_detail":"渔船"})");
  // The catalog has no asset a2, so no window is found and the facts are an empty object, not an
  // error.
  zo_contracts::Clip other = clip("k", 0, 0, 2'000'000);
  other.asset_id = "a2";
  EXPECT_EQ(compact(shot_facts(other, cat)), "{}");
}

TEST(ModelPromptData, CutTimesAreMinutesAndSeconds) {
  struct Row {
    std::int64_t us;
    const char* text;
  } rows[] = {{65'400'000, "1:05"}, {3'725'000'000, "62:05"}, {0, "0:00"}, {59'999'999, "0:59"}};
  // Fractions of a second are cut off, not rounded: 65.4 s gives 1:05 and 59.999999 s gives 0:59.
  // Minutes run past 60 instead of turning into hours, so 3725 s is 62:05.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(minutes_seconds(row.us), row.text);
  }
  const auto cat = catalog();
  const auto s = script();
  const cr::ScriptFill fill{};
  auto clips = four_clips();
  // A cut is timed by the timeline start of the clip after it, so moving the second clip moves the
  // time of cut 1.
  clips[1].timeline_start_us = 65'400'000;
  const PromptContext context{cat, s, fill, clips};
  zo_workflows::review_frames::CutFrames cut;
  // Cuts count from 1, and cut 1 joins the first and second clips. The frames can stay empty, as
  // the entry is built from the clips and the catalog.
  cut.cut = 1;
  const json::Value entry = cut_entry(context, cut);
  EXPECT_EQ(entry["cut"], json::Value(1));
  EXPECT_EQ(entry["time"], json::Value("1:05"));
  EXPECT_EQ(entry["before"]["camera"], json::Value("pan"));
  // The second clip overlaps both windows by 1 s: the later one wins.
  EXPECT_EQ(entry["after"]["camera"], json::Value("still"));
  // The label gives the place of the clip's beat in the script, here the first.
  EXPECT_EQ(entry["before"]["label"], json::Value("第 1 段"));
}

TEST(ModelPromptData, TheSemanticDocumentLaysOutBeatsRequirementsAndLengths) {
  const auto cat = catalog();
  const auto s = script();
  const cr::ScriptFill fill{};
  auto clips = four_clips();
  // Makes the last clip 2.5 s long, and with it the total 2 + 2 + 2 + 2.5 = 8.5 s.
  clips[3].source_in_us = 4'000'000;
  clips[3].source_out_us = 6'500'000;  // 2.5 s rounds to 3
  const PromptContext context{cat, s, fill, clips};

  const json::Value without = semantic_document(context, std::nullopt);
  EXPECT_TRUE(without["target_s"].is_null());
  // The key has to be present with a null value; looking it up by find tells that apart from a key
  // left out.
  EXPECT_TRUE(without.find("target_s") != nullptr);
  // Whole seconds are still written as a decimal number, 90.0 and not 90.
  EXPECT_EQ(compact(semantic_document(context, 90'000'000)["target_s"]), "90.0");
  EXPECT_EQ(without["title"], json::Value("海边一日"));
  EXPECT_EQ(compact(without["total_s"]), "9.0");  // 8.5 s, rounded half away from zero
  EXPECT_EQ(compact(without["requirements"]),
            R"([{"active":true,"edit_plan":"放慢","id":"q1","text":"慢一点"},)"
            R"({"active":false,"edit_plan":"去掉字幕","id":"q2","text":"不要字幕"}])");

  const json::Value& beats = without["beats"];
  ASSERT_EQ(beats.as_array().size(), 3u);
  EXPECT_EQ(compact(beats.as_array()[1]["target_s"]), "2.0");
  EXPECT_EQ(compact(beats.as_array()[0]["target_s"]), "3.0");
  // A beat without clips keeps its place in the list and gets an empty array, not a missing key.
  EXPECT_EQ(beats.as_array()[2]["shots"], json::Value::array());
  const json::Value& shots = beats.as_array()[0]["shots"];
  ASSERT_EQ(shots.as_array().size(), 2u);
  EXPECT_EQ(shots.as_array()[0]["n"], json::Value(1));
  EXPECT_EQ(shots.as_array()[1]["n"], json::Value(2));
  EXPECT_EQ(shots.as_array()[0]["title"], json::Value("海边"));
  // Title and description come from the catalog window, the description without its outer blanks.
  EXPECT_EQ(shots.as_array()[0]["description"], json::Value("海浪"));
  EXPECT_EQ(compact(shots.as_array()[0]["seconds"]), "2.0");
  const json::Value& last = beats.as_array()[1]["shots"].as_array()[0];
  // n is the position on the whole timeline, not within the beat. k3 belongs to no beat and is not
  // listed, but its number 3 stays taken.
  EXPECT_EQ(last["n"], json::Value(4));
  EXPECT_EQ(compact(last["seconds"]), "3.0");

  // A clip without a window carries only its number, label and length.
  auto lone = clips;
  // No window can match an asset the catalog does not have, which takes away title, description
  // and facts.
  for (auto& c : lone) c.asset_id = "a2";
  const PromptContext bare{cat, s, fill, lone};
  // Held by value because the document it is taken from is a temporary that ends with this
  // statement; a reference would dangle.
  const json::Value shot = semantic_document(bare, std::nullopt)["beats"].as_array()[0]["shots"].as_array()[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : shot.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "n", "seconds"}));
}

// Both documents whole, as the prompts carry them.
TEST(ModelPromptData, TheDocumentsAsSent) {
  const auto cat = catalog();
  const auto s = script();
  const cr::ScriptFill fill{};
  const auto clips = four_clips();
  const PromptContext context{cat, s, fill, clips};
  zo_workflows::review_frames::CutFrames first, last;
  first.cut = 1;
  last.cut = 3;
  const zo_workflows::review_frames::CutFrames* group[] = {&first, &last};
  // k3 has no beat, so the clip before cut 3 is labelled with its timeline number and start time
  // instead of a beat. Text and key order are compared exactly, so a change to the document's
  // layout has to be made here too.
  EXPECT_EQ(compact(cut_document(context, group)),
            R"({"cuts":[{"after":{"camera":"still","camera_angle":"high","label":"第 1 段","mood":["calm",)"
            R"("warm"],"motion_direction":"left","shot_function":"main","shot_size":"wide","subject":"vehicle",)"
            R"("subject_detail":"渔船"},"before":{"camera":"pan","label":"第 1 段"},"cut":1,"time":"0:02"},)"
            R"({"after":{"camera":"still","camera_angle":"high","label":"第 2 段","mood":["calm","warm"],)"
            R"("motion_direction":"left","shot_function":"main","shot_size":"wide","subject":"vehicle",)"
            R"("subject_detail":"渔船"},"before":{"camera":"still","camera_angle":"high","label":"时间线第 3 个镜头（0:04 处）",)"
            R"("mood":["calm","warm"],"motion_direction":"left","shot_function":"main","shot_size":"wide",)"
            R"("subject":"vehicle","subject_detail":"渔船"},"cut":3,"time":"0:06"}]})");
  // k3 appears under no beat, so the shot numbers go from 2 to 4, but its 2 s still count in
  // total_s, which is 8.0.
  EXPECT_EQ(compact(semantic_document(context, 90'000'000)),
            R"({"beats":[{"id":"b1","n":1,"purpose":"开场","shots":[{"camera":"pan","description":"海浪",)"
            R"("label":"第 1 段","n":1,"seconds":2.0,"title":"海边"},{"camera":"still","camera_angle":"high",)"
            R"("description":"渔船","label":"第 1 段","mood":["calm","warm"],"motion_direction":"left","n":2,)"
            R"("seconds":2.0,"shot_function":"main","shot_size":"wide","subject":"vehicle","subject_detail":"渔船",)"
            R"("title":"码头"}],"target_s":3.0,"visual_needs":["海"]},{"id":"b2","n":2,"purpose":"收尾","shots":[{"camera":"still",)"
            R"("camera_angle":"high","description":"渔船","label":"第 2 段","mood":["calm","warm"],"motion_direction":"left",)"
            R"("n":4,"seconds":2.0,"shot_function":"main","shot_size":"wide","subject":"vehicle","subject_detail":"渔船",)"
            R"("title":"码头"}],"target_s":2.0,"visual_needs":["海"]},{"id":"b3","n":3,"purpose":"空","shots":[],)"
            R"("target_s":3.0,"visual_needs":["海"]}],"requirements":[{"active":true,"edit_plan":"放慢",)"
            R"("id":"q1","text":"慢一点"},{"active":false,"edit_plan":"去掉字幕","id":"q2","text":"不要字幕"}],)"
            R"("target_s":90.0,"theme":"放松","title":"海边一日","total_s":8.0})");
}

}  // namespace
