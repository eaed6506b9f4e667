// Clips made from candidates and fitted to a span, with and without speed changes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plan_fixtures.hpp"
#include "zo_editor/plan.hpp"

namespace zo_editor_test {
namespace {
using zo_contracts::Clip;
using zo_contracts::Retime;
using zo_contracts::SpeedConfig;
namespace plan = zo_editor::plan;

// The tests pass its address to turn speed fitting on and nullptr to turn it off. ClipSpeed also
// compares against this exact address, so it has to stay one shared object and not become a
// temporary.
const SpeedConfig kSpeed{};  // fitting range 0.9 to 1.1

// The candidate's range is 4 s long, so speed 0.5 gives a retime of 8 s and speed 2.0 one of 2 s.
// Speed 1 needs no retime, and a NaN or negative speed is treated as if none were given, without
// an error.
TEST(CandidateClip, RetimesOnlyWhenSpeedFittingIsOnForAVideoAtAnotherSpeed) {
  struct Row {
    const char* label;
    bool photo;
    std::optional<double> speed;
    bool fitting;
    std::optional<Retime> retime;
  } rows[] = {
      {"fitting off", false, 0.5, false, std::nullopt},
      {"half speed", false, 0.5, true, Retime{8'000'000, true}},
      {"double speed", false, 2.0, true, Retime{2'000'000, false}},
      {"normal speed", false, 1.0, true, std::nullopt},
      {"no speed", false, std::nullopt, true, std::nullopt},
      {"not a number", false, std::nan(""), true, std::nullopt},
      {"negative", false, -2.0, true, std::nullopt},
      {"a photo", true, 0.5, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto asset = row.photo ? photo_asset("a") : video_asset("a", 10'000'000);
    auto c = candidate("c1", "a", 1'000'000, 5'000'000);
    c.speed = row.speed;
    // The null pointer is what makes the first row ignore its speed of 0.5.
    Clip clip = plan::candidate_clip(c, asset, {"r", "b", "c1"}, row.fitting ? &kSpeed : nullptr);
    EXPECT_EQ(clip.retime, row.retime);
    EXPECT_EQ(clip.asset_id, "a");
    EXPECT_EQ(clip.plan_ref, (zo_contracts::PlanRef{"r", "b", "c1"}));
    // The caller passes no id, so the test asks for one to be present and does not fix its value.
    EXPECT_FALSE(clip.id.empty());
    // A photo has no source range: the candidate's 1 s to 5 s is dropped for zeros, and the shown
    // length falls back to the default because this candidate sets none.
    if (row.photo) {
      EXPECT_EQ(clip.image_duration_us, plan::kDefaultPhotoUs);
      EXPECT_EQ(clip.source_in_us, 0);
      EXPECT_EQ(clip.source_out_us, 0);
    } else {
      EXPECT_EQ(clip.image_duration_us, std::nullopt);
      EXPECT_EQ(clip.source_in_us, 1'000'000);
      EXPECT_EQ(clip.source_out_us, 5'000'000);
    }
  }
  // A shown length set on the candidate takes precedence over the default.
  auto shown = candidate("c2", "p", 0, 0);
  shown.image_duration_us = 2'000'000;
  EXPECT_EQ(plan::candidate_clip(shown, photo_asset("p"), {}, nullptr).image_duration_us, 2'000'000);
}

// Plays a source range over duration_us, so 2 s of source over 4 s run at half speed. The flag is
// fixed to true; a row that wants false builds its clip by hand.
Clip retimed(std::int64_t in_us, std::int64_t out_us, std::int64_t duration_us) {
  Clip c = video_clip("a", in_us, out_us);
  c.retime = Retime{duration_us, true};
  return c;
}

// A fit is all or nothing: on false the clip must equal its input in full, so the failing rows
// repeat their clip as the wanted one. The first row asks 4 s of a clip that ends with its 10 s
// source; the end cannot move on, so the start moves back from 8 s to 6 s.
TEST(TryFitClip, FitsExactlyOrLeavesTheClipUntouched) {
  struct Row {
    const char* label;
    Clip clip;
    bool photo;
    std::int64_t asset_us;
    std::int64_t span_us;
    bool fitting;
    bool fits;
    Clip want;  // the clip afterwards
  };
  Clip photo = photo_clip("a", 3'000'000);
  Clip photo_5s = photo;
  photo_5s.image_duration_us = 5'000'000;
  // With fitting off a retimed clip keeps its ratio: 2 s over 4 s, asked for 6 s, takes 3 s of
  // source. With fitting on and 3 s of source, 5 s stays out of reach because the slowest speed,
  // 0.9, gives about 3.33 s.
  Row rows[] = {
      {"range moved back to stay in the source", video_clip("a", 8'000'000, 10'000'000), false, 10'000'000,
       4'000'000, false, true, video_clip("a", 6'000'000, 10'000'000)},
      {"source too short", video_clip("a", 0, 2'000'000), false, 3'000'000, 4'000'000, false, false,
       video_clip("a", 0, 2'000'000)},
      {"empty span", video_clip("a", 0, 2'000'000), false, 10'000'000, 0, false, false,
       video_clip("a", 0, 2'000'000)},
      {"a photo takes any span", photo, true, 0, 5'000'000, true, true, photo_5s},
      {"a retimed clip keeps its ratio", retimed(0, 2'000'000, 4'000'000), false, 10'000'000, 6'000'000, false, true,
       retimed(0, 3'000'000, 6'000'000)},
      {"speed within range keeps the source", video_clip("a", 0, 4'000'000), false, 10'000'000, 4'200'000, true,
       true, [] {
         // 4 s of source over 4.2 s is a speed of about 0.95, inside the range, so the source
         // range stays and the retime takes up the difference.
         Clip c = video_clip("a", 0, 4'000'000);
         c.retime = Retime{4'200'000, false};
         return c;
       }()},
      {"speed fit that cannot reach the span", video_clip("a", 0, 2'000'000), false, 3'000'000, 5'000'000, true,
       false, video_clip("a", 0, 2'000'000)},
      {"speed fit cuts a range too long at the clip's speed", retimed(0, 4'000'000, 8'000'000), false, 10'000'000,
       4'000'000, true, true, retimed(0, 2'000'000, 4'000'000)},
      {"speed fit at the source's own speed drops the retime", retimed(0, 4'000'000, 4'200'000), false, 10'000'000,
       4'000'000, true, true, video_clip("a", 0, 4'000'000)},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto asset = row.photo ? photo_asset("a") : video_asset("a", row.asset_us);
    Clip clip = row.clip;
    EXPECT_EQ(plan::try_fit_clip(clip, asset, row.span_us, row.fitting ? &kSpeed : nullptr), row.fits);
    EXPECT_EQ(clip, row.want);
  }
}

// Unlike in try_fit_clip, a span out of reach is no failure here: the clip gets as long as the
// source allows. A 5 s target on a 3 s source yields 0 to 3 s, and at a ratio of 2 the same source
// yields 6 s.
TEST(FitClip, GivesTheLongestSpanTheSourceAllows) {
  struct Row {
    const char* label;
    Clip clip;
    bool photo;
    std::int64_t source_us;
    std::int64_t target_us;
    bool fitting;
    Clip want;
  };
  Row rows[] = {
      {"trimmed to the whole source", video_clip("a", 1'000'000, 2'000'000), false, 3'000'000, 5'000'000, false,
       video_clip("a", 0, 3'000'000)},
      {"a retimed clip at its ratio", retimed(1'000'000, 2'000'000, 2'000'000), false, 3'000'000, 10'000'000, false,
       retimed(0, 3'000'000, 6'000'000)},
      {"speed fit shortens the clip", video_clip("a", 0, 2'000'000), false, 3'000'000, 5'000'000, true, [] {
         // The slowest speed of 0.9 stretches 3 s of source to 3,333,333.3 us, cut to a whole
         // microsecond.
         Clip c = video_clip("a", 0, 3'000'000);
         c.retime = Retime{3'333'333, false};
         return c;
       }()},
      {"a photo ignores an empty target", photo_clip("a", 3'000'000), true, 0, 0, true, photo_clip("a", 3'000'000)},
      {"a photo takes the target", photo_clip("a", 3'000'000), true, 0, 1'000'000, false, photo_clip("a", 1'000'000)},
      {"no source at all", video_clip("a", 0, 0), false, 0, 1'000'000, false, video_clip("a", 0, 0)},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.label);
    Clip clip = row.clip;
    plan::fit_clip(clip, row.source_us, row.photo, row.target_us, row.fitting ? &kSpeed : nullptr);
    EXPECT_EQ(clip, row.want);
  }
}

// plan_ref leads from the clip to its run, and brief.clip_speed of that run's plan decides between
// the config and nullptr. Two records share the run "slow" with opposite settings, so the answer
// shows which of them was used.
TEST(ClipSpeed, FollowsTheFirstPlanOfTheClipsRun) {
  zo_contracts::Project project;
  project.plans.resize(3);
  project.plans[0].run_id = "slow";
  project.plans[0].brief.clip_speed = true;
  project.plans[1].run_id = "plain";
  project.plans[2].run_id = "slow";  // a later record of the same run does not count
  project.plans[2].brief.clip_speed = false;
  Clip clip = video_clip("a", 0, 1);
  // Without a plan reference there is no run to look up, which counts as fitting off.
  EXPECT_EQ(plan::clip_speed(project, clip, kSpeed), nullptr);
  clip.plan_ref = zo_contracts::PlanRef{"slow", "b", "c"};
  EXPECT_EQ(plan::clip_speed(project, clip, kSpeed), &kSpeed);
  clip.plan_ref->run_id = "plain";
  EXPECT_EQ(plan::clip_speed(project, clip, kSpeed), nullptr);
  // A run without a plan record gives nullptr as well, not an error.
  clip.plan_ref->run_id = "gone";
  EXPECT_EQ(plan::clip_speed(project, clip, kSpeed), nullptr);
}

}  // namespace
}  // namespace zo_editor_test
