/*
 * Checks the arithmetic that keeps clips end to end on a timeline, and the limits a music clip
 * must keep to within its song. Most clip cases start from base(), which is valid against
 * assets(), and break it by one small change; where a row has two faults, the expected error shows
 * which check runs first. Validation judges the starts stored in the clips, reflow works them out
 * anew from the clip lengths, and the duration is read from the last clip alone. Times are whole
 * microseconds, and error texts are compared word for word.
 */
#include "zo_editor/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

namespace zo_editor::timeline {
namespace {
using zo_contracts::Clip;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Retime;
using zo_contracts::Timeline;

// 2^53 - 1, the largest value below which a double still holds every whole number exactly, so
// times up to here survive a JSON reader that uses doubles.
constexpr std::int64_t kMax = 9007199254740991;

MediaAsset asset(std::string id, MediaKind kind, std::int64_t duration_us) {
  MediaAsset a;
  a.id = std::move(id);
  a.info.kind = kind;
  a.info.duration_us = duration_us;
  return a;
}

// Without a retime or a display time the clip lasts `out - in`. The values are stored unchecked,
// so rows can build invalid clips.
Clip video(std::string id, std::string asset_id, std::int64_t in, std::int64_t out, std::int64_t start) {
  Clip c;
  c.id = std::move(id);
  c.asset_id = std::move(asset_id);
  c.source_in_us = in;
  c.source_out_us = out;
  c.timeline_start_us = start;
  return c;
}

// A photo has no source range: both ends stay 0 and its length comes only from the display time.
Clip photo(std::string id, std::string asset_id, std::int64_t shown, std::int64_t start) {
  Clip c = video(std::move(id), std::move(asset_id), 0, 0, start);
  c.image_duration_us = shown;
  return c;
}

// A valid three-clip timeline: 2 s of video, 3 s of photo, 1 s of video slowed to 4 s.
Timeline base() {
  Timeline t;
  t.project_id = "p";
  t.output = {1920, 1080, {30, 1}};
  t.clips.push_back(video("c1", "v", 0, 2'000'000, 0));
  t.clips.push_back(photo("c2", "img", 3'000'000, 2'000'000));
  // Starts at 5 s, after 2 s of video and 3 s of photo.
  Clip slow = video("c3", "v", 1'000'000, 2'000'000, 5'000'000);
  // The 1 s range now lasts 4 s, so the timeline ends at 9 s; measured by source ranges it would
  // end at 6 s.
  slow.retime = Retime{4'000'000, true};
  t.clips.push_back(slow);
  return t;
}

// "huge" lasts kMax, so a clip can reach the time limit without first failing the check against
// its asset's length.
std::vector<MediaAsset> assets() {
  return {asset("v", MediaKind::video, 10'000'000), asset("img", MediaKind::image, 0),
          asset("huge", MediaKind::video, kMax)};
}

// An empty code means the timeline must be accepted.
struct Want {
  std::string code;
  std::string message;
};

// The order is output profile, clip id, asset, start, source range, then end time. The two rows
// that append "c4" show which length counts for the retimed clip: a start at 9 s follows on from
// its 4 s retime, while 6 s, right after its 1 s source range, is out of order.
TEST(TimelineValidate, ReportsTheFirstFailingCheckInOrder) {
  const Want ok{"", ""};
  const Want profile{"invalid_profile", "H.264 输出宽高必须为正偶数，帧率必须为正有理数"};
  const Want clip_id{"invalid_clip", "镜头标识为空或重复"};
  const Want no_asset{"asset_not_found", "镜头引用的素材不存在"};
  const Want order{"invalid_timeline", "基础粗剪的镜头必须按播放顺序连续排列"};
  const Want photo_range{"invalid_range", "照片必须明确指定正数展示时长，源区间为零"};
  const Want video_range{"invalid_range", "视频入点、出点必须在源素材时间范围内"};
  const Want time{"invalid_time", "时间超出可安全序列化的范围"};

  struct Row {
    const char* label;
    std::function<void(Timeline&)> change;
    Want want;
  } rows[] = {
      {"valid as built", [](Timeline&) {}, ok},
      {"no clips", [](Timeline& t) { t.clips.clear(); }, ok},
      {"no clips, odd width", [](Timeline& t) { t.clips.clear(); t.output.width = 1921; }, profile},
      {"frame rate 30/0", [](Timeline& t) { t.output.frame_rate.den = 0; }, profile},
      {"profile before an empty id", [](Timeline& t) { t.output.height = 0; t.clips[0].id.clear(); }, profile},
      {"empty id of the only clip", [](Timeline& t) { t.clips.resize(1); t.clips[0].id.clear(); }, clip_id},
      {"repeated id, not neighbours", [](Timeline& t) { t.clips[2].id = "c1"; }, clip_id},
      {"repeated id before a missing asset", [](Timeline& t) { t.clips[1].id = "c1"; t.clips[1].asset_id = "gone"; },
       clip_id},
      {"missing asset", [](Timeline& t) { t.clips[1].asset_id = "gone"; }, no_asset},
      {"missing asset before a wrong start", [](Timeline& t) { t.clips[0].asset_id = "gone"; t.clips[0].timeline_start_us = 5; },
       no_asset},
      {"first clip at 1 us", [](Timeline& t) { t.clips[0].timeline_start_us = 1; }, order},
      {"gap between clips", [](Timeline& t) { t.clips[2].timeline_start_us += 1; }, order},
      {"wrong start before a bad range", [](Timeline& t) { t.clips[1].timeline_start_us = 0; t.clips[1].source_out_us = 1; },
       order},
      {"photo with source_out 1", [](Timeline& t) { t.clips[1].source_out_us = 1; }, photo_range},
      {"photo with a retime", [](Timeline& t) { t.clips[1].retime = Retime{3'000'000, false}; }, photo_range},
      {"photo without a display time", [](Timeline& t) { t.clips[1].image_duration_us.reset(); }, photo_range},
      {"photo shown 0 us", [](Timeline& t) { t.clips[1].image_duration_us = 0; }, photo_range},
      {"video out at the asset's end", [](Timeline& t) { t.clips.resize(1); t.clips[0].source_out_us = 10'000'000; }, ok},
      {"video out 1 us past the end", [](Timeline& t) { t.clips.resize(1); t.clips[0].source_out_us = 10'000'001; },
       video_range},
      {"video in equal to out", [](Timeline& t) { t.clips.resize(1); t.clips[0].source_in_us = 2'000'000; }, video_range},
      {"video in below 0", [](Timeline& t) { t.clips.resize(1); t.clips[0].source_in_us = -1; }, video_range},
      {"video with a display time", [](Timeline& t) { t.clips[0].image_duration_us = 2'000'000; }, video_range},
      {"retime of 0 us", [](Timeline& t) { t.clips[2].retime->duration_us = 0; }, video_range},
      {"retimed clip measured by its retime",
       [](Timeline& t) { t.clips.push_back(video("c4", "v", 0, 1, 9'000'000)); }, ok},
      {"retimed clip not measured by its range",
       [](Timeline& t) { t.clips.push_back(video("c4", "v", 0, 1, 6'000'000)); }, order},
      {"last clip ends at 2^53 - 1",
       [](Timeline& t) {
         t.clips.resize(1);
         // 0 + kMax is exactly the limit, which is still allowed.
         t.clips[0] = video("c1", "huge", 0, kMax, 0);
       },
       ok},
      {"last clip ends 1 us later",
       [](Timeline& t) {
         // The photo takes 1 us, so the second clip ends at 1 + kMax = 2^53. Its start and range
         // are valid, which leaves the end time as the only fault.
         t.clips.resize(1);
         t.clips[0] = photo("c1", "img", 1, 0);
         t.clips.push_back(video("c2", "huge", 0, kMax, 1));
       },
       time},
      {"end beyond 64 bits",
       [](Timeline& t) {
         t.clips.resize(1);
         t.clips[0] = photo("c1", "img", kMax, 0);
         // The start is right, since the first photo lasts kMax, but start plus length does not
         // fit in 64 bits. The sum has to be caught as too large and not wrap to a negative end.
         t.clips.push_back(photo("c2", "img", INT64_MAX, kMax));
       },
       time},
  };
  const auto list = assets();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Built anew for each row, so no change carries over to the next.
    Timeline t = base();
    r.change(t);
    auto got = validate(t, list);
    if (r.want.code.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().to_string();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, r.want.code);
    EXPECT_EQ(got.error().message, r.want.message);
  }
}

// The message is the same for any missing asset; the details carry the id that tells which one.
TEST(TimelineValidate, MissingAssetNamesItInTheDetails) {
  Timeline t = base();
  t.clips[1].asset_id = "removed-asset";
  auto got = validate(t, assets());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().details, std::optional<std::string>("removed-asset"));
  // With no assets at all the first clip already fails.
  auto none = validate(base(), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "asset_not_found");
}

// The old starts are ignored. The second clip has the smallest one, 0, yet stays second: the order
// comes from the list and not from sorting by start.
TEST(TimelineReflow, LaysClipsBackToBackInListOrder) {
  Timeline t = base();
  t.clips[0].timeline_start_us = 77;
  t.clips[1].timeline_start_us = 0;
  t.clips[2].timeline_start_us = 1;
  ASSERT_TRUE(reflow(t).has_value());
  EXPECT_EQ(t.clips[0].timeline_start_us, 0);
  EXPECT_EQ(t.clips[1].timeline_start_us, 2'000'000);
  EXPECT_EQ(t.clips[2].timeline_start_us, 5'000'000);
  // The last clip starts at 5 s and lasts 4 s by its retime.
  EXPECT_EQ(duration(t), 9'000'000);
  EXPECT_TRUE(validate(t, assets()).has_value());

  // A timeline without clips is no error and has length 0.
  Timeline empty;
  EXPECT_TRUE(reflow(empty).has_value());
  EXPECT_EQ(duration(empty), 0);
}

// Reflow takes no assets, so it can judge only lengths and sums: a length of zero or less is
// invalid_range, and a length or end beyond the limit is invalid_time. In the 64-bit row, 1 -
// INT64_MIN overflows and must not be mistaken for a negative length.
TEST(TimelineReflow, FailsAtTheFirstBadClip) {
  struct Row {
    const char* label;
    std::function<void(Timeline&)> change;
    std::string code, message;
  } rows[] = {
      {"photo shown 0 us", [](Timeline& t) { t.clips[1].image_duration_us = 0; }, "invalid_range", "镜头时长必须为正"},
      {"empty source range", [](Timeline& t) { t.clips[0].source_out_us = 0; }, "invalid_range", "镜头时长必须为正"},
      {"retime of -1", [](Timeline& t) { t.clips[2].retime->duration_us = -1; }, "invalid_range", "镜头时长必须为正"},
      {"one past 2^53 - 1",
       [](Timeline& t) {
         t.clips.resize(2);
         // 2'000'000 + (kMax - 1'999'999) = kMax + 1, one past the limit.
         t.clips[1] = video("c2", "huge", 0, kMax - 1'999'999, 0);
       },
       "invalid_time", "时间溢出"},
      {"range beyond 64 bits", [](Timeline& t) { t.clips[0].source_in_us = INT64_MIN; t.clips[0].source_out_us = 1; },
       "invalid_time", "时间溢出"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Timeline t = base();
    r.change(t);
    auto got = reflow(t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, r.code);
    EXPECT_EQ(got.error().message, r.message);
  }
  // Exactly 2^53 - 1 passes.
  Timeline t = base();
  // Drops the slowed clip, whose 4 s would go past the limit. The remaining two end at 2'000'000 +
  // (kMax - 2'000'000) = kMax.
  t.clips.resize(2);
  t.clips[1] = video("c2", "huge", 0, kMax - 2'000'000, 0);
  EXPECT_TRUE(reflow(t).has_value());
  EXPECT_EQ(duration(t), kMax);
}

// The result is the last clip's start plus its length, 10 s + 2 s, although the two lengths add up
// to only 4 s. It is the true length only of a timeline that has been validated or reflowed.
TEST(TimelineDuration, TrustsTheStoredStartOfTheLastClip) {
  Timeline t = base();
  t.clips.resize(2);
  t.clips[0].timeline_start_us = 123;  // ignored
  t.clips[1].timeline_start_us = 10'000'000;
  t.clips[1].image_duration_us = 2'000'000;
  EXPECT_EQ(duration(t), 12'000'000);
}

TEST(TimelineValidateBgm, NeedsASongForAMusicClip) {
  zo_contracts::bgm::BgmAsset song;
  song.id = "song-1";
  song.duration_us = 30'000'000;
  Timeline t = base();
  // Without a music clip the song does not matter, whether there is one or not.
  EXPECT_TRUE(validate_bgm(t, nullptr).has_value());
  EXPECT_TRUE(validate_bgm(t, &song).has_value());

  // Ends 50 ms past the 30 s song, the largest overrun accepted.
  t.bgm = zo_contracts::bgm::BgmClip{"song-1", 0, 30'050'000, 0.0, 500'000, 500'000};
  auto none = validate_bgm(t, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "invalid_bgm");
  EXPECT_EQ(none.error().message, "时间线引用了背景音乐，但工程里没有这首音频");
  EXPECT_TRUE(validate_bgm(t, &song).has_value());

  t.bgm->out_us += 1;
  auto past = validate_bgm(t, &song);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message, "音频起止点必须在音频范围内，且终点晚于起点");
  // Puts the end back within the allowance, so the differing song id is the only fault in the last
  // check.
  t.bgm->out_us -= 1;
  t.bgm->asset_id = "other";
  auto other = validate_bgm(t, &song);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "背景音乐与工程里的音频不一致");
}

}  // namespace
}  // namespace zo_editor::timeline

namespace zo_editor::timeline {
namespace {

// The order is song id, range, gain, fades. Both gain limits are themselves allowed, and fades may
// fill the clip exactly: 400'000 + 600'000 equals its 1'000'000 us. NaN needs care because
// comparing it with either limit is false, and two fades of INT64_MAX because their wrapped sum
// would be negative and look short enough.
TEST(TimelineValidateBgmClip, ChecksTheClipAgainstItsSongInOrder) {
  zo_contracts::bgm::BgmAsset song;
  song.id = "s";
  song.duration_us = 10'000'000;
  const std::string ok, other = "背景音乐与工程里的音频不一致", range = "音频起止点必须在音频范围内，且终点晚于起点",
                        gain = "音量增益需在 -60 到 +12 dB 之间", fades = "淡入淡出时长无效";
  struct Row {
    const char* label;
    // In order: song id, in, out, gain in dB, and the two fades, with times in microseconds.
    zo_contracts::bgm::BgmClip clip;
    std::string message;
  } rows[] = {
      {"whole song", {"s", 0, 10'000'000, 0.0, 500'000, 500'000}, ok},
      {"end 50 ms past the song", {"s", 0, 10'050'000, 0.0, 0, 0}, ok},
      {"end 1 us more", {"s", 0, 10'050'001, 0.0, 0, 0}, range},
      {"other song before a bad range", {"t", -1, 0, 0.0, 0, 0}, other},
      {"in below 0", {"s", -1, 1, 0.0, 0, 0}, range},
      {"out equal to in", {"s", 5, 5, 0.0, 0, 0}, range},
      {"in 0, out 1", {"s", 0, 1, 0.0, 0, 0}, ok},
      {"gain -60 and +12 pass", {"s", 0, 1, -60.0, 0, 0}, ok},
      {"gain +12", {"s", 0, 1, 12.0, 0, 0}, ok},
      {"gain below -60", {"s", 0, 1, -60.5, 0, 0}, gain},
      {"gain not a number", {"s", 0, 1, std::nan(""), 0, 0}, gain},
      {"range before gain", {"s", 0, 0, 99.0, 0, 0}, range},
      {"fades filling the clip exactly", {"s", 0, 1'000'000, 0.0, 400'000, 600'000}, ok},
      {"fades 1 us too long", {"s", 0, 1'000'000, 0.0, 400'001, 600'000}, fades},
      {"negative fade", {"s", 0, 1'000'000, 0.0, -1, 0}, fades},
      {"fades whose sum leaves 64 bits", {"s", 0, 1'000'000, 0.0, INT64_MAX, INT64_MAX}, fades},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto got = validate_bgm_clip(r.clip, song);
    if (r.message.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value());
      // One code covers all four checks, so only the message tells which one failed.
      EXPECT_EQ(got.error().code, "invalid_bgm");
      EXPECT_EQ(got.error().message, r.message);
    }
  }
}

}  // namespace
}  // namespace zo_editor::timeline
