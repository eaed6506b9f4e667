#include "zo_creative_agent/window_tools.hpp"

#include <fmt/format.h>

#include <string>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_understanding/visual_checks.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
namespace visual = zo_contracts::visual;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::creative::CatalogWindow;

namespace {

constexpr std::string_view kOlderWindow = "这个窗口的结果是更早的版本生成的，没有结构化信息；只能看描述和观察。";

template <class T>
json::Value form(const T& v) {
  return zo_contracts::to_json_value(v).value_or(json::Value());
}

template <class T>
void set_known(json::Value& out, std::string key, T v) {
  if (v != T::unknown) out.set(std::move(key), form(v));
}

template <class T>
void set_list(json::Value& out, std::string key, const std::vector<T>& list) {
  if (!list.empty()) out.set(std::move(key), form(list));
}

// The record's JSON object without its "unknown" members.
template <class T>
json::Value without_unknown(const T& record) {
  json::Value v = form(record);
  json::Object kept;
  for (auto& [key, value] : v.as_object())
    if (!(value.is_string() && value.as_string() == "unknown")) kept.emplace_back(key, value);
  return json::Value(std::move(kept));
}

template <class T>
json::Value optional_at(const std::vector<std::optional<T>>& list, std::size_t i) {
  return i < list.size() && list[i] ? json::Value(*list[i]) : json::Value();
}

json::Value time_range(const zo_contracts::analysis::TimeRange& r) { return form(r); }

bool is_dark(visual::TimeOfDay t) { return t == visual::TimeOfDay::dusk || t == visual::TimeOfDay::night; }

}  // namespace

json::Value informative_scene(const CatalogWindow& window) {
  const visual::SceneFacts& s = window.scene;
  json::Value out = json::Value::object();
  if (!zo_understanding::visual_checks::is_filled(s)) {
    out.set("note", kOlderWindow);
    return out;
  }
  set_known(out, "weather", s.weather);
  set_known(out, "time_of_day", s.time_of_day);
  set_known(out, "setting", s.setting);
  set_known(out, "people", s.people);
  set_known(out, "camera", s.camera);
  set_known(out, "shot_size", s.shot_size);
  set_known(out, "camera_angle", s.camera_angle);
  set_known(out, "subject", s.subject);
  if (!zo_contracts::text::is_blank(s.subject_detail)) out.set("subject_detail", s.subject_detail);
  set_known(out, "shot_function", s.shot_function);
  if (s.light != visual::LightFacts{}) out.set("light", without_unknown(s.light));
  set_list(out, "mood", s.mood);
  set_list(out, "composition", s.composition);
  set_known(out, "depth_of_field", s.depth_of_field);
  if (s.subject_motion != visual::SubjectMotion{}) out.set("subject_motion", without_unknown(s.subject_motion));
  set_list(out, "visible_text", s.visible_text);
  set_list(out, "events", s.events);
  if (s.highlight) {
    json::Value h = json::Value::object();
    h.set("reason", s.highlight_reason);
    h.set("score", static_cast<unsigned>(*s.highlight));
    out.set("highlight", std::move(h));
  }
  if (!s.best_moments.empty()) {
    json::Value moments = json::Value::array();
    for (std::size_t i = 0; i < s.best_moments.size(); ++i) {
      json::Value m = json::Value::object();
      m.set("at_us", optional_at(window.moment_at_us, i));
      m.set("why", s.best_moments[i].why);
      moments.push(std::move(m));
    }
    out.set("best_moments", std::move(moments));
  }
  return out;
}

Result<json::Value> get_window(const ToolContext& context, const json::Value& arguments) {
  const std::string_view asset_id = text_argument(arguments, "asset_id");
  const std::string_view window_id = text_argument(arguments, "window_id");
  const auto* asset = zo_creative_tools::PlanCatalogExt::resolve_asset(context.catalog, asset_id);
  if (!asset) return std::unexpected(ToolError("not_found", fmt::format("素材不存在、未理解或标识不唯一：{}", asset_id)));
  const auto* window = zo_creative_tools::CatalogAssetExt::resolve_window(*asset, window_id);
  if (!window) return std::unexpected(ToolError("not_found", fmt::format("窗口不存在或标识不唯一：{}", window_id)));

  json::Value w = json::Value::object();
  w.set("description", window->description);
  w.set("id", window->id);
  w.set("range", time_range(window->range));
  w.set("title", window->title);

  json::Value observations = json::Value::array();
  for (std::size_t i = 0; i < window->claims.size(); ++i) {
    json::Value o = json::Value::object();
    o.set("at_us", optional_at(window->claim_at_us, i));
    o.set("index", static_cast<std::uint64_t>(i));
    o.set("kind", form(window->claims[i].kind));
    o.set("text", window->claims[i].text);
    o.set("until_us", optional_at(window->claim_until_us, i));
    observations.push(std::move(o));
  }

  const bool dark = is_dark(window->scene.time_of_day);
  json::Value issues = json::Value::array();
  if (context.quality_issues) {
    for (const auto& issue : context.quality_issues(asset->asset_id, window->range)) {
      if (dark && issue.kind == "underexposed") continue;
      json::Value q = json::Value::object();
      q.set("kind", issue.kind);
      q.set("range", time_range(issue.range));
      q.set("severity", form(issue.severity));
      q.set("value", issue.value ? json::Value(*issue.value) : json::Value());
      issues.push(std::move(q));
    }
  }

  json::Value out = json::Value::object();
  out.set("asset_id", asset->asset_id);
  out.set("name", asset->name);
  out.set("kind", form(asset->kind));
  out.set("window", std::move(w));
  out.set("observations", std::move(observations));
  out.set("scene", informative_scene(*window));
  out.set("cuts_us", form(window->cuts_us));
  out.set("quality_issues", std::move(issues));
  return out;
}

}  // namespace zo_creative_agent
