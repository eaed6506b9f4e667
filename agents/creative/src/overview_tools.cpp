#include "zo_creative_agent/overview_tools.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "zo_contracts/text.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
namespace ov = zo_contracts::overview;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace detail {

json::Value tally_entry(json::Value name, double seconds) {
  json::Value e = json::Value::object();
  e.set("seconds", std::round(seconds));
  e.set("value", std::move(name));
  return e;
}

}  // namespace detail

namespace {

// How much of each list a session shows.
struct Limits {
  std::size_t texts;
  std::size_t events;
  std::size_t highlights;
  bool asset_list;
};
constexpr Limits kOneDay{20, 12, 8, true};
constexpr Limits kWholeTrip{6, 5, 5, false};

template <class T>
json::Value form(const T& v) {
  return zo_contracts::to_json_value(v).value_or(json::Value());
}

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value window_ref(const ov::WindowRef& at) {
  json::Value r = json::Value::object();
  r.set("asset_id", at.asset_id);
  r.set("name", at.asset_name);
  r.set("range", form(at.range));
  r.set("window_id", at.window_id);
  return r;
}

json::Value session_json(const ov::OverviewSession& s, const Limits& limits) {
  json::Value out = json::Value::object();
  out.set("session", s.id);
  out.set("from", optional_text(s.start));
  out.set("to", optional_text(s.end));
  out.set("assets", static_cast<std::uint64_t>(s.assets.size()));
  out.set("minutes", std::round(static_cast<double>(s.duration_us) / 60'000'000.0));
  out.set("windows", s.windows);
  out.set("structured_windows", s.structured_windows);
  out.set("weather", tally(s.weather, 3));
  out.set("time_of_day", tally(s.time_of_day, 3));
  out.set("setting", tally(s.setting, 3));
  out.set("people", tally(s.people, 3));
  out.set("camera", tally(s.camera, 5));
  out.set("shot_size", tally(s.shot_size, 5));

  json::Value texts = json::Value::array();
  for (std::size_t i = 0; i < s.visible_text.size() && i < limits.texts; ++i) {
    const auto& t = s.visible_text[i];
    json::Value e = json::Value::object();
    e.set("at", window_ref(t.at));
    e.set("text", t.text);
    e.set("windows", t.count);
    texts.push(std::move(e));
  }
  out.set("visible_text", std::move(texts));

  json::Value events = json::Value::array();
  for (std::size_t i = 0; i < s.events.size() && i < limits.events; ++i) {
    json::Value e = json::Value::object();
    e.set("at", window_ref(s.events[i].at));
    e.set("text", s.events[i].text);
    events.push(std::move(e));
  }
  out.set("events", std::move(events));

  json::Value highlights = json::Value::array();
  for (std::size_t i = 0; i < s.highlights.size() && i < limits.highlights; ++i) {
    const auto& h = s.highlights[i];
    json::Value e = json::Value::object();
    e.set("at", window_ref(h.at));
    e.set("moment_at_us", h.moment_at_us ? json::Value(*h.moment_at_us) : json::Value());
    e.set("reason", h.reason);
    e.set("score", static_cast<unsigned>(h.score));
    e.set("title", h.title);
    highlights.push(std::move(e));
  }
  out.set("highlights", std::move(highlights));

  if (limits.asset_list) {
    json::Value assets = json::Value::array();
    for (const auto& a : s.assets) {
      json::Value e = json::Value::object();
      e.set("asset_id", a.asset_id);
      e.set("at", optional_text(a.at));
      e.set("duration_us", a.duration_us);
      e.set("kind", form(a.kind));
      e.set("name", a.name);
      assets.push(std::move(e));
    }
    out.set("asset_list", std::move(assets));
  }
  return out;
}

json::Value day_json(const ov::OverviewDay& day, const Limits& limits) {
  json::Value sessions = json::Value::array();
  for (const auto& s : day.sessions) sessions.push(session_json(s, limits));
  json::Value out = json::Value::object();
  out.set("date", day.date);
  out.set("sessions", std::move(sessions));
  return out;
}

}  // namespace

Result<json::Value> get_overview(const ToolContext& context, const json::Value& arguments) {
  const ov::TripOverview& trip = context.overview;
  const std::string_view date = zo_contracts::text::trim_white_space(text_argument(arguments, "date"));
  json::Value days = json::Value::array();
  if (date.empty()) {
    for (const auto& day : trip.days) days.push(day_json(day, kWholeTrip));
  } else {
    const ov::OverviewDay* chosen = nullptr;
    for (const auto& day : trip.days)
      if (day.date == date) {
        chosen = &day;
        break;
      }
    if (!chosen) {
      std::string available;
      for (std::size_t i = 0; i < trip.days.size(); ++i) {
        if (i > 0) available += "、";
        available += trip.days[i].date;
      }
      return std::unexpected(ToolError("not_found", fmt::format("没有这一天：{}。可用：{}", date, available)));
    }
    days.push(day_json(*chosen, kOneDay));
  }
  json::Value out = json::Value::object();
  out.set("assets", trip.assets);
  out.set("days", std::move(days));
  out.set("notes", form(trip.notes));
  out.set("structured_windows", trip.structured_windows);
  out.set("windows", trip.windows);
  return out;
}

}  // namespace zo_creative_agent
