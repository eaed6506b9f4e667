// Limits of a visual understanding and the window and frame ids.

#include "zo_understanding_agent/visual_bounds.hpp"

#include <cmath>

#include <fmt/format.h>

#include "zo_understanding/visual_checks.hpp"

namespace zo_understanding_agent::visual {

using zo_contracts::Result;
using zo_contracts::ToolError;

std::string window_id(std::size_t index) { return fmt::format("window-{:06}", index); }

std::string frame_id(std::size_t index) { return fmt::format("frame-{:06}", index); }

bool is_window_id(std::string_view id) {
  constexpr std::string_view prefix = "window-";
  if (!id.starts_with(prefix)) return false;
  std::string_view digits = id.substr(prefix.size());
  if (digits.size() < 6 || digits.size() > 20) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<void> check_options(const zo_contracts::visual::VisualOptions& o) {
  ZO_TRY(zo_understanding::visual_checks::validate(o));
  const ToolError refused("invalid_visual_options", "需要选择模型并提供有效的采样参数");
  for (std::int64_t span : {o.interval_us, o.window_us, o.min_window_us, o.movement_from_us, o.min_interval_us,
                            o.max_interval_us})
    if (span > max_span_us) return std::unexpected(refused.with_details("a span above one day"));
  if (o.max_dimension > max_dimension_px) return std::unexpected(refused.with_details("frame edge above 8192"));
  if (!(o.movement_travel_pct <= max_travel_pct)) return std::unexpected(refused.with_details("travel above 1000"));
  return {};
}

}  // namespace zo_understanding_agent::visual
