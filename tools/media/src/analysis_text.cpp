#include <algorithm>
#include <cmath>
#include <limits>

#include "text_num.hpp"
#include "zo_media/analysis_text.hpp"
#include "zo_media/frame_times.hpp"

namespace zo_media {

namespace {

// Calls f(line) for every line; a line ends at a line feed, one carriage return before it dropped;
// a last line without line feed counts.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// The text after the first occurrence of key, up to its next occurrence.
std::optional<std::string_view> after_key(std::string_view line, std::string_view key) {
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  std::size_t next = rest.find(key);
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  return rest;
}

}  // namespace

namespace analysis {

std::vector<double> log_values(std::string_view log, std::string_view key) {
  std::vector<double> out;
  if (key.empty()) return out;
  for_each_line(log, [&](std::string_view line) {
    auto rest = after_key(line, key);
    if (!rest) return;
    auto v = detail::parse_f64(detail::first_word(*rest));
    if (v && std::isfinite(*v)) out.push_back(*v);
  });
  return out;
}

std::vector<zo_contracts::analysis::MetricPoint> metric_points(
    std::string_view text, const std::optional<zo_contracts::Rational>& time_base) {
  std::vector<zo_contracts::analysis::MetricPoint> points;
  for_each_line(text, [&](std::string_view line) {
    if (auto rest = after_key(line, "pts_time:")) {
      // Any float starts a point, "inf" and "nan" too: those saturate or give 0 without an exact time.
      auto secs = detail::parse_f64(detail::first_word(*rest));
      if (secs) {
        zo_contracts::analysis::MetricPoint p;
        auto exact = exact_time_us(line, time_base);
        p.source_time_us = exact ? *exact : detail::round_to_i64(*secs * 1e6);
        points.push_back(std::move(p));
        return;
      }
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || points.empty()) return;
    auto v = detail::parse_f64(line.substr(eq + 1));
    if (!v || !std::isfinite(*v)) return;
    points.back().values[std::string(line.substr(0, eq))] = *v;
  });
  return points;
}

std::optional<std::int64_t> latest_point_us(std::string_view text,
                                            const std::optional<zo_contracts::Rational>& time_base) {
  std::optional<std::int64_t> latest;
  for_each_line(text, [&](std::string_view line) {
    auto rest = after_key(line, "pts_time:");
    if (!rest) return;
    auto secs = detail::parse_f64(detail::first_word(*rest));
    if (!secs) return;
    auto exact = exact_time_us(line, time_base);
    const std::int64_t t = exact ? *exact : detail::round_to_i64(*secs * 1e6);
    latest = std::max(latest.value_or(t), t);
  });
  return latest;
}

}  // namespace analysis
}  // namespace zo_media
