/*
 * Turns the locations of captures into named places. cluster_places groups nearby points into
 * places, name_places fills in names and areas from a cache of earlier answers or a Geocoder, and
 * build_places runs the two in that order around loading and saving the cache. NominatimCurl is a
 * geocoder that runs curl and hands the reply to parse_nominatim. An empty answer is kept apart
 * from a failure throughout, because only answers enter the cache.
 */
#include "zo_media/places.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/loopback.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media::places {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

constexpr double kPi = 3.14159265358979323846;

ToolError geocode_failed(std::string message) {
  return ToolError("geocode_failed", std::move(message));
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A string member that is not blank, trimmed.
std::optional<std::string> usable(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Goes from asset to place id to place. The pointer refers into places, so it lasts only until
// that vector is changed; an asset that had no location gives null.
const Place* PlaceMap::of_asset(std::string_view asset_id) const {
  auto it = by_asset.find(std::string(asset_id));
  if (it == by_asset.end()) return nullptr;
  for (const auto& p : places)
    if (p.id == it->second) return &p;
  return nullptr;
}

// Flat approximation for short distances: degrees become metres, with longitude shrunk by the
// cosine of the mean latitude. A latitude difference of 0.001 gives 110.54 m.
double distance_m(double lat1, double lon1, double lat2, double lon2) {
  double dx = (lon1 - lon2) * 111320.0 * std::cos((lat1 + lat2) / 2.0 * kPi / 180.0);
  double dy = (lat1 - lat2) * 110540.0;
  return std::hypot(dx, dy);
}

// Cache key: centres that round to the same three decimals share one answer, so 31.23041,
// 121.47370 becomes "31.230,121.474". Changing the format makes saved answers unreachable.
std::string location_key(double lat, double lon) {
  return fmt::format("{:.3f},{:.3f}", lat, lon);
}

std::string coordinate_text(double v) { return zo_contracts::plain_number(v); }

// Greedy single pass: each point joins the nearest cluster within radius_m or starts its own, and
// is never moved afterwards. Captures without a location end up in no place.
PlaceMap cluster_places(const std::map<std::string, CaptureEntry>& captures, double radius_m) {
  struct Point {
    std::string id;
    std::optional<std::int64_t> clock;
    double lat, lon;
  };
  std::vector<Point> points;
  for (const auto& [id, e] : captures)
    if (e.location) points.push_back({id, e.wall_clock, e.location->first, e.location->second});
  // The outcome depends on the order points arrive in, so it is fixed here: clocked points first,
  // by time, then by id.
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    if (a.clock.has_value() != b.clock.has_value()) return a.clock.has_value();
    if (a.clock && *a.clock != *b.clock) return *a.clock < *b.clock;
    return a.id < b.id;
  });

  struct Cluster {
    double sum_lat = 0, sum_lon = 0;
    std::vector<std::string> members;
    double lat() const { return sum_lat / static_cast<double>(members.size()); }
    double lon() const { return sum_lon / static_cast<double>(members.size()); }
  };
  std::vector<Cluster> clusters;
  for (const auto& p : points) {
    Cluster* best = nullptr;
    double best_d = 0;
    for (auto& c : clusters) {
      // Measured to the running mean, not to a member. With a 400 m radius, latitudes 0.000 and
      // 0.002 merge at 0.001; a point at 0.004 then joins at about 332 m, though it lies 442 m
      // from the first.
      double d = distance_m(c.lat(), c.lon(), p.lat, p.lon);
      if (!(d <= radius_m)) continue;  // NaN never qualifies
      if (!best || d < best_d) best = &c, best_d = d;
    }
    if (!best) {
      // best points into clusters, and this push may reallocate; it runs only when best is null.
      clusters.push_back({p.lat, p.lon, {p.id}});
    } else {
      best->sum_lat += p.lat;
      best->sum_lon += p.lon;
      best->members.push_back(p.id);
    }
  }
  // Largest first, so that the limit in name_places spends its lookups on the places with the most
  // members. strong_order gives even NaN a fixed rank, which the sort needs for a consistent
  // comparison.
  std::stable_sort(clusters.begin(), clusters.end(), [](const Cluster& a, const Cluster& b) {
    if (a.members.size() != b.members.size()) return a.members.size() > b.members.size();
    if (auto c = std::strong_order(a.lat(), b.lat()); c != 0) return c < 0;
    return std::strong_order(a.lon(), b.lon()) < 0;
  });

  PlaceMap map;
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    const Cluster& c = clusters[k];
    Place place;
    // Ids are ranks, so the same spot can get another id once the captures change.
    place.id = fmt::format("p{}", k + 1);
    place.lat = c.lat();
    place.lon = c.lon();
    place.count = c.members.size();
    for (const auto& m : c.members) map.by_asset[m] = place.id;
    map.places.push_back(std::move(place));
  }
  return map;
}

// Only the first limit places are looked up, but the neighbour pass at the end covers them all.
// New answers are added to cache in memory; saving it is left to the caller.
NamingStats name_places(std::vector<Place>& places, Geocoder& geocoder, PlaceNames& cache, std::size_t limit,
                        std::chrono::nanoseconds pause) {
  NamingStats stats;
  stats.places = places.size();
  int failures_in_row = 0;
  bool first_request = true;
  auto apply = [](Place& p, const Found& f) {
    if (f.name) p.name = f.name;
    if (f.area) p.area = f.area;
  };
  const std::size_t n = std::min(limit, places.size());
  for (std::size_t i = 0; i < n; ++i) {
    Place& p = places[i];
    std::string key = location_key(p.lat, p.lon);
    bool got = false;
    // A stored empty answer counts as a hit too, so a spot known to have no name is not asked
    // about again.
    if (auto it = cache.answers.find(key); it != cache.answers.end()) {
      ++stats.cached;
      if (it->second) {
        apply(p, *it->second);
        got = it->second->name || it->second->area;
      }
    } else if (failures_in_row < 3) {
      // Pauses fall only between real requests; cache hits cost no wait. After three failures in a
      // row no more requests are made, while later places can still be served from the cache.
      if (!first_request && pause.count() > 0) std::this_thread::sleep_for(pause);
      first_request = false;
      ++stats.lookups;
      auto answer = geocoder.lookup(p.lat, p.lon);
      if (answer) {
        // Stored even when empty. A failure is not stored, so a later run asks again.
        cache.answers[key] = *answer;
        failures_in_row = 0;
        if (*answer) {
          apply(p, **answer);
          got = (*answer)->name || (*answer)->area;
        }
      } else {
        ++stats.failed;
        ++failures_in_row;
      }
    }
    if (got) ++stats.named;
  }
  // Neighbour pass: a place without an area borrows the nearest area within 3 km.
  std::vector<std::size_t> with_area;
  // Collected before any borrowing, so a borrowed area is not passed on: with places at 0, 2.5 and
  // 5 km and an area only at the first, the second gets it and the third does not.
  for (std::size_t i = 0; i < places.size(); ++i)
    if (places[i].area) with_area.push_back(i);
  for (auto& p : places) {
    if (p.area) continue;
    const Place* best = nullptr;
    double best_d = 0;
    for (std::size_t j : with_area) {
      double d = distance_m(p.lat, p.lon, places[j].lat, places[j].lon);
      if (!(d <= 3000.0)) continue;
      if (!best || d < best_d) best = &places[j], best_d = d;
    }
    if (best) {
      p.area = best->area;
      ++stats.nearby;
    }
  }
  return stats;
}

BuiltPlaces build_places(const std::map<std::string, CaptureEntry>& captures, Geocoder& geocoder,
                         const fs::path& cache_path) {
  BuiltPlaces out;
  out.map = cluster_places(captures, 400.0);
  PlaceNames cache = cache_path.empty() ? PlaceNames{} : PlaceNames::load(cache_path);
  // At most 150 requests with 1.1 s between them, so the pauses alone can add up to about 164 s.
  out.stats = name_places(out.map.places, geocoder, cache, 150, std::chrono::milliseconds(1100));
  // A failed save is ignored: the places are already built, and the cost is repeated lookups.
  if (!cache_path.empty()) (void)cache.save(cache_path);
  return out;
}

// A file that cannot be read or parsed yields an empty cache rather than an error.
PlaceNames PlaceNames::load(const fs::path& path) {
  auto text = zo_basics::read_file(path);
  if (!text) return {};
  auto names = zo_contracts::from_json<PlaceNames>(*text);
  return names ? std::move(*names) : PlaceNames{};
}

Result<void> PlaceNames::save(const fs::path& path) const {
  if (path.has_parent_path()) ZO_TRY(zo_basics::create_folders(path.parent_path()));
  // Serialised before the file is touched, so a failure here leaves the previous cache in place.
  std::string text = ZO_TRY(zo_contracts::to_json_pretty(*this));
  return zo_basics::write_atomic(path, text, zo_basics::Sync::full);
}

// Unreadable JSON is an error; a reply with an "error" member, or with neither name nor area, is a
// valid empty answer, which name_places caches.
Result<std::optional<Found>> parse_nominatim(std::string_view reply) {
  auto v = json::parse_value(reply);
  if (!v) return std::unexpected(geocode_failed(fmt::format("地名查询的回复无法读取：{}", v.error().text())));
  const json::Value& r = *v;
  if (r.find("error")) return std::optional<Found>();
  Found f;
  // Only these categories supply a name. Others, such as "highway", can still supply an area.
  static constexpr std::string_view landmarks[] = {"place",   "historic", "waterway", "man_made",
                                                   "tourism", "natural",  "leisure",  "aeroway"};
  const json::Value* category = r.find("category");
  if (category && category->is_string() &&
      std::find(std::begin(landmarks), std::end(landmarks), category->as_string()) != std::end(landmarks)) {
    if (const json::Value* nd = r.find("namedetails"))
      for (std::string_view k : {"name:zh", "name:zh-Hans", "name"})
        if (!f.name) f.name = usable(*nd, k);
    if (!f.name) f.name = usable(r, "name");
  }
  std::optional<std::string> locality, state;
  if (const json::Value* addr = r.find("address")) {
    for (std::string_view k : {"city", "town", "village", "suburb", "city_district", "neighbourhood", "county"})
      if (!locality) locality = usable(*addr, k);
    state = usable(*addr, "state");
  }
  // City "Hangzhou" with state "Zhejiang" gives "Hangzhou, Zhejiang"; when both are "Beijing" it
  // is written once.
  if (locality && state) f.area = *locality == *state ? *locality : fmt::format("{}, {}", *locality, *state);
  else if (locality) f.area = locality;
  else if (state) f.area = state;
  if (!f.name && !f.area) return std::optional<Found>();
  return std::optional<Found>(std::move(f));
}

Result<NominatimCurl> NominatimCurl::make(std::string base) {
  std::string_view b = base;
  std::string_view host;
  if (b.starts_with("https://")) {
    host = b.substr(8);
  } else if (b.starts_with("http://")) {
    host = b.substr(7);
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.starts_with("[")) host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    if (!zo_basics::is_loopback_host(host))
      return std::unexpected(geocode_failed("地名服务地址必须使用 https").with_details(base));
  } else {
    return std::unexpected(geocode_failed("地名服务地址必须使用 https").with_details(base));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, because lookup appends "/reverse" itself.
  return NominatimCurl(std::move(base));
}

Result<NominatimCurl> NominatimCurl::from_env() {
  const char* env = std::getenv("ZORVANE_GEOCODE_URL");
  // An empty variable counts as unset. Either value passes through the checks in make.
  return make(env && *env ? std::string(env) : std::string(kDefaultBase));
}

Result<std::optional<Found>> NominatimCurl::lookup(double lat, double lon) {
  zo_basics::Command cmd("curl");
  // -G puts the encoded pairs below into the query string instead of a POST body. Without --fail,
  // the body of an HTTP error reply also reaches parse_nominatim.
  cmd.add("-sS", "--max-time", "12", "-A", "Zorvane-local", "-G", base_ + "/reverse");
  for (std::string pair : {"lat=" + coordinate_text(lat), "lon=" + coordinate_text(lon), std::string("format=jsonv2"),
                           std::string("zoom=18"), std::string("addressdetails=1"), std::string("namedetails=1"),
                           std::string("accept-language=zh-CN,en")})
    cmd.add("--data-urlencode", std::move(pair));
  auto out = run_tool(cmd, "curl");
  if (!out) {
    const ToolError& e = out.error();
    std::string details = e.details.value_or("");
    // Only the message differs; both cases return geocode_failed and count alike towards the three
    // failures in name_places.
    if (e.code == "tool_unavailable") return std::unexpected(geocode_failed(fmt::format("无法运行 curl：{}", details)));
    return std::unexpected(geocode_failed(fmt::format("地名查询失败：{}", trim(details))));
  }
  return parse_nominatim(out->stdout_bytes);
}

}  // namespace zo_media::places
