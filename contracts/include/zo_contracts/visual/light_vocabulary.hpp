#pragma once
// The vocabularies of light, mood, subject motion and visible text. `Mood` (held as a list) and
// `TextKind` have no `unknown`; an absent text kind reads as `other`.

#include "zo_contracts/visual/vocabulary.hpp"

namespace zo_contracts::visual {

enum class LightDirection { front, side, back, top, unknown };
ZO_ENUM(LightDirection, "front", "side", "back", "top", "unknown")

enum class LightQuality { soft, hard, unknown };
ZO_ENUM(LightQuality, "soft", "hard", "unknown")

// `unknown` is distinct from `ordinary` (normal light).
enum class LightLook { golden_hour, blue_hour, silhouette, night_lights, flat_overcast, ordinary, unknown };
ZO_ENUM(LightLook, "golden_hour", "blue_hour", "silhouette", "night_lights", "flat_overcast", "ordinary", "unknown")

enum class Mood { calm, joyful, energetic, romantic, epic, nostalgic, mysterious, tense, warm, playful, solemn };
ZO_ENUM(Mood, "calm", "joyful", "energetic", "romantic", "epic", "nostalgic", "mysterious", "tense", "warm", "playful",
        "solemn")

// `toward` / `away`: toward or away from the camera; `none` is a subject that does not move.
enum class MotionDirection { left, right, toward, away, up, down, none, unknown };
ZO_ENUM(MotionDirection, "left", "right", "toward", "away", "up", "down", "none", "unknown")

enum class MotionSpeed { slow, fast, unknown };
ZO_ENUM(MotionSpeed, "slow", "fast", "unknown")

enum class TextKind { sign, label, caption, screen, other };
ZO_ENUM(TextKind, "sign", "label", "caption", "screen", "other")

}  // namespace zo_contracts::visual
