/*
 * Checks the names, defaults and JSON forms of the plan review types, from the single enums up to
 * the whole review. Enum tests come first, since the record tests further down rely on the same
 * names and defaults. Most checks are tables of input and expected text or error; the kind test
 * loops over a name list instead, so that it can also compare enum values.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/review.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_test::check_forms;

// An enum value may be given as a string or as an object with one key and a null value, but it is
// written as a string. Names are matched by case, so "Warn" is unknown, and an empty string is no
// default.
TEST(ReviewSeverity, Forms) {
  check_forms<ReviewSeverity>({
      {R"("problem")", R"("problem")"},
      {R"({"warn":null})", R"("warn")"},
      {R"("Warn")", "unknown variant `Warn`, expected one of `hint`, `warn`, `problem`"},
      {R"("")", "unknown variant ``, expected one of `hint`, `warn`, `problem`"},
  });
  // Empty braces give the enumerator with value zero, so this fails if another severity takes that
  // value.
  EXPECT_EQ(ReviewSeverity{}, ReviewSeverity::hint);
}

TEST(ReviewSource, Forms) {
  check_forms<ReviewSource>({
      {R"({"frames":null})", R"("frames")"},
      {R"({"frames":1})", "invalid type: integer `1`, expected unit"},
      {R"("rules")", "unknown variant `rules`, expected one of `rule`, `frames`, `model`"},
  });
  EXPECT_EQ(ReviewSource{}, ReviewSource::rule);
  // The three refused inputs are checked for failure alone, without a message: null, a number, and
  // an object that names two variants at once.
  EXPECT_FALSE(json::parse<ReviewSource>("null"));
  EXPECT_FALSE(json::parse<ReviewSource>("1"));
  EXPECT_FALSE(json::parse<ReviewSource>(R"({"rule":null,"model":null})"));
}

// The layer enum uses "rules" where the source enum uses "rule". The other two names are the same
// in both, so mixing up the types would go unnoticed except for this one.
TEST(ReviewLayer, RefusesTheSourceName) {
  check_forms<ReviewLayer>({
      {R"("frames")", R"("frames")"},
      {R"("rule")", "unknown variant `rule`, expected one of `rules`, `frames`, `model`"},
  });
}

// The order of the names matters as much as their spelling, because the index is compared with the
// enum value. Inserting a kind in the middle shifts the ones after it, and the array and the loop
// bound of 30 must be kept in step.
TEST(ReviewKind, AllThirtyNames) {
  const char* names[] = {"overlaps_quality_issue", "duplicate_source", "duration_off_target", "source_changed",
                         "beat_unfilled", "chronology_reversed", "shot_length", "day_coverage_low",
                         "people_share_low", "asset_overuse", "cue_miss", "cut_jump", "camera_clash",
                         "shot_too_short", "opening_weak", "ending_weak", "subject_repeat", "cut_frame_bad",
                         "cut_brightness_jump", "action_cut", "view_jump", "flash_frame", "color_mismatch",
                         "subject_break", "axis_flip", "requirement_unmet", "narrative_flow", "repetition",
                         "beat_intent", "other"};
  std::string list;
  for (int i = 0; i < 30; ++i) {
    // The quotes turn the bare name into a JSON string, and the same text then serves as the
    // expected output.
    const std::string text = std::string("\"") + names[i] + "\"";
    auto k = json::parse<ReviewKind>(text);
    ASSERT_TRUE(k) << names[i];
    EXPECT_EQ(static_cast<int>(*k), i);
    EXPECT_EQ(*json::write(*k), text);
    // Builds the list as the error message prints it: the first name gets a backtick in front,
    // later ones a comma, a space and a backtick.
    list += (i ? ", `" : "`") + std::string(names[i]) + "`";
  }
  auto bad = json::parse<ReviewKind>(R"("misc")");
  ASSERT_FALSE(bad);
  // Runs after the loop because the expected message needs the complete list of names.
  EXPECT_EQ(bad.error().message, "unknown variant `misc`, expected one of " + list);
}

TEST(ReviewIssue, Forms) {
  // Unset clip_id and beat_id are written as null, but an unset at_us and an empty frames list are
  // left out altogether. Severity and source fall back to the zero values of their enums.
  const std::string minimal =
      R"({"kind":"cut_jump","clip_id":null,"beat_id":null,"detail":"d","id":"","severity":"hint","source":"rule"})";
  // The length in the error is the index of the first element that may not be absent, not the size
  // of the array. With two elements given, beat_id at index 2 may be missing but detail at index 3
  // may not, so the message says 3.
  check_forms<ReviewIssue>({
      {R"({"kind":"cut_jump","detail":"d"})", minimal},
      {R"({"kind":"cut_jump","detail":"d","at_us":null,"frames":[]})", minimal},
      {R"({"kind":"cut_frame_bad","clip_id":"c2","beat_id":"b1","detail":"d","id":"r1","severity":"problem",)"
       R"("source":"frames","at_us":1200000,"frames":["artifacts/p/plans/r/review-frames/cut-1-a.jpg"]})",
       R"({"kind":"cut_frame_bad","clip_id":"c2","beat_id":"b1","detail":"d","id":"r1","severity":"problem",)"
       R"("source":"frames","at_us":1200000,"frames":["artifacts/p/plans/r/review-frames/cut-1-a.jpg"]})"},
      {R"(["cut_jump",null,null,"d"])", minimal},
      {R"(["cut_jump"])", "invalid length 1, expected struct ReviewIssue with 9 elements"},
      {R"(["cut_jump",null])", "invalid length 3, expected struct ReviewIssue with 9 elements"},
      {R"({"kind":"cut_jump"})", "missing field `detail`"},
      {R"({"kind":"cut_jump","detail":"d","severity":null})", "expected value",
       "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
  });
}

// Suggestions ignore unknown keys and fill in missing lists as empty. A metric needs its ok flag
// as a real boolean; the string "yes" is not converted.
TEST(ReviewSuggestionAndMetric, Forms) {
  check_forms<ReviewSuggestion>({
      {R"({"id":"s1","text":"t"})", R"({"id":"s1","issue_ids":[],"text":"t","beat_id":null,"clip_ids":[]})"},
      {R"(["s1",["r1"],"t","b1",["c1"]])",
       R"({"id":"s1","issue_ids":["r1"],"text":"t","beat_id":"b1","clip_ids":["c1"]})"},
      {R"({"id":"s1","text":"t","extra":true})",
       R"({"id":"s1","issue_ids":[],"text":"t","beat_id":null,"clip_ids":[]})"},
      {R"({"id":"s1"})", "missing field `text`"},
  });
  check_forms<ReviewMetric>({
      {R"({"label":"l","target":"t","actual":"a","ok":true})", R"({"label":"l","target":"t","actual":"a","ok":true})"},
      {R"({"label":"l","target":"t","actual":"a"})", "missing field `ok`"},
      {R"({"label":"l","target":"t","actual":"a","ok":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  });
}

TEST(ModelReviewInfoAndFrameCheck, Forms) {
  // This type has no required field, so an empty object and an empty array both give the same
  // record, with status "not_run" and zero calls.
  const std::string empty_info =
      R"({"status":"not_run","provider":null,"model":null,"calls":0,"input_tokens":null,"output_tokens":null,)"
      R"("note":null,"prompt_version":null})";
  check_forms<ModelReviewInfo>({
      {"{}", empty_info},
      {"[]", empty_info},
      {R"(["done","pi",null,2,100])",
       R"({"status":"done","provider":"pi","model":null,"calls":2,"input_tokens":100,"output_tokens":null,)"
       R"("note":null,"prompt_version":null})"},
      {R"({"status":"Done"})",
       "unknown variant `Done`, expected one of `not_run`, `skipped`, `done`, `failed`, `out_of_quota`"},
  });
  // Both counts are required, so neither an object without cuts nor a one-element array is filled
  // up with zero.
  check_forms<FrameCheckInfo>({
      {R"({"cuts":3,"checked":2})", R"({"cuts":3,"checked":2})"},
      {R"({"checked":2})", "missing field `cuts`"},
      {R"([3])", "invalid length 1, expected struct FrameCheckInfo with 2 elements"},
  });
}

TEST(PlanReview, Forms) {
  // The duration and the issues list are required, even when the list is empty. Here an absent
  // model_review or frame_check is written as null.
  const std::string minimal =
      R"({"total_duration_us":5,"issues":[],"metrics":[],"suggestions":[],"layers":[],"timeline_fingerprint":null,)"
      R"("reviewed_at_ms":null,"model_review":null,"frame_check":null})";
  // One bad name in layers fails the whole review. The last row gives its keys in a different
  // order from the output, which shows that the written order does not depend on the input.
  check_forms<PlanReview>({
      {R"({"total_duration_us":5,"issues":[]})", minimal},
      {R"({"total_duration_us":5,"issues":[],"model_review":null,"frame_check":null})", minimal},
      {R"([5,[]])", minimal},
      {R"([5])", "invalid length 1, expected struct PlanReview with 9 elements"},
      {R"({"issues":[]})", "missing field `total_duration_us`"},
      {R"({"total_duration_us":5,"issues":[],"layers":["rules","rule"]})",
       "unknown variant `rule`, expected one of `rules`, `frames`, `model`"},
      {R"({"total_duration_us":5,"issues":[],"frame_check":{"cuts":1,"checked":1},"reviewed_at_ms":7,)"
       R"("timeline_fingerprint":"00ff00ff00ff00ff","layers":["frames"]})",
       R"({"total_duration_us":5,"issues":[],"metrics":[],"suggestions":[],"layers":["frames"],)"
       R"("timeline_fingerprint":"00ff00ff00ff00ff","reviewed_at_ms":7,"model_review":null,)"
       R"("frame_check":{"cuts":1,"checked":1}})"},
  });
}

}  // namespace
