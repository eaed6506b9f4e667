#include "zo_search/overview.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/capture_time.hpp"
#include "zo_understanding/visual_checks.hpp"

namespace zo_search::overview {
namespace {
using zo_contracts::creative::CatalogAsset;
using zo_contracts::creative::CatalogWindow;
using namespace zo_contracts::overview;

constexpr std::int64_t kSessionGapSeconds = 5400;
constexpr std::size_t kMaxEvents = 12;
constexpr std::size_t kMaxTexts = 20;
constexpr std::size_t kMaxHighlights = 8;
constexpr std::uint8_t kHighlightAbove = 2;

std::string date_of(std::int64_t seconds) { return zo_media::wall_clock_parts(seconds).first; }
std::string clock_of(std::int64_t seconds) { return zo_media::wall_clock_parts(seconds).second; }

// Capture time plus the whole seconds of the duration.
std::int64_t end_of(const Entry& e) {
  return zo_contracts::saturating_add(*e.at, e.asset->duration_us / 1'000'000);
}

__int128 length_us(const zo_contracts::analysis::TimeRange& r) { return static_cast<__int128>(r.end_us) - r.start_us; }

// The window's length in seconds, at least one.
double weight_of(const CatalogWindow& w) { return std::max(static_cast<double>(length_us(w.range)) / 1e6, 1.0); }

template <class V>
void add_seconds(Seconds<V>& map, V value, double seconds) {
  if (value != V::unknown) map[value] += seconds;
}

void add_window(OverviewSession& s, std::vector<std::string>& text_keys, std::vector<std::string>& event_keys,
                const CatalogAsset& asset, const CatalogWindow& w) {
  const auto& scene = w.scene;
  ++s.windows;
  if (zo_understanding::visual_checks::is_filled(scene)) ++s.structured_windows;
  const double seconds = weight_of(w);
  add_seconds(s.weather, scene.weather, seconds);
  add_seconds(s.time_of_day, scene.time_of_day, seconds);
  add_seconds(s.setting, scene.setting, seconds);
  add_seconds(s.people, scene.people, seconds);
  add_seconds(s.camera, scene.camera, seconds);
  add_seconds(s.shot_size, scene.shot_size, seconds);

  const WindowRef at{asset.asset_id, asset.name, w.id, w.range};
  for (const auto& shown : scene.visible_text) {
    auto key = zo_contracts::text::lower(shown.text);
    auto it = std::find(text_keys.begin(), text_keys.end(), key);
    if (it != text_keys.end()) {
      auto& count = s.visible_text[static_cast<std::size_t>(it - text_keys.begin())].count;
      if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
      continue;
    }
    text_keys.push_back(std::move(key));
    s.visible_text.push_back({shown.text, shown.kind, 1, at});
  }
  for (const auto& event : scene.events) {
    if (s.events.size() >= kMaxEvents) break;
    auto key = zo_contracts::text::lower(event);
    if (std::find(event_keys.begin(), event_keys.end(), key) != event_keys.end()) continue;
    event_keys.push_back(std::move(key));
    s.events.push_back({event, at});
  }
  if (scene.highlight && *scene.highlight > kHighlightAbove) {
    std::optional<std::int64_t> moment;
    for (const auto& t : w.moment_at_us)
      if (t) {
        moment = t;
        break;
      }
    s.highlights.push_back({*scene.highlight, scene.highlight_reason, w.title, at, moment});
  }
}

}  // namespace

CaptureTimes capture_times(const std::map<std::string, zo_media::CaptureEntry>& captures) {
  CaptureTimes out;
  for (const auto& [id, entry] : captures)
    if (entry.wall_clock) out.emplace(id, *entry.wall_clock);
  return out;
}

OverviewSession session(std::string id, std::span<const Entry> entries) {
  OverviewSession s;
  s.id = std::move(id);
  std::optional<std::int64_t> first, last;
  for (const auto& e : entries) {
    if (!e.at) continue;
    if (!first || *e.at < *first) first = e.at;
    const std::int64_t end = end_of(e);
    if (!last || end > *last) last = end;
  }
  if (first) s.start = clock_of(*first);
  if (last) s.end = clock_of(*last);

  std::vector<std::string> text_keys, event_keys;  // lower-cased, parallel to the lists
  for (const auto& e : entries) {
    const CatalogAsset& a = *e.asset;
    s.assets.push_back({a.asset_id, a.name, a.kind, a.duration_us, e.at ? std::optional(clock_of(*e.at)) : std::nullopt});
    s.duration_us = zo_contracts::saturating_add(s.duration_us, a.duration_us);
    for (const auto& w : a.windows) add_window(s, text_keys, event_keys, a, w);
  }

  std::stable_sort(s.visible_text.begin(), s.visible_text.end(), [](const OverviewText& x, const OverviewText& y) {
    if (x.count != y.count) return x.count > y.count;
    return x.text < y.text;
  });
  if (s.visible_text.size() > kMaxTexts) s.visible_text.resize(kMaxTexts);
  std::stable_sort(s.highlights.begin(), s.highlights.end(),
                   [](const OverviewHighlight& x, const OverviewHighlight& y) {
                     if (x.score != y.score) return x.score > y.score;
                     const auto lx = length_us(x.at.range), ly = length_us(y.at.range);
                     if (lx != ly) return lx > ly;
                     if (x.at.asset_name != y.at.asset_name) return x.at.asset_name < y.at.asset_name;
                     return x.at.window_id < y.at.window_id;
                   });
  if (s.highlights.size() > kMaxHighlights) s.highlights.resize(kMaxHighlights);
  return s;
}

TripOverview build_overview(const zo_contracts::creative::PlanCatalog& catalog, const CaptureTimes& capture_times) {
  std::vector<Entry> dated, undated;
  for (const auto& a : catalog.assets) {
    auto it = capture_times.find(a.asset_id);
    if (it != capture_times.end()) dated.push_back({&a, it->second});
    else undated.push_back({&a, std::nullopt});
  }
  std::stable_sort(dated.begin(), dated.end(), [](const Entry& x, const Entry& y) {
    if (*x.at != *y.at) return *x.at < *y.at;
    return x.asset->name < y.asset->name;
  });
  std::stable_sort(undated.begin(), undated.end(),
                   [](const Entry& x, const Entry& y) { return x.asset->name < y.asset->name; });

  TripOverview out;
  std::vector<Entry> buffer;
  std::string buffer_date;
  std::int64_t last_end = 0;
  auto close = [&] {
    if (buffer.empty()) return;
    if (out.days.empty() || out.days.back().date != buffer_date) out.days.push_back({buffer_date, {}});
    auto& day = out.days.back();
    day.sessions.push_back(session(fmt::format("{}#{}", buffer_date, day.sessions.size() + 1), buffer));
    buffer.clear();
  };
  for (const auto& e : dated) {
    std::string date = date_of(*e.at);
    if (!buffer.empty() && (date != buffer_date || static_cast<__int128>(*e.at) - last_end > kSessionGapSeconds)) close();
    const std::int64_t end = end_of(e);
    last_end = buffer.empty() ? end : std::max(last_end, end);
    buffer.push_back(e);
    buffer_date = std::move(date);
  }
  close();
  if (!undated.empty()) out.days.push_back({"unknown", {session("unknown#1", undated)}});

  out.assets = catalog.assets.size();
  out.dated_assets = dated.size();
  out.not_understood = catalog.missing.size();
  for (const auto& day : out.days)
    for (const auto& s : day.sessions) {
      out.windows += s.windows;
      out.structured_windows += s.structured_windows;
    }

  if (out.windows > 0 && out.structured_windows == 0)
    out.notes.push_back(
        "素材理解的结果里还没有天气、时间段、可见文字等结构化信息（这批结果是更早的版本生成的），重新理解之后才会出现；"
        "现在只按拍摄时间分组。");
  else if (out.structured_windows < out.windows)
    out.notes.push_back(fmt::format("{} 个窗口里只有 {} 个有结构化信息，其余是更早的版本生成的，重新理解后才会补上。",
                                    out.windows, out.structured_windows));
  if (out.dated_assets < out.assets)
    out.notes.push_back(fmt::format("{} 份素材没有拍摄时间（文件名和文件元数据里都没有），放在“unknown”里。",
                                    out.assets - out.dated_assets));
  if (out.not_understood > 0) out.notes.push_back(fmt::format("{} 份素材还没有理解，没有计入。", out.not_understood));
  return out;
}

}  // namespace zo_search::overview
