#pragma once
// One adjustment note of a window reply, as a record.

#include <cstdint>
#include <optional>
#include <string>

#include "zo_contracts/json/record.hpp"
#include "zo_understanding/scene_facts.hpp"

namespace zo_understanding {

// One repair of a reply: what was done, to which member (its path under "scene") or claim (its
// place among the reply's claims), what was there and what is there now.
struct AdjustmentNote {
  std::string kind;
  std::optional<std::string> scene = std::nullopt;
  std::optional<zo_contracts::json::Value> was = std::nullopt;
  std::optional<std::uint64_t> index = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::uint64_t> claim = std::nullopt;
  std::optional<std::string> now = std::nullopt;
  std::optional<std::uint64_t> attempts = std::nullopt;  // of the model call
};
ZO_RECORD(AdjustmentNote, ZO_F(kind), ZO_F(scene).skip(), ZO_F(was).skip(), ZO_F(index).skip(),
          ZO_F(reason).skip(), ZO_F(claim).skip(), ZO_F(now).skip(), ZO_F(attempts).skip())

// Appends the note as its JSON object.
void add_note(AdjustmentNotes& notes, const AdjustmentNote& note);

}  // namespace zo_understanding
