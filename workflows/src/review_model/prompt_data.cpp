// The documents sent with the review prompts.

#include <cstdlib>

#include <fmt/format.h>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_workflows/review/cut_rules.hpp"
#include "zo_workflows/review/suggestions.hpp"
#include "zo_workflows/review_frames/frames.hpp"
#include "zo_workflows/review_model/findings.hpp"
#include "zo_workflows/review_model/prompt_data.hpp"

namespace zo_workflows::review_model {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
namespace visual = zo_contracts::visual;

namespace {

constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kDescriptionChars = 240;

// The enum's JSON name, when it is not "unknown".
template <class E>
void set_known(json::Value& out, std::string key, E value) {
  if (value == E::unknown) return;
  auto text = json::to_value(value);
  if (text) out.set(std::move(key), std::move(*text));
}

std::int64_t duration_of(const zo_contracts::Clip& clip) { return clip.length_us().value_or(0); }

json::Value label_value(const PromptContext& context, const zo_contracts::Clip& clip) {
  auto label = review::clip_label(context.clips, clip.id, review::ScriptAndFill{context.script, context.fill});
  return label ? json::Value(std::move(*label)) : json::Value();
}

}  // namespace

double rounded_seconds(std::int64_t us) {
  std::int64_t whole = us / 1'000'000;
  const std::int64_t rest = us % 1'000'000;
  if (rest >= 500'000) ++whole;
  if (rest <= -500'000) --whole;
  return static_cast<double>(whole);
}

std::string minutes_seconds(std::int64_t us) {
  const std::int64_t seconds = us / 1'000'000;
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

json::Value shot_facts(const zo_contracts::Clip& clip, const cr::PlanCatalog& catalog) {
  json::Value out = json::Value::object();
  const cr::CatalogWindow* window = review::clip_window(clip, catalog);
  if (!window) return out;
  const visual::SceneFacts& scene = window->scene;
  set_known(out, "shot_size", scene.shot_size);
  set_known(out, "camera", scene.camera);
  set_known(out, "camera_angle", scene.camera_angle);
  set_known(out, "subject", scene.subject);
  set_known(out, "shot_function", scene.shot_function);
  set_known(out, "motion_direction", scene.subject_motion.direction);
  const std::string_view detail = zo_contracts::text::trim_white_space(scene.subject_detail);
  if (!detail.empty()) out.set("subject_detail", std::string(detail));
  if (!scene.mood.empty()) {
    auto moods = json::to_value(scene.mood);
    if (moods) out.set("mood", std::move(*moods));
  }
  return out;
}

json::Value clip_entry(const PromptContext& context, const zo_contracts::Clip& clip) {
  json::Value out = shot_facts(clip, context.catalog);
  json::Value label = label_value(context, clip);
  if (!label.is_null()) out.set("label", std::move(label));
  return out;
}

json::Value cut_entry(const PromptContext& context, const review_frames::CutFrames& cut) {
  const zo_contracts::Clip& before = context.clips[cut.cut - 1];
  const zo_contracts::Clip& after = context.clips[cut.cut];
  json::Value out = json::Value::object();
  out.set("cut", cut.cut);
  out.set("time", minutes_seconds(after.timeline_start_us));
  out.set("before", clip_entry(context, before));
  out.set("after", clip_entry(context, after));
  return out;
}

json::Value cut_document(const PromptContext& context, std::span<const review_frames::CutFrames* const> group) {
  json::Value cuts = json::Value::array();
  for (const review_frames::CutFrames* cut : group) cuts.push(cut_entry(context, *cut));
  json::Value out = json::Value::object();
  out.set("cuts", std::move(cuts));
  return out;
}

json::Value beat_value(const PromptContext& context, const cr::ScriptBeat& beat, std::size_t n) {
  json::Value shots = json::Value::array();
  for (std::size_t i = 0; i < context.clips.size(); ++i) {
    const zo_contracts::Clip& clip = context.clips[i];
    if (!clip.plan_ref || clip.plan_ref->beat_id != beat.id) continue;
    json::Value shot = shot_facts(clip, context.catalog);
    shot.set("n", i + 1);
    shot.set("label", label_value(context, clip));
    shot.set("seconds", rounded_seconds(duration_of(clip)));
    if (const cr::CatalogWindow* window = review::clip_window(clip, context.catalog)) {
      shot.set("title", shorten(window->title, kTitleChars));
      shot.set("description", shorten(window->description, kDescriptionChars));
    }
    shots.push(std::move(shot));
  }
  json::Value visual_needs = json::Value::array();
  for (const std::string& need : beat.visual_needs) visual_needs.push(need);
  json::Value out = json::Value::object();
  out.set("id", beat.id);
  out.set("n", n);
  out.set("purpose", beat.purpose);
  out.set("visual_needs", std::move(visual_needs));
  out.set("target_s", rounded_seconds(beat.target_duration_us));
  out.set("shots", std::move(shots));
  return out;
}

json::Value edit_plan_value(const cr::PlanRequirement& requirement) {
  json::Value out = json::Value::object();
  out.set("id", requirement.id);
  out.set("text", requirement.text);
  out.set("edit_plan", requirement.edit_plan);
  out.set("active", requirement.active);
  return out;
}

json::Value semantic_document(const PromptContext& context, std::optional<std::int64_t> target_duration_us) {
  json::Value requirements = json::Value::array();
  for (const cr::PlanRequirement& r : context.script.requirements) requirements.push(edit_plan_value(r));
  json::Value beats = json::Value::array();
  for (std::size_t i = 0; i < context.script.beats.size(); ++i)
    beats.push(beat_value(context, context.script.beats[i], i + 1));
  std::int64_t total = 0;
  for (const zo_contracts::Clip& clip : context.clips)
    total = zo_contracts::checked_add(total, duration_of(clip)).value_or(total);
  json::Value out = json::Value::object();
  out.set("title", context.script.title);
  out.set("theme", context.script.theme);
  out.set("requirements", std::move(requirements));
  out.set("beats", std::move(beats));
  out.set("total_s", rounded_seconds(total));
  out.set("target_s", target_duration_us ? json::Value(rounded_seconds(*target_duration_us)) : json::Value());
  return out;
}

}  // namespace zo_workflows::review_model
