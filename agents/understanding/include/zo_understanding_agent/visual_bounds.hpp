#pragma once
// The window and frame ids of a visual run, and the options the system may run with, whether they
// come from a request or from a stored earlier understanding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/options.hpp"

namespace zo_understanding_agent::visual {

// No span setting beyond a day, no frame edge beyond 8192 pixels, no travel beyond 1000 %.
inline constexpr std::int64_t max_span_us = 86'400'000'000;
inline constexpr std::uint32_t max_dimension_px = 8192;
inline constexpr double max_travel_pct = 1000.0;

// The window id of position `index`: "window-" and at least six digits ("window-000000").
std::string window_id(std::size_t index);
// The frame id of position `index`: "frame-000000".
std::string frame_id(std::size_t index);
// Whether `id` has the form of a window id; such an id is one plain path component.
bool is_window_id(std::string_view id);

// The option check of a run, then every span, the frame edge and the travel within the limits
// above; invalid_visual_options otherwise.
zo_contracts::Result<void> check_options(const zo_contracts::visual::VisualOptions& options);

}  // namespace zo_understanding_agent::visual
