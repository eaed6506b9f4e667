#pragma once
// The scene facts of a model's window reply, read into the closed vocabularies. Nothing the model
// writes makes this fail: what cannot be read becomes unknown or is left out, and every repair
// that changes what the model said leaves an adjustment note.

#include <string>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/visual/scene_facts.hpp"

namespace zo_understanding {

// The record of every repair of one window reply: JSON objects {"kind", …}, members in
// ascending byte order of their names, in the order the repairs were made.
using AdjustmentNotes = std::vector<zo_contracts::json::Value>;

// The facts of the reply's "scene" member (nullptr when the answer has none). `frame_ids` are the
// window's frame ids in order, `known_ids` every id the window offers (frames, local evidence,
// location). Appends its notes to `notes`.
zo_contracts::visual::SceneFacts normalize_scene_facts(const zo_contracts::json::Value* scene,
                                                       const std::vector<std::string>& frame_ids,
                                                       const std::vector<std::string>& known_ids,
                                                       AdjustmentNotes& notes);

// The cited ids (a list of texts; anything else gives none) resolved against the known ids: an
// exact id, or the one known id that ends in ":" and the cited id; with `frames_only` only frame
// ids count. Unresolved ids are dropped silently; repeats kept once, in first-seen order.
std::vector<std::string> resolve_scene_evidence(const zo_contracts::json::Value* cited,
                                                const std::vector<std::string>& frame_ids,
                                                const std::vector<std::string>& known_ids, bool frames_only);

}  // namespace zo_understanding
