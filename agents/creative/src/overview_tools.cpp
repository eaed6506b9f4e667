/*
 * Answers the overview tool by turning the trip overview held in the tool context into a JSON
 * record. Control runs from get_overview through overview_day to overview_session, with a Limits
 * value passed down to decide how much of each list is shown. Without a date every day is returned
 * in short form; with one, only that day is returned, with longer lists and its assets. This keeps
 * the whole-trip answer compact while the details stay reachable through a second call.
 */
#include "zo_creative_agent/overview_tools.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>

#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/text.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
namespace ov = zo_contracts::overview;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace detail {

// Seconds are rounded to whole numbers, halves away from zero: 89.5 becomes 90 and 0.4 becomes 0.
json::Value tally_entry(json::Value name, double seconds) {
  json::Value e = json::object_of({{"seconds", std::round(seconds)},
                                   {"value", std::move(name)}});
  return e;
}

}  // namespace detail

namespace {

// How much of each list a session shows.
struct Limits {
  // The three counts are upper bounds per session, not per day or per trip.
  std::size_t texts;
  std::size_t events;
  std::size_t highlights;
  bool asset_list;
};
// One day: up to 20 texts, 12 events and 8 highlights per session, plus the asset list.
constexpr Limits kOneDay{20, 12, 8, true};
// Whole trip: shorter lists and no assets, since the cost is multiplied by every session of every
// day.
constexpr Limits kWholeTrip{6, 5, 5, false};

// The window a listed item was found in, as the answer names it.
struct OverviewRef {
  std::string asset_id;
  std::string name;
  zo_contracts::analysis::TimeRange range;
  std::string window_id;
};
ZO_RECORD(OverviewRef, ZO_F(asset_id), ZO_F(name), ZO_F(range), ZO_F(window_id))
ZO_RECORD_DEFINE(OverviewRef)

OverviewRef overview_ref(const ov::WindowRef& at) { return {at.asset_id, at.asset_name, at.range, at.window_id}; }

struct OverviewTextEntry {
  OverviewRef at;
  std::string text;
  // Filled from the source entry's count; at names just one window, even when the text was seen in
  // several.
  std::uint32_t windows = 0;  // how many windows show it
};
ZO_RECORD(OverviewTextEntry, ZO_F(at), ZO_F(text), ZO_F(windows))
ZO_RECORD_DEFINE(OverviewTextEntry)

struct OverviewEventEntry {
  OverviewRef at;
  std::string text;
};
ZO_RECORD(OverviewEventEntry, ZO_F(at), ZO_F(text))
ZO_RECORD_DEFINE(OverviewEventEntry)

struct OverviewHighlightEntry {
  OverviewRef at;
  // Stays empty when the source highlight has no exact moment.
  std::optional<std::int64_t> moment_at_us;
  std::string reason;
  std::uint8_t score = 0;
  std::string title;
};
ZO_RECORD(OverviewHighlightEntry, ZO_F(at), ZO_F(moment_at_us), ZO_F(reason), ZO_F(score), ZO_F(title))
ZO_RECORD_DEFINE(OverviewHighlightEntry)

// One session; the tallies are the `tally` lists, the asset list only for a single day.
struct OverviewSessionAnswer {
  std::string session;
  // Copied from the session's start and end.
  std::optional<std::string> from, to;
  std::uint64_t assets = 0;
  double minutes = 0;  // rounded
  std::uint64_t windows = 0, structured_windows = 0;
  json::Value weather, time_of_day, setting, people, camera, shot_size;
  std::vector<OverviewTextEntry> visible_text;
  std::vector<OverviewEventEntry> events;
  std::vector<OverviewHighlightEntry> highlights;
  // Empty means the list was not asked for, which differs from a session whose list has no assets.
  std::optional<std::vector<ov::OverviewAsset>> asset_list;
};
ZO_RECORD(OverviewSessionAnswer, ZO_F(session), ZO_F(from), ZO_F(to), ZO_F(assets), ZO_F(minutes), ZO_F(windows),
          ZO_F(structured_windows), ZO_F(weather), ZO_F(time_of_day), ZO_F(setting), ZO_F(people), ZO_F(camera),
          ZO_F(shot_size), ZO_F(visible_text), ZO_F(events), ZO_F(highlights), ZO_F(asset_list).skip())
ZO_RECORD_DEFINE(OverviewSessionAnswer)

struct OverviewDayAnswer {
  std::string date;
  std::vector<OverviewSessionAnswer> sessions;
};
ZO_RECORD(OverviewDayAnswer, ZO_F(date), ZO_F(sessions))
ZO_RECORD_DEFINE(OverviewDayAnswer)

struct OverviewAnswer {
  std::uint64_t assets = 0;
  std::vector<OverviewDayAnswer> days;
  std::vector<std::string> notes;
  std::uint64_t structured_windows = 0, windows = 0;
};
ZO_RECORD(OverviewAnswer, ZO_F(assets), ZO_F(days), ZO_F(notes), ZO_F(structured_windows), ZO_F(windows))
ZO_RECORD_DEFINE(OverviewAnswer)

OverviewSessionAnswer overview_session(const ov::OverviewSession& s, const Limits& limits) {
  // Copies the counts, condenses the distributions through tally and takes the front of each list.
  OverviewSessionAnswer out;
  out.session = s.id;
  out.from = s.start;
  out.to = s.end;
  out.assets = s.assets.size();
  // There are 60,000,000 microseconds in a minute: 150 seconds is 2.5 minutes and is reported as
  // 3, while a session under 30 seconds shows 0.
  out.minutes = std::round(static_cast<double>(s.duration_us) / 60'000'000.0);
  out.windows = s.windows;
  out.structured_windows = s.structured_windows;
  out.weather = tally(s.weather, 3);
  out.time_of_day = tally(s.time_of_day, 3);
  out.setting = tally(s.setting, 3);
  out.people = tally(s.people, 3);
  out.camera = tally(s.camera, 5);
  out.shot_size = tally(s.shot_size, 5);
  // The first entries are taken as they stand, with no sorting here, so the order in the source
  // overview decides what is shown.
  for (std::size_t i = 0; i < s.visible_text.size() && i < limits.texts; ++i) {
    const auto& t = s.visible_text[i];
    out.visible_text.push_back({overview_ref(t.at), t.text, t.count});
  }
  for (std::size_t i = 0; i < s.events.size() && i < limits.events; ++i)
    out.events.push_back({overview_ref(s.events[i].at), s.events[i].text});
  for (std::size_t i = 0; i < s.highlights.size() && i < limits.highlights; ++i) {
    const auto& h = s.highlights[i];
    out.highlights.push_back({overview_ref(h.at), h.moment_at_us, h.reason, h.score, h.title});
  }
  // The counts above still cover the full session when the asset list is left out.
  if (limits.asset_list) out.asset_list = s.assets;
  return out;
}

OverviewDayAnswer overview_day(const ov::OverviewDay& day, const Limits& limits) {
  OverviewDayAnswer out{day.date, {}};
  for (const auto& s : day.sessions) out.sessions.push_back(overview_session(s, limits));
  return out;
}

}  // namespace

// Returns the overview of the trip or of one day, or a not_found error for a date the trip does
// not have.
Result<json::Value> get_overview(const ToolContext& context, const json::Value& arguments) {
  const ov::TripOverview& trip = context.overview;
  // The date is trimmed, so a blank argument acts like none and selects the whole trip.
  const std::string_view date = zo_contracts::text::trim_white_space(text_argument(arguments, "date"));
  // Totals and notes describe the whole trip even when a single day is requested.
  OverviewAnswer out{trip.assets, {}, trip.notes, trip.structured_windows, trip.windows};
  if (date.empty()) {
    for (const auto& day : trip.days) out.days.push_back(overview_day(day, kWholeTrip));
  } else {
    // Dates are compared as plain text, so the argument has to be spelled exactly as in the
    // overview.
    const ov::OverviewDay* chosen = nullptr;
    for (const auto& day : trip.days)
      if (day.date == date) {
        chosen = &day;
        break;
      }
    if (!chosen) {
      // The error lists the dates that do exist, so the model can retry with one of them.
      std::string available;
      for (std::size_t i = 0; i < trip.days.size(); ++i) {
        if (i > 0) available += "、";
        available += trip.days[i].date;
      }
      return std::unexpected(ToolError("not_found", fmt::format("没有这一天：{}。可用：{}", date, available)));
    }
    out.days.push_back(overview_day(*chosen, kOneDay));
  }
  // Integers, texts and generic values; the minutes are finite: the conversion cannot fail.
  return json::value_of(out);
}

}  // namespace zo_creative_agent
