/*
 * Gate checks for visual analysis: whether scene facts say anything, whether a window's context is
 * consistent, whether sampling options are usable, and whether a described window cites only
 * evidence its context offers. The output check runs the context check first, so what follows it
 * can rely on non-empty, distinct ids. Nothing is modified, and the validators stop at the first
 * failure with an error code that tells context, options and output apart.
 */
#include "zo_understanding/visual_checks.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "zo_basics/ids.hpp"
#include "zo_contracts/text.hpp"

namespace zo_understanding::visual_checks {

using zo_contracts::MediaKind;
using zo_contracts::Result;
using zo_contracts::ToolError;
using namespace zo_contracts::visual;

// An enumeration counts as filled once it leaves unknown, text once it is not blank, and a list
// once it has an entry. The highlight counts by presence alone; its value is not looked at here.
bool is_filled(const SceneFacts& f) {
  const bool enumerated =
      f.weather != Weather::unknown || f.time_of_day != TimeOfDay::unknown || f.setting != Setting::unknown ||
      f.people != PeoplePresence::unknown || f.camera != CameraMove::unknown || f.shot_size != ShotSize::unknown ||
      f.camera_angle != CameraAngle::unknown || f.subject != Subject::unknown ||
      f.shot_function != ShotFunction::unknown || f.light.direction != LightDirection::unknown ||
      f.light.quality != LightQuality::unknown || f.light.look != LightLook::unknown ||
      f.depth_of_field != DepthOfField::unknown || f.subject_motion.direction != MotionDirection::unknown ||
      f.subject_motion.speed != MotionSpeed::unknown;
  return enumerated || !zo_contracts::text::is_blank(f.subject_detail) || !f.mood.empty() ||
         !f.composition.empty() || !f.visible_text.empty() || !f.events.empty() || !f.best_moments.empty() ||
         f.highlight.has_value();
}

namespace {

bool belongs(const VisualContext& c) {
  const bool photo = c.kind == MediaKind::image;
  const auto& r = c.range;
  // A photo has no timeline, so both ends of its range must be 0. Other media need a non-empty
  // range inside the duration: with a duration of 10, the range 4 to 10 passes, while 4 to 4 and 4
  // to 11 fail.
  if (photo ? (r.start_us != 0 || r.end_us != 0)
            : !(0 <= r.start_us && r.start_us < r.end_us && r.end_us <= c.duration_us))
    return false;
  if (const auto& place = c.location) {
    // The finite tests are needed because a NaN coordinate compares false against 90 and 180 and
    // would pass the range limits.
    if (place->source_tag.empty() || !std::isfinite(place->latitude) || !std::isfinite(place->longitude) ||
        std::abs(place->latitude) > 90.0 || std::abs(place->longitude) > 180.0)
      return false;
  }
  // Local evidence must carry exactly the window's range; overlapping it is not enough.
  for (const auto& e : c.local_evidence)
    if (e.range != r) return false;
  for (const auto& f : c.frames) {
    if (f.sample.asset_id != c.asset_id) return false;
    if (photo ? f.sample.source_time_us != 0 : !r.contains(f.sample.source_time_us)) return false;
  }
  return true;
}

bool ids_distinct(const VisualContext& c) {
  std::unordered_set<std::string_view> ids;
  // One set covers frames, local evidence and location, because a citation is a bare id that must
  // point to a single item.
  const auto add = [&](std::string_view id) { return !id.empty() && ids.insert(id).second; };
  for (const auto& f : c.frames)
    if (!add(f.id)) return false;
  for (const auto& e : c.local_evidence)
    if (!add(e.id)) return false;
  return !c.location || add(c.location->id);
}

}  // namespace

Result<void> validate(const VisualContext& context) {
  if (!belongs(context))
    return std::unexpected(ToolError("invalid_visual_context", "画面证据不属于素材或当前窗口"));
  if (!ids_distinct(context)) return std::unexpected(ToolError("invalid_visual_context", "证据编号为空或重复"));
  return {};
}

Result<void> validate(const VisualOptions& o) {
  using zo_contracts::text::is_blank;
  // The provider goes to the user's worker as its name: a plain id, as the model routes take it.
  const bool ok = zo_basics::is_plain_id(o.provider) && !is_blank(o.model) && o.interval_us > 0 && o.window_us > 0 &&
                  o.min_window_us > 0 && o.movement_from_us > 0 && o.min_interval_us >= 1 &&
                  o.max_interval_us >= o.min_interval_us && o.max_dimension != 0 && o.movement_travel_pct > 0;
  if (!ok) return std::unexpected(ToolError("invalid_visual_options", "需要选择模型并提供有效的采样参数"));
  return {};
}

Result<void> validate(const VisualWindowOutput& output, const VisualContext& context) {
  if (auto checked = validate(context); !checked) return checked;
  std::unordered_set<std::string_view> known;
  for (const auto& f : context.frames) known.insert(f.id);
  for (const auto& e : context.local_evidence) known.insert(e.id);
  if (context.location) known.insert(context.location->id);
  const auto cites_known = [&](const std::vector<std::string>& ids) {
    // all_of is true for an empty list, so the emptiness test is what makes at least one citation
    // mandatory.
    return !ids.empty() && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return known.contains(id); });
  };
  const auto fail = [](const char* message) { return std::unexpected(ToolError("invalid_visual_output", message)); };

  using zo_contracts::text::is_blank;
  if (is_blank(output.title) || is_blank(output.description) || output.claims.empty())
    return fail("视觉描述缺少标题或正文");
  const auto& scene = output.scene;
  for (const auto& v : scene.visible_text)
    if (is_blank(v.text) || !cites_known(v.evidence_ids)) return fail("场景信息引用了无效证据或评分");
  for (const auto& m : scene.best_moments)
    if (!cites_known(m.evidence_ids)) return fail("场景信息引用了无效证据或评分");
  // An absent highlight is fine; a present one must lie between 1 and 5 inclusive.
  if (scene.highlight && (*scene.highlight < 1 || *scene.highlight > 5)) return fail("场景信息引用了无效证据或评分");

  for (const auto& claim : output.claims) {
    if (is_blank(claim.text) || !cites_known(claim.evidence_ids)) return fail("视觉描述引用了无效证据");
    for (const auto& ref : claim.person_group_refs) {
      // A group reference is backed only if a single evidence entry meets every condition: it
      // comes from the person-groups tool, has the same run id, is cited by this very claim, and
      // lists the group id. Conditions met by different entries do not add up.
      const bool backed = std::any_of(context.local_evidence.begin(), context.local_evidence.end(), [&](const auto& e) {
        if (e.tool != zo_contracts::analysis::AnalysisTool::person_groups || e.run_id != ref.run_id) return false;
        if (std::find(claim.evidence_ids.begin(), claim.evidence_ids.end(), e.id) == claim.evidence_ids.end())
          return false;
        const auto* groups = e.values.find("groups");
        if (!groups || !groups->is_array()) return false;
        return std::any_of(groups->as_array().begin(), groups->as_array().end(), [&](const auto& g) {
          const auto* id = g.find("group_id");
          return id && id->is_string() && id->as_string() == ref.group_id;
        });
      });
      if (!backed) return fail("视觉描述引用了无效的人物分组");
    }
  }
  return {};
}

}  // namespace zo_understanding::visual_checks
