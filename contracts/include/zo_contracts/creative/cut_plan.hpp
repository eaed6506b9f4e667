#pragma once
// The cutting plan of a film, its per-beat entries, and the tie of a beat to a scene
// group. The readers check types and ranges only; the script rules check the content.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::creative {

// bgm: as long as the chosen music; target: the user's target length; range: total_min_us to
// total_max_us; free: no length is fixed.
enum class DurationBasis { bgm, target, range, free };
ZO_ENUM(DurationBasis, "bgm", "target", "range", "free")

enum class Rhythm { fast, medium, slow };
ZO_ENUM(Rhythm, "fast", "medium", "slow")

// time: the group's shots appear in capture order.
enum class GroupOrder { free, time };
ZO_ENUM(GroupOrder, "free", "time")

namespace detail {
// The form of an optional field that is read but never written.
template <class T>
inline constexpr json::TypeOps read_only_ops = {
    json::detail::ops_for<T>()->read_text, json::detail::ops_for<T>()->read_value,
    json::detail::ops_for<T>()->write,     json::detail::ops_for<T>()->to_value,
    [](const void*) { return true; },
};
}  // namespace detail

// The cut plan's entry for one beat. `shot_count` is read and kept but never written.
struct BeatShots {
  std::string beat_id;
  std::optional<std::uint32_t> shot_count;
  std::optional<std::uint32_t> steps;  // cue steps the beat takes, when cutting to cues

  friend bool operator==(const BeatShots&, const BeatShots&) = default;
};
ZO_RECORD_STRICT(BeatShots, ZO_F(beat_id),
                 (::zo_contracts::json::FieldDesc{"shot_count", &::zo_contracts::json::detail::member_at<&Self::shot_count>,
                                                  &detail::read_only_ops<std::optional<std::uint32_t>>,
                                                  ::zo_contracts::json::ReadRule::defaulted, true}),
                 ZO_F(steps).def())

// A beat's tie to one scene group (ids as the scene-group listing gives them).
struct BeatGroup {
  std::string group_id;
  GroupOrder order = GroupOrder::free;
  std::optional<std::string> time_reason;  // why capture order matters (with order "time")

  friend bool operator==(const BeatGroup&, const BeatGroup&) = default;
};
ZO_RECORD_STRICT(BeatGroup, ZO_F(group_id), ZO_F(order).def(), ZO_F(time_reason).def())

// "step_us" is left out when none; the array form needs the first seven values (the two totals
// may be null there, not left out).
struct CutPlan {
  DurationBasis duration_basis = DurationBasis::free;
  std::optional<std::int64_t> total_min_us;
  std::optional<std::int64_t> total_max_us;
  Rhythm rhythm = Rhythm::medium;
  std::int64_t shot_min_us = 0;
  std::int64_t shot_max_us = 0;
  std::string reason;
  std::vector<BeatShots> beats;  // one per script beat, in beat order
  std::optional<std::uint32_t> shot_min_steps;
  std::optional<std::uint32_t> shot_max_steps;
  std::optional<std::int64_t> step_us;  // one cue step of the chosen music

  friend bool operator==(const CutPlan&, const CutPlan&) = default;
};
ZO_RECORD_STRICT(CutPlan, ZO_F(duration_basis), ZO_F(total_min_us), ZO_F(total_max_us), ZO_F(rhythm),
                 ZO_F(shot_min_us), ZO_F(shot_max_us), ZO_F(reason), ZO_F(beats).def(), ZO_F(shot_min_steps).def(),
                 ZO_F(shot_max_steps).def(), ZO_F(step_us).def().skip())

}  // namespace zo_contracts::creative
