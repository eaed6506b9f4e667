#pragma once
// Capture times: the camera's clock reading as signed seconds counted as if it were UTC. Pure
// functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zo_media {

// An ISO-8601-like "YYYY-MM-DDTHH:MM:SS" (any single-byte separators in the date and time, "T" or a
// space between them) with optional fraction and zone ("Z", "+08:00", "+0800", "+08"): seconds
// since the Unix epoch. Absent when the text does not read.
std::optional<std::int64_t> parse_capture_time(std::string_view text);

// The clock of a file name holding 20YYMMDD followed by HHMMSS, directly or after one "_" or "-":
// IMG_20230506_123456.jpg. A time of day out of range (hour above 23, minute or second above 59)
// is not taken as a time.
std::optional<std::int64_t> wall_clock_from_name(std::string_view name);

// The clock reading written in a metadata text, any zone or fraction dropped.
std::optional<std::int64_t> wall_clock_from_text(std::string_view text);

// ("2023-05-06", "09:05") of a wall-clock time.
std::pair<std::string, std::string> wall_clock_parts(std::int64_t seconds);

}  // namespace zo_media
