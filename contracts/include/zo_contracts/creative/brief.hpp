#pragma once
// The planning request: what the user wants from one planning run and how the run proceeds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/creative/requirements.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::creative {

enum class StoryKind { travel, daily, event };
ZO_ENUM(StoryKind, "travel", "daily", "event")

enum class AspectChoice { landscape, portrait };
ZO_ENUM(AspectChoice, "landscape", "portrait")

// First-generation planning agent, or the second generation that runs on the planning skill.
enum class PlannerVersion { v1, v2 };
ZO_ENUM(PlannerVersion, "v1", "v2")

// How the finished video sounds: music only (the footage muted), the footage's own sound with
// music under it, or a voice-over (not allowed together with music).
enum class AudioMode { music_only, live_with_bgm, narration };
ZO_ENUM(AudioMode, "music_only", "live_with_bgm", "narration")

// The label of a mode in the planning texts ("纯音乐（music_only）" …).
std::string_view audio_mode_label(AudioMode mode);

// One follow-up question of the planner with the user's answer.
struct Clarification {
  std::string question;
  std::string answer;

  friend bool operator==(const Clarification&, const Clarification&) = default;
};
ZO_RECORD(Clarification, ZO_F(question), ZO_F(answer))

// Every key is optional: an empty object or array reads as the default brief. The reader checks
// form only. "clip_speed" is the one key a writer leaves out (when none).
struct CreativeBrief {
  std::string intent;
  std::optional<std::int64_t> target_duration_us;
  std::optional<std::string> feedback;       // on the previous version of the plan
  std::optional<std::string> previous_plan;  // run id of the plan this brief revises
  bool skip_understanding = false;
  std::optional<StoryKind> story_kind;
  std::optional<AspectChoice> aspect;
  std::optional<AudioMode> audio_mode;             // none: the planner chooses
  std::optional<bool> allow_external_material;    // none: the user said nothing
  std::vector<Clarification> clarifications;
  std::optional<bgm::BriefBgm> bgm;
  std::optional<std::vector<PlanRequirement>> requirements;
  std::optional<PlannerVersion> planner;
  bool from_scratch = false;
  std::optional<bool> clip_speed;  // whether shots may change playback speed

  friend bool operator==(const CreativeBrief&, const CreativeBrief&) = default;
};
ZO_RECORD(CreativeBrief, ZO_F(intent).def(), ZO_F(target_duration_us).def(), ZO_F(feedback).def(),
          ZO_F(previous_plan).def(), ZO_F(skip_understanding).def(), ZO_F(story_kind).def(), ZO_F(aspect).def(),
          ZO_F(audio_mode).def(), ZO_F(allow_external_material).def(), ZO_F(clarifications).def(),
          ZO_F(bgm).def(), ZO_F(requirements).def(), ZO_F(planner).def(), ZO_F(from_scratch).def(),
          ZO_F(clip_speed).def().skip())

// The brief as a generic value without the keys that do not decide whether an interrupted run may
// be resumed ("previous_plan", "requirements", "from_scratch", "feedback", "skip_understanding"),
// written compact: two briefs resume each other when these texts are equal.
Result<std::string> resume_key(const CreativeBrief& brief);

}  // namespace zo_contracts::creative
