#pragma once
// The settings of one visual analysis run. Every field has a default and unknown keys are
// ignored, so an empty object is a complete set of options. The record checks only the JSON
// shape; whether the values make sense is tested before a run.

#include <cstdint>
#include <string>

#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::visual {

// How a video is cut into windows: along the scene cuts (joined up to `min_window_us`, split at
// `window_us`), or into consecutive windows of `window_us`.
enum class WindowStrategy { scenes, fixed };
ZO_ENUM(WindowStrategy, "scenes", "fixed")

struct VisualOptions {
  std::string provider;
  std::string model;
  std::int64_t interval_us = 5'000'000;
  std::int64_t window_us = 30'000'000;
  std::uint32_t max_dimension = 720;
  WindowStrategy window_strategy = WindowStrategy::scenes;
  std::int64_t min_window_us = 2'000'000;
  std::int64_t movement_from_us = 10'000'000;
  // A non-finite travel has no JSON form: writing such options fails rather than writing null.
  double movement_travel_pct = 50.0;
  std::int64_t min_interval_us = 2'000'000;
  std::int64_t max_interval_us = 8'000'000;

  // Options are read from a parsed JSON value only (text is parsed first, so a repeated key
  // gives its later value): an object by its keys, an array by position.
  static Result<VisualOptions> from_value(const json::Value& v);

  friend bool operator==(const VisualOptions&, const VisualOptions&) = default;
};
ZO_RECORD(VisualOptions, ZO_F(provider).def(), ZO_F(model).def(), ZO_F(interval_us).def(), ZO_F(window_us).def(),
          ZO_F(max_dimension).def(), ZO_F(window_strategy).def(), ZO_F(min_window_us).def(),
          ZO_F(movement_from_us).def(), ZO_F(movement_travel_pct).def(), ZO_F(min_interval_us).def(),
          ZO_F(max_interval_us).def())

}  // namespace zo_contracts::visual
