#pragma once
// A clip: one shot of a timeline, a span of one asset (a video range, or a photo shown for a set
// time) at a position on the timeline, with the timing arithmetic every user of clips shares.
//
// Reading accepts any value of the declared types; what makes a timeline valid (ids, ranges, the
// clips laid end to end) is the timeline check's business, never the reader's.

#include <cstdint>
#include <optional>
#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts {

// The last instant a clip may reach on a timeline, 2^53 - 1 microseconds: every timeline time is
// then exact as a JSON number in the web interface as well.
inline constexpr std::int64_t kMaxTimelineUs = 9007199254740991;

// Plays the clip's source range evenly over `duration_us` of timeline time.
struct Retime {
  std::int64_t duration_us = 0;
  bool slow_motion = false;

  friend bool operator==(const Retime&, const Retime&) = default;
};
ZO_RECORD(Retime, ZO_F(duration_us), ZO_F(slow_motion).def().skip())

// The plan candidate a clip was made from.
struct PlanRef {
  std::string run_id{};
  std::string beat_id{};
  std::string candidate_id{};

  friend bool operator==(const PlanRef&, const PlanRef&) = default;
};
ZO_RECORD(PlanRef, ZO_F(run_id), ZO_F(beat_id), ZO_F(candidate_id))

struct Clip {
  std::string id{};
  std::string asset_id{};
  std::int64_t source_in_us = 0;
  std::int64_t source_out_us = 0;  // exclusive
  std::int64_t timeline_start_us = 0;
  std::optional<std::int64_t> image_duration_us{};  // a photo's display time; absent for video
  std::optional<PlanRef> plan_ref{};
  std::optional<Retime> retime{};

  bool is_photo() const { return image_duration_us.has_value(); }
  // Length on the timeline: the image duration, else the retime's duration, else the source
  // range. Absent when the source range's length does not fit in 64 bits.
  std::optional<std::int64_t> length_us() const;
  // timeline_start_us + length_us(), absent on overflow.
  std::optional<std::int64_t> end_us() const;
  // The source instant shown `t_us` after the clip's start (negative t counts as 0): a photo shows
  // its one picture (source_in_us); a video shows source_in_us + t, with t first scaled by
  // range / retime duration (rounded to nearest, halves up) when retimed; never past
  // source_out_us - 1.
  std::int64_t source_time_us(std::int64_t t_us) const;

  friend bool operator==(const Clip&, const Clip&) = default;
};
// image_duration_us is always written and holds its place in the array form; plan_ref and retime
// are written only when present and may be left off the array's end.
ZO_RECORD(Clip, ZO_F(id), ZO_F(asset_id), ZO_F(source_in_us), ZO_F(source_out_us), ZO_F(timeline_start_us),
          ZO_F(image_duration_us), ZO_F(plan_ref).def().skip(), ZO_F(retime).def().skip())

// a + b, absent on signed 64-bit overflow.
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b);

// range_us * t_us / duration_us rounded to nearest with halves up, the product taken in 128 bits so
// that two 53-bit (or larger) factors never overflow. Requires range_us >= 0, t_us >= 0 and
// duration_us > 0; a quotient beyond the 64-bit range saturates at its largest value.
std::int64_t retime_scale_us(std::int64_t range_us, std::int64_t t_us, std::int64_t duration_us);

// The timeline length of a source range of `range_us` played at `speed`: range / speed rounded to
// nearest with halves away from zero, at least 1. Absent when the speed is not finite and above 0,
// or when the length would pass kMaxTimelineUs.
std::optional<std::int64_t> retime_duration_us(std::int64_t range_us, double speed);

}  // namespace zo_contracts
