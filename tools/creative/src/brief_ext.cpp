/*
 * Checks a brief and a set of style numbers before they are used, and translates story kinds from
 * their text form and into display labels. Both checks stop at the first problem and return a
 * refusal with a message for the user; the functions share no state.
 */
#include "zo_creative_tools/brief_ext.hpp"

#include <fmt/format.h>

#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_contracts/text.hpp"

namespace zo_creative_tools {

namespace cr = zo_contracts::creative;
using zo_contracts::text::is_blank;

namespace CreativeBriefExt {

Check validate(const cr::CreativeBrief& brief) {
  if (is_blank(brief.intent)) return refuse(kInvalidBrief, "请填写创作意图");
  // Music is optional; when present, its own refusal is passed on unchanged.
  if (brief.bgm)
    if (auto r = zo_bgm::validate(*brief.bgm); !r) return r;
  if (brief.target_duration_us && *brief.target_duration_us < 1) return refuse(kInvalidBrief, "目标时长必须为正");
  for (const auto& c : brief.clarifications)
    if (is_blank(c.question) || is_blank(c.answer)) return refuse(kInvalidBrief, "追问的回答不能为空");
  return {};
}

}  // namespace CreativeBriefExt

namespace StyleParamsExt {

namespace {
// NaN lies outside every range.
bool share(double v) { return v >= 0.0 && v <= 1.0; }
// An unset share is valid: it sets no requirement.
bool share(const std::optional<double>& v) { return !v || share(*v); }
Check invalid(std::string_view text) { return refuse(kInvalidScript, fmt::format("风格参数无效：{}", text)); }
}  // namespace

Check validate(const cr::StyleParams& p) {
  // Equal lengths are allowed, so 2 s for all three passes, but the shortest must be above zero.
  if (!(0 < p.shot_min_us && p.shot_min_us <= p.shot_target_us && p.shot_target_us <= p.shot_max_us))
    return invalid("镜头时长需满足 0 < 最短 ≤ 目标 ≤ 最长");
  if (!share(p.day_coverage_min) || !share(p.people_share_min) || !share(p.shot_size_change_min) ||
      !share(p.mood_light_share_min))
    return invalid("占比需在 0 到 1 之间");
  if (p.asset_uses_max < 1) return invalid("同一素材至少可用 1 次");
  if (p.camera_moves_min && *p.camera_moves_min < 1) return invalid("运镜种类至少为 1");
  return {};
}

}  // namespace StyleParamsExt

namespace StoryKindExt {

// Matches exactly, without trimming or changing case, so "Travel" gives none.
std::optional<cr::StoryKind> parse(std::string_view text) {
  if (text == "travel") return cr::StoryKind::travel;
  if (text == "daily") return cr::StoryKind::daily;
  if (text == "event") return cr::StoryKind::event;
  return std::nullopt;
}

std::string_view label(cr::StoryKind kind) {
  switch (kind) {
    case cr::StoryKind::travel: return "旅游 Vlog";
    case cr::StoryKind::daily: return "生活记录";
    case cr::StoryKind::event: return "活动集锦";
  }
  // Reached only by a value outside the enumeration, which gets an empty label.
  return {};
}

}  // namespace StoryKindExt

}  // namespace zo_creative_tools
