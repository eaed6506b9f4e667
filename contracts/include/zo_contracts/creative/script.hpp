#pragma once
// The story-level plan of one planning run: what the video is, the style, tone, requirements and
// cut plan it follows, its story and its ordered beats. Every record here refuses unknown keys.
// The shots that fill the beats are the fill's (fill.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/bgm/analysis.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/cut_plan.hpp"
#include "zo_contracts/creative/requirements.hpp"
#include "zo_contracts/creative/style.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_contracts::creative {

// A change the planner made to the user's request, with its reason.
struct ScriptAdjustment {
  std::string change;
  std::string reason;

  friend bool operator==(const ScriptAdjustment&, const ScriptAdjustment&) = default;
};
ZO_RECORD_STRICT(ScriptAdjustment, ZO_F(change), ZO_F(reason))

enum class ArcKind { itinerary, spatial, emotional, contrast, other };
ZO_ENUM(ArcKind, "itinerary", "spatial", "emotional", "contrast", "other")

// The whole video's main line in one sentence, and its narrative type.
struct Story {
  std::string logline;
  ArcKind arc = ArcKind::other;

  friend bool operator==(const Story&, const Story&) = default;
};
ZO_RECORD_STRICT(Story, ZO_F(logline), ZO_F(arc))

// What links a beat to the previous one: time, place, a visual echo, emotion, contrast, or a
// transition shot.
enum class ConnectionKind { time, place, visual_echo, emotion, contrast, bridge };
ZO_ENUM(ConnectionKind, "time", "place", "visual_echo", "emotion", "contrast", "bridge")

struct Connection {
  ConnectionKind kind = ConnectionKind::time;
  std::string how;

  friend bool operator==(const Connection&, const Connection&) = default;
};
ZO_RECORD_STRICT(Connection, ZO_F(kind), ZO_F(how))

// Whether a beat keeps or mutes the footage's own sound.
enum class LiveAudio { keep, mute };
ZO_ENUM(LiveAudio, "keep", "mute")

struct BeatSound {
  LiveAudio live_audio = LiveAudio::keep;
  std::string music_mood;
  std::optional<std::string> narration;  // words only in the mode "narration"

  friend bool operator==(const BeatSound&, const BeatSound&) = default;
};
ZO_RECORD_STRICT(BeatSound, ZO_F(live_audio), ZO_F(music_mood).def(), ZO_F(narration).def())

// One understood window of the footage that can carry a beat.
struct BeatSource {
  std::string asset_id;
  std::string window_id;

  friend bool operator==(const BeatSource&, const BeatSource&) = default;
};
ZO_RECORD_STRICT(BeatSource, ZO_F(asset_id), ZO_F(window_id))

// One section of the planned video. The reader checks form only.
struct ScriptBeat {
  std::string id;
  std::string role;
  std::string purpose;
  std::vector<std::string> visual_needs;
  BeatSound sound;
  std::int64_t target_duration_us = 0;
  std::string order_basis;               // the ground for the beat's place in the order
  std::vector<BeatSource> feasibility;   // material that can carry the beat
  std::vector<BeatGroup> groups;         // the scene groups its shots come from
  std::optional<Connection> connects_to_previous;

  friend bool operator==(const ScriptBeat&, const ScriptBeat&) = default;
};
ZO_RECORD_STRICT(ScriptBeat, ZO_F(id), ZO_F(role), ZO_F(purpose), ZO_F(visual_needs), ZO_F(sound),
                 ZO_F(target_duration_us), ZO_F(order_basis), ZO_F(feasibility), ZO_F(groups).def(),
                 ZO_F(connects_to_previous).def())

// Every write emits all 17 keys. Plan files, tool arguments and edited scripts may still carry the
// legacy key "style_notes", which this reader refuses: the script rules drop it before reading.
struct CreativeScript {
  StoryKind story_kind = StoryKind::travel;
  AspectChoice aspect = AspectChoice::landscape;
  AudioMode audio_mode = AudioMode::music_only;
  std::string title;
  std::string theme;
  std::string intent_assessment;  // the planner's reading of the request
  std::string recommendation;
  std::vector<PlanDirection> alternatives;
  std::vector<ScriptAdjustment> adjustments;
  std::optional<ScriptStyle> style;
  std::optional<bgm::AudioTone> tone;
  std::string revision_summary;
  std::string requirements_note;
  std::vector<PlanRequirement> requirements;
  std::optional<CutPlan> cut_plan;
  std::optional<Story> story;
  std::vector<ScriptBeat> beats;

  friend bool operator==(const CreativeScript&, const CreativeScript&) = default;
};
ZO_RECORD_STRICT(CreativeScript, ZO_F(story_kind), ZO_F(aspect), ZO_F(audio_mode), ZO_F(title), ZO_F(theme),
                 ZO_F(intent_assessment), ZO_F(recommendation), ZO_F(alternatives).def(), ZO_F(adjustments).def(),
                 ZO_F(style).def(), ZO_F(tone).def(), ZO_F(revision_summary).def(), ZO_F(requirements_note).def(),
                 ZO_F(requirements).def(), ZO_F(cut_plan).def(), ZO_F(story).def(), ZO_F(beats))

}  // namespace zo_contracts::creative
