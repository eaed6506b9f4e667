/*
 * Answers the get_window tool with what is known about one catalog window. get_window resolves the
 * asset and then the window inside it, and gathers the observations, cuts and quality issues;
 * informative_scene supplies the scene part, reduced to the facts that say something. The answer
 * types are plain records whose JSON form comes from the ZO_RECORD declarations, so a field has to
 * be added both to the struct and to its declaration.
 */
#include "zo_creative_agent/window_tools.hpp"

#include <fmt/format.h>

#include <optional>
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

// Tells the model that the window has no structured facts and that only the description and
// observations can be used.
constexpr std::string_view kOlderWindow = "这个窗口的结果是更早的版本生成的，没有结构化信息；只能看描述和观察。";

// Converts a record to JSON, with null in place of a conversion error.
template <class T>
json::Value form(const T& v) {
  return zo_contracts::to_json_value(v).value_or(json::Value());
}

// A vocabulary value that says something: none for "unknown".
template <class T>
std::optional<T> known(T v) {
  return v != T::unknown ? std::optional(v) : std::nullopt;
}

// The record's JSON object without its "unknown" members.
template <class T>
json::Value without_unknown(const T& record) {
  json::Value v = form(record);
  // Only the top level is filtered; an "unknown" nested deeper inside a member would stay.
  json::Object kept;
  for (auto& [key, value] : v.as_object())
    if (!(value.is_string() && value.as_string() == "unknown")) kept.emplace_back(key, value);
  return json::Value(std::move(kept));
}

// An index past the end reads as no value, the same as an empty entry. This lets a list of times
// be shorter than the list it belongs to.
template <class T>
std::optional<T> optional_at(const std::vector<std::optional<T>>& list, std::size_t i) {
  return i < list.size() ? list[i] : std::nullopt;
}

// The score is set only together with its reason, from a window that has a highlight.
struct SceneHighlightAnswer {
  std::string reason;
  std::uint8_t score = 0;
};
ZO_RECORD(SceneHighlightAnswer, ZO_F(reason), ZO_F(score))
ZO_RECORD_DEFINE(SceneHighlightAnswer)

struct SceneMomentAnswer {
  // Empty when the window holds no time for this moment; the reason is still given.
  std::optional<std::int64_t> at_us;
  std::string why;
};
ZO_RECORD(SceneMomentAnswer, ZO_F(at_us), ZO_F(why))
ZO_RECORD_DEFINE(SceneMomentAnswer)

// The scene facts that say something; every member is left out when it says nothing.
struct SceneAnswer {
  std::optional<std::string> note;
  std::optional<visual::Weather> weather;
  std::optional<visual::TimeOfDay> time_of_day;
  std::optional<visual::Setting> setting;
  std::optional<visual::PeoplePresence> people;
  std::optional<visual::CameraMove> camera;
  std::optional<visual::ShotSize> shot_size;
  std::optional<visual::CameraAngle> camera_angle;
  std::optional<visual::Subject> subject;
  std::optional<std::string> subject_detail;
  std::optional<visual::ShotFunction> shot_function;
  json::Value light;  // without its unknown members
  std::vector<visual::Mood> mood;
  std::vector<visual::Composition> composition;
  std::optional<visual::DepthOfField> depth_of_field;
  json::Value subject_motion;  // without its unknown members
  std::vector<visual::VisibleText> visible_text;
  std::vector<std::string> events;
  std::optional<SceneHighlightAnswer> highlight;
  std::vector<SceneMomentAnswer> best_moments;
};
// Every field is marked with skip, so a scene with few facts stays short. The other answer records
// here do not use it.
ZO_RECORD(SceneAnswer, ZO_F(note).skip(), ZO_F(weather).skip(), ZO_F(time_of_day).skip(), ZO_F(setting).skip(),
          ZO_F(people).skip(), ZO_F(camera).skip(), ZO_F(shot_size).skip(), ZO_F(camera_angle).skip(),
          ZO_F(subject).skip(), ZO_F(subject_detail).skip(), ZO_F(shot_function).skip(), ZO_F(light).skip(),
          ZO_F(mood).skip(), ZO_F(composition).skip(), ZO_F(depth_of_field).skip(), ZO_F(subject_motion).skip(),
          ZO_F(visible_text).skip(), ZO_F(events).skip(), ZO_F(highlight).skip(), ZO_F(best_moments).skip())
ZO_RECORD_DEFINE(SceneAnswer)

struct WindowHeader {
  std::string description;
  std::string id;
  zo_contracts::analysis::TimeRange range;
  std::string title;
};
ZO_RECORD(WindowHeader, ZO_F(description), ZO_F(id), ZO_F(range), ZO_F(title))
ZO_RECORD_DEFINE(WindowHeader)

struct WindowObservation {
  std::optional<std::int64_t> at_us;
  // Position of the claim in the window's own list, counted from 0.
  std::uint64_t index = 0;
  visual::VisualClaimKind kind = visual::VisualClaimKind::observation;
  std::string text;
  std::optional<std::int64_t> until_us;
};
ZO_RECORD(WindowObservation, ZO_F(at_us), ZO_F(index), ZO_F(kind), ZO_F(text), ZO_F(until_us))
ZO_RECORD_DEFINE(WindowObservation)

struct WindowIssue {
  std::string kind;
  zo_contracts::analysis::TimeRange range;
  zo_contracts::analysis::IssueSeverity severity = zo_contracts::analysis::IssueSeverity::hard;
  std::optional<double> value;
};
ZO_RECORD(WindowIssue, ZO_F(kind), ZO_F(range), ZO_F(severity), ZO_F(value))
ZO_RECORD_DEFINE(WindowIssue)

// The answer of "get_window".
struct WindowAnswer {
  std::string asset_id;
  std::string name;
  zo_contracts::MediaKind kind = zo_contracts::MediaKind::video;
  WindowHeader window;
  std::vector<WindowObservation> observations;
  // Filled from informative_scene, already converted to JSON.
  json::Value scene;
  std::vector<std::int64_t> cuts_us;
  std::vector<WindowIssue> quality_issues;
};
ZO_RECORD(WindowAnswer, ZO_F(asset_id), ZO_F(name), ZO_F(kind), ZO_F(window), ZO_F(observations), ZO_F(scene),
          ZO_F(cuts_us), ZO_F(quality_issues))
ZO_RECORD_DEFINE(WindowAnswer)

bool is_dark(visual::TimeOfDay t) { return t == visual::TimeOfDay::dusk || t == visual::TimeOfDay::night; }

}  // namespace

// Reduces the scene facts of a window to those that carry information. Vocabulary values pass
// through known, which empties "unknown"; the light and motion records are filtered member by
// member; lists are copied as they are.
json::Value informative_scene(const CatalogWindow& window) {
  const visual::SceneFacts& s = window.scene;
  SceneAnswer out;
  // A window without filled facts returns the note alone, which keeps a missing analysis distinct
  // from a scene where little was recognised.
  if (!zo_understanding::visual_checks::is_filled(s)) {
    out.note = kOlderWindow;
    return form(out);
  }
  out.weather = known(s.weather);
  out.time_of_day = known(s.time_of_day);
  out.setting = known(s.setting);
  out.people = known(s.people);
  out.camera = known(s.camera);
  out.shot_size = known(s.shot_size);
  out.camera_angle = known(s.camera_angle);
  out.subject = known(s.subject);
  if (!zo_contracts::text::is_blank(s.subject_detail)) out.subject_detail = s.subject_detail;
  out.shot_function = known(s.shot_function);
  // A record equal to its default is left unset; otherwise it would turn up as an object with
  // little or nothing in it.
  if (s.light != visual::LightFacts{}) out.light = without_unknown(s.light);
  out.mood = s.mood;
  out.composition = s.composition;
  out.depth_of_field = known(s.depth_of_field);
  if (s.subject_motion != visual::SubjectMotion{}) out.subject_motion = without_unknown(s.subject_motion);
  out.visible_text = s.visible_text;
  out.events = s.events;
  // The reason is dropped when there is no score to go with it.
  if (s.highlight) out.highlight = SceneHighlightAnswer{s.highlight_reason, *s.highlight};
  // Times are matched to moments by position, so both lists have to keep the same order.
  for (std::size_t i = 0; i < s.best_moments.size(); ++i)
    out.best_moments.push_back({optional_at(window.moment_at_us, i), s.best_moments[i].why});
  return form(out);
}

// Looks up one window and returns everything the model needs to choose a range in it. Unknown and
// ambiguous ids are refused with the same not_found code, and the message says whether the asset
// or the window was the problem.
Result<json::Value> get_window(const ToolContext& context, const json::Value& arguments) {
  const std::string_view asset_id = text_argument(arguments, "asset_id");
  const std::string_view window_id = text_argument(arguments, "window_id");
  const auto* asset = zo_creative_tools::PlanCatalogExt::resolve_asset(context.catalog, asset_id);
  if (!asset) return std::unexpected(ToolError("not_found", fmt::format("素材不存在、未理解或标识不唯一：{}", asset_id)));
  // The window is searched inside the resolved asset, so the same window id may occur in several
  // assets.
  const auto* window = zo_creative_tools::CatalogAssetExt::resolve_window(*asset, window_id);
  if (!window) return std::unexpected(ToolError("not_found", fmt::format("窗口不存在或标识不唯一：{}", window_id)));

  // Filled by position, so the values must follow the member order of WindowAnswer. The empty
  // braces are the observations and quality issues, added below.
  WindowAnswer out{asset->asset_id, asset->name, asset->kind,
                   WindowHeader{window->description, window->id, window->range, window->title}, {},
                   informative_scene(*window), window->cuts_us, {}};
  for (std::size_t i = 0; i < window->claims.size(); ++i)
    out.observations.push_back({optional_at(window->claim_at_us, i), static_cast<std::uint64_t>(i),
                                window->claims[i].kind, window->claims[i].text,
                                optional_at(window->claim_until_us, i)});

  // Dusk and night footage is expected to be dark, so an "underexposed" finding says nothing about
  // a fault there. Other kinds of issue are still reported.
  const bool dark = is_dark(window->scene.time_of_day);
  // The source of issues is optional; without one the list is simply empty.
  if (context.quality_issues) {
    for (const auto& issue : context.quality_issues(asset->asset_id, window->range)) {
      if (dark && issue.kind == "underexposed") continue;
      out.quality_issues.push_back({issue.kind, issue.range, issue.severity, issue.value});
    }
  }
  return form(out);
}

}  // namespace zo_creative_agent
