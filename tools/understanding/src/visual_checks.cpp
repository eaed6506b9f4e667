#include "zo_understanding/visual_checks.hpp"

#include "zo_contracts/text.hpp"

namespace zo_understanding::visual_checks {

bool is_filled(const zo_contracts::visual::SceneFacts& f) {
  using namespace zo_contracts::visual;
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

}  // namespace zo_understanding::visual_checks
