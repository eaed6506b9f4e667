#pragma once
// The nested parts of a window's scene facts. All four are strict: a key outside their own list
// fails the read. None checks that a cited evidence id exists or that a text is non-empty.

#include <string>
#include <vector>

#include "zo_contracts/visual/light_vocabulary.hpp"

namespace zo_contracts::visual {

// The light of the window; every field defaults to `unknown`.
struct LightFacts {
  LightDirection direction = LightDirection::unknown;
  LightQuality quality = LightQuality::unknown;
  LightLook look = LightLook::unknown;

  friend bool operator==(const LightFacts&, const LightFacts&) = default;
};
ZO_RECORD_STRICT(LightFacts, ZO_F(direction).def(), ZO_F(quality).def(), ZO_F(look).def())

// The motion of the window's main subject; both fields default to `unknown`.
struct SubjectMotion {
  MotionDirection direction = MotionDirection::unknown;
  MotionSpeed speed = MotionSpeed::unknown;

  friend bool operator==(const SubjectMotion&, const SubjectMotion&) = default;
};
ZO_RECORD_STRICT(SubjectMotion, ZO_F(direction).def(), ZO_F(speed).def())

// One text legible in the picture, with the evidence entries that show it.
struct VisibleText {
  std::string text;
  TextKind kind = TextKind::other;
  std::vector<std::string> evidence_ids;

  friend bool operator==(const VisibleText&, const VisibleText&) = default;
};
ZO_RECORD_STRICT(VisibleText, ZO_F(text), ZO_F(kind).def(), ZO_F(evidence_ids))

// One moment of the window worth using in an edit.
struct BestMoment {
  std::vector<std::string> evidence_ids;
  std::string why;

  friend bool operator==(const BestMoment&, const BestMoment&) = default;
};
ZO_RECORD_STRICT(BestMoment, ZO_F(evidence_ids), ZO_F(why))

}  // namespace zo_contracts::visual
