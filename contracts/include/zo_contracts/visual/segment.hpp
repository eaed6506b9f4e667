#pragma once
// A described window: the segment names the window and its span, and carries the window output
// flat, its five keys beside the segment's own in one object. A segment has no array form.
//
// Reading order (so errors come out in a fixed precedence): the segment's own keys are read as
// they come, a repeated one failing at once, every other key set aside; then a missing `id`, then
// a missing `range`; only then is the window output read from the keys set aside, where keys
// other than its five are dropped unread.

#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/visual/claim.hpp"
#include "zo_contracts/visual/scene_facts.hpp"

namespace zo_contracts::visual {

// What the model says about one window. Never read or written on its own, only inside a segment.
struct VisualWindowOutput {
  std::string title;
  std::string description;
  std::vector<VisualClaim> claims;
  std::vector<std::string> uncertainties;
  SceneFacts scene;

  friend bool operator==(const VisualWindowOutput&, const VisualWindowOutput&) = default;
};
ZO_RECORD(VisualWindowOutput, ZO_F(title), ZO_F(description), ZO_F(claims), ZO_F(uncertainties), ZO_F(scene).def())

struct VisualSegment {
  std::string id;
  analysis::TimeRange range;
  VisualWindowOutput output;
  // One text of extra search terms; left out of the output when absent, never written as null.
  std::optional<std::string> search_terms;

  friend bool operator==(const VisualSegment&, const VisualSegment&) = default;
};

}  // namespace zo_contracts::visual

template <>
struct zo_contracts::json::Custom<zo_contracts::visual::VisualSegment> {
  static void read(In& in, const Value& v, zo_contracts::visual::VisualSegment& out);
  static void write(Writer& w, const zo_contracts::visual::VisualSegment& s);
};
