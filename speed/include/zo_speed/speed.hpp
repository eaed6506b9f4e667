#pragma once
// Playing footage at another speed: which part of a source fills a timeline length within an
// allowed change of speed, and whether a shot may be slowed down. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "zo_contracts/speed.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_speed {

// A speed is source time per timeline time: 1 is normal, 0.5 plays the source at half speed.
struct FittedRange {
  std::int64_t source_in_us = 0;   // the part of the source to use
  std::int64_t source_out_us = 0;
  std::int64_t duration_us = 0;    // the timeline length it fills

  friend bool operator==(const FittedRange&, const FittedRange&) = default;
};

// The source range and timeline length of a clip that must fill `target_us`, its current range
// being [source_in_us, source_out_us) of a source `source_duration_us` long, played at `speed`,
// whose speed may change by a factor within [lower, upper]. The range is kept when that factor
// suffices; a range too long is cut at the current speed; one too short grows forward (moved back
// only as far as the source's end requires), or the whole source is used and the clip shortened.
// Fails with invalid_speed for a factor range outside 0 < lower <= 1 <= upper or a speed that is
// not positive, and invalid_range for an empty range, a negative start or a length below 1.
zo_contracts::Result<FittedRange> fit(std::int64_t source_in_us, std::int64_t source_out_us,
                                      std::int64_t source_duration_us, std::int64_t target_us, double speed,
                                      double lower, double upper);

// None when a shot may play at the slow-motion `speed`; otherwise the sentence that says why not:
// a photo, a speed outside [slow_min, slow_max], an unknown frame rate, or one below slow_min_fps
// (0.01 of slack). Only the slow-motion fields of `config` are read.
std::optional<std::string> check_slow(bool is_photo, std::optional<double> frame_rate,
                                      const zo_contracts::SpeedConfig& config, double speed);

}  // namespace zo_speed
