/*
 * Turns a catalog's assets into groups of shots taken close together and answers lookups on the
 * result. Capture texts are read into whole minutes, the shots are sorted by them, and the sorted
 * row is cut into runs by comparing neighbours. A small run may then be folded into the group
 * before it, after which the groups get their labels, windows and centre. Cutting and folding look
 * at the end of what came before, so they need the shots already sorted. The working data points
 * into the catalog, while the finished index holds copies.
 */
#include "zo_scene_groups/scene_groups.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zo_contracts/calendar.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"

namespace zo_scene_groups {

using zo_contracts::creative::AssetPlace;
using zo_contracts::creative::CatalogAsset;
using zo_contracts::creative::PlanCatalog;

namespace {

using i128 = __int128;
constexpr std::int64_t kNoMinute = std::numeric_limits<std::int64_t>::max();

// An optional "+" or "-" and one or more ASCII digits, within the 64-bit range.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  i128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // Lets one more than the largest value through, since the smallest 64-bit number has that
    // magnitude; without a minus sign it is refused after the loop. Checking at each digit keeps v
    // within 128 bits however long the text is.
    if (v > static_cast<i128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The first N pieces of `s` split at `sep`; none when there are fewer.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> pieces(std::string_view s, char sep) {
  std::array<std::string_view, N> out;
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      // The last piece may run to the end of the text. If a separator follows it the rest is
      // dropped: "10:05:33" cut in two gives "10" and "05".
      if (k + 1 < N) return std::nullopt;
      out[k] = s;
    } else {
      out[k] = s.substr(0, at);
      s.remove_prefix(at + 1);
    }
  }
  return out;
}

// Whether `later` - `earlier` is below `limit`, without overflowing.
bool gap_below(std::int64_t earlier, std::int64_t later, std::int64_t limit) {
  return static_cast<i128>(later) - static_cast<i128>(earlier) < limit;
}

// In UTF-8 the bytes after a character's first have the form 10xxxxxx, so a cut just before one
// would split the character. The end of the text is a boundary, a position past it is not.
bool char_boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

// Bytes [from, to) of a text, none unless both ends fall on character boundaries.
std::optional<std::string_view> bytes(std::string_view s, std::size_t from, std::size_t to) {
  if (to > s.size() || !char_boundary(s, from) || !char_boundary(s, to)) return std::nullopt;
  return s.substr(from, to - from);
}

// "10:05" of a capture text of at least 16 bytes, else empty.
std::string clock_of(std::string_view text) {
  if (text.size() < 16) return {};
  return std::string(bytes(text, 11, 16).value_or(""));
}

// Borrows the asset from the catalog, so a Shot must not outlive the build call that made it.
struct Shot {
  const CatalogAsset* asset;
  std::optional<std::int64_t> minute;
};

const std::string* place_id(const Shot& s) { return s.asset->place ? &s.asset->place->place : nullptr; }

bool same_place(const Shot& a, const Shot& b) {
  const auto *pa = place_id(a), *pb = place_id(b);
  return pa && pb && *pa == *pb;
}

// Looks at the run's last shot alone, so a run can last far longer than either limit. Gaps up to
// 20 minutes join when a place is missing on either side, up to 45 at one shared place. A shot
// without a place can therefore link two different places into one run. Timed and untimed shots
// never share a run.
bool joins_run(const Shot& previous, const Shot& shot) {
  if (previous.minute && shot.minute) {
    if ((!previous.asset->place || !shot.asset->place) && gap_below(*previous.minute, *shot.minute, 21)) return true;
    return same_place(previous, shot) && gap_below(*previous.minute, *shot.minute, 46);
  }
  return !previous.minute && !shot.minute && same_place(previous, shot);
}

// Mean (latitude, longitude) of the located shots, sums taken in order; none when none is located.
std::optional<std::pair<double, double>> mean_location(const std::vector<Shot>& shots) {
  double lat = 0, lon = 0;
  std::size_t n = 0;
  for (const auto& s : shots) {
    if (!s.asset->gps) continue;
    lat += s.asset->gps->first;
    lon += s.asset->gps->second;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return std::pair{lat / static_cast<double>(n), lon / static_cast<double>(n)};
}

std::size_t distinct_places(const std::vector<Shot>& shots) {
  std::vector<std::string_view> ids;
  for (const auto& s : shots)
    if (const auto* id = place_id(s); id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  return ids.size();
}

// Checking one shot's minute is enough, as runs never mix timed and untimed shots. The run may
// hold three shots at most; a group of more than three must already span several places. Earlier
// merges count towards the group's size and mean location.
bool merges_into(const std::vector<Shot>& group, const std::vector<Shot>& run) {
  if (!run.front().minute || !group.back().minute) return false;
  if (run.size() > 3 || (group.size() > 3 && distinct_places(group) <= 1)) return false;
  const auto a = mean_location(group), b = mean_location(run);
  if (!a || !b) return false;
  const double dlat = b->first - a->first, dlon = b->second - a->second;
  // A flat approximation in metres, with a degree of longitude shrinking by the cosine of the mean
  // latitude: 0.1 degrees is 11,132 m at the equator but 5,566 m at 60 degrees north.
  const double x = dlon * 111320.0 * std::cos((a->first + b->first) / 2.0 * 0.017453292519943295);
  const double y = dlat * 110540.0;
  // A NaN distance (a location that is not a number) never merges.
  if (!(std::sqrt(x * x + y * y) <= 10000.0)) return false;
  return gap_below(*group.back().minute, *run.front().minute, 21);
}

}  // namespace

std::optional<std::int64_t> minutes_of(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto date = pieces<3>(text.substr(0, space), '-');
  const auto time = pieces<2>(text.substr(space + 1), ':');
  if (!date || !time) return std::nullopt;
  const auto year = decimal((*date)[0]), month = decimal((*date)[1]), day = decimal((*date)[2]);
  const auto hours = decimal((*time)[0]), minutes = decimal((*time)[1]);
  if (!year || !month || !day || !hours || !minutes) return std::nullopt;
  const auto days = zo_contracts::days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  const i128 total = static_cast<i128>(*days) * 1440 + static_cast<i128>(*hours) * 60 + *minutes;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(total);
}

double SceneGroup::seconds() const {
  i128 total = 0;  // cannot overflow for any real number of windows
  for (const auto& w : windows) total += w.duration_us;
  return static_cast<double>(total) / 1'000'000.0;
}

std::int64_t SceneGroup::step_capacity(std::int64_t step_us) const {
  if (step_us <= 0) return 0;
  const double step = static_cast<double>(step_us);
  double total = 0;
  // Rounds window by window, so leftovers of two windows never add up to a step. With a step of
  // 2,000,000 a window of 1,920,000 gives 0.96 + 0.05 and counts one, while 1,880,000 gives 0.99
  // and counts none. The maximum stops a negative duration from taking steps away from other
  // windows.
  for (const auto& w : windows) total += std::max(std::floor(static_cast<double>(w.duration_us) / step + 0.05), 0.0);
  return zo_contracts::saturating_cast<std::int64_t>(total);
}

GroupIndex GroupIndex::build(const PlanCatalog& catalog) {
  GroupIndex index;

  std::vector<Shot> shots;
  shots.reserve(catalog.assets.size());
  for (const auto& a : catalog.assets) shots.push_back({&a, a.at ? minutes_of(*a.at) : std::nullopt});
  // Name and then id settle equal minutes, so the order does not depend on the catalog's unless
  // all three are equal.
  std::stable_sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) {
    if (a.minute.has_value() != b.minute.has_value()) return a.minute.has_value();
    if (a.minute && *a.minute != *b.minute) return *a.minute < *b.minute;
    if (a.asset->name != b.asset->name) return a.asset->name < b.asset->name;
    return a.asset->asset_id < b.asset->asset_id;
  });

  // For an id that occurs twice the later shot wins, as it does in by_asset below, so both maps
  // describe the same occurrence.
  for (const auto& s : shots)
    index.order.insert_or_assign(s.asset->asset_id, std::pair{s.minute.value_or(kNoMinute), s.asset->name});

  std::vector<std::vector<Shot>> runs;
  for (const auto& s : shots) {
    if (runs.empty() || !joins_run(runs.back().back(), s)) runs.emplace_back();
    runs.back().push_back(s);
  }

  std::vector<std::vector<Shot>> members;
  for (auto& run : runs) {
    if (!members.empty() && merges_into(members.back(), run))
      members.back().insert(members.back().end(), run.begin(), run.end());
    else
      members.push_back(std::move(run));
  }

  detail::TextMap<std::size_t> seen;
  for (const auto& shots_of_group : members) {
    SceneGroup g;
    const Shot& first = shots_of_group.front();
    const Shot& last = shots_of_group.back();
    for (const auto& s : shots_of_group)
      if (s.asset->place) zo_contracts::creative::add_place(g.places, *s.asset->place);

    // The label needs the 10-byte date, cut on character boundaries.
    std::string label = "xxxx-xxxx";
    // A text can parse and still be too short to cut: "1-1-1 1:1" has a minute but no 10-byte
    // date, so the label and the date text keep their defaults while start_minute is set.
    if (first.minute && first.asset->at && last.asset->at) {
      const std::string_view text = *first.asset->at;
      const auto date = bytes(text, 0, 10), month = bytes(text, 5, 7), day = bytes(text, 8, 10);
      if (date && month && day) {
        g.date = std::string(*date);
        g.start = clock_of(text);
        g.end = clock_of(*last.asset->at);
        std::string hhmm = g.start;
        std::erase(hhmm, ':');
        label = fmt::format("{}{}-{}", *month, *day, hhmm);
      }
    }
    // The place is the first one found among the members, which need not be the first shot's.
    g.id = g.places.empty() ? label : fmt::format("{}-{}", label, g.places.front().place);

    const std::size_t position = index.groups.size();
    for (const auto& s : shots_of_group) {
      const CatalogAsset& a = *s.asset;
      index.by_asset.insert_or_assign(a.asset_id, position);
      g.assets.push_back(a.asset_id);
      for (const auto& w : a.windows) {
        g.windows.push_back({a.asset_id, w.id, w.range.start_us, zo_contracts::saturating_sub(w.range.end_us, w.range.start_us)});
        if (g.titles.size() < 3 && !zo_contracts::text::is_blank(w.title)) g.titles.push_back(w.title);
      }
    }
    g.center = mean_location(shots_of_group);
    g.start_minute = first.minute.value_or(0);
    g.end_minute = last.minute.value_or(0);

    // The second and later groups of one id get "-2", "-3", ….
    const std::size_t n = ++seen[g.id];
    if (n > 1) g.id = fmt::format("{}-{}", g.id, n);
    index.groups.push_back(std::move(g));
  }
  return index;
}

const SceneGroup* GroupIndex::group(std::string_view id) const {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const SceneGroup& g) { return g.id == id; });
  return it == groups.end() ? nullptr : &*it;
}

const SceneGroup* GroupIndex::group_of(std::string_view asset_id) const {
  auto it = by_asset.find(asset_id);
  // The map holds positions rather than pointers, so it stays right when the index is copied or
  // moved. The returned pointer is valid as long as this index is.
  return it == by_asset.end() ? nullptr : &groups[it->second];
}

std::pair<std::int64_t, std::string> GroupIndex::shot_order(std::string_view asset_id) const {
  auto it = order.find(asset_id);
  if (it == order.end()) return {kNoMinute, std::string()};
  return it->second;
}

}  // namespace zo_scene_groups
