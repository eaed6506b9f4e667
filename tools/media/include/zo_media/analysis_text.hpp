#pragma once
// What the analysis passes read back from ffmpeg's text: the numbers a filter logs after a key, and
// the points its metadata filter prints.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/render_profile.hpp"

namespace zo_media::analysis {

// The finite numbers that follow `key` on the log's lines, in line order.
std::vector<double> log_values(std::string_view log, std::string_view key);

// Points from the text printed by ffmpeg's metadata filter in print mode.
std::vector<zo_contracts::analysis::MetricPoint> metric_points(
    std::string_view text, const std::optional<zo_contracts::Rational>& time_base);

// The latest time among those points, as metric_points reads it; none without a point.
std::optional<std::int64_t> latest_point_us(std::string_view text,
                                            const std::optional<zo_contracts::Rational>& time_base);

}  // namespace zo_media::analysis
