#pragma once
// The closed-vocabulary facts of one window. Every key may be absent and takes its default (the
// value an empty object reads as); a key outside the twenty fails the read. All twenty keys are
// always written, `highlight` as null when there is no score.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/visual/camera_vocabulary.hpp"
#include "zo_contracts/visual/scene_parts.hpp"
#include "zo_contracts/visual/scene_vocabulary.hpp"

namespace zo_contracts::visual {

struct SceneFacts {
  Weather weather = Weather::unknown;
  TimeOfDay time_of_day = TimeOfDay::unknown;
  Setting setting = Setting::unknown;
  PeoplePresence people = PeoplePresence::unknown;
  CameraMove camera = CameraMove::unknown;
  ShotSize shot_size = ShotSize::unknown;
  CameraAngle camera_angle = CameraAngle::unknown;
  Subject subject = Subject::unknown;
  std::string subject_detail;
  ShotFunction shot_function = ShotFunction::unknown;
  LightFacts light;
  std::vector<Mood> mood;
  std::vector<Composition> composition;
  DepthOfField depth_of_field = DepthOfField::unknown;
  SubjectMotion subject_motion;
  std::vector<VisibleText> visible_text;
  std::vector<std::string> events;
  // The scale in use is 1 to 5; the record holds any byte and leaves the check to its producers.
  std::optional<std::uint8_t> highlight;
  std::string highlight_reason;
  std::vector<BestMoment> best_moments;

  friend bool operator==(const SceneFacts&, const SceneFacts&) = default;
};
ZO_RECORD_STRICT(SceneFacts, ZO_F(weather).def(), ZO_F(time_of_day).def(), ZO_F(setting).def(), ZO_F(people).def(),
                 ZO_F(camera).def(), ZO_F(shot_size).def(), ZO_F(camera_angle).def(), ZO_F(subject).def(),
                 ZO_F(subject_detail).def(), ZO_F(shot_function).def(), ZO_F(light).def(), ZO_F(mood).def(),
                 ZO_F(composition).def(), ZO_F(depth_of_field).def(), ZO_F(subject_motion).def(),
                 ZO_F(visible_text).def(), ZO_F(events).def(), ZO_F(highlight).def(), ZO_F(highlight_reason).def(),
                 ZO_F(best_moments).def())

}  // namespace zo_contracts::visual
