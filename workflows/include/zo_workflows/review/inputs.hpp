#pragma once
// What the review layers are given besides the project: the plan's script with its fill, and the
// capture times of the project's assets.

#include <cstdint>
#include <map>
#include <string>

#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/script.hpp"

namespace zo_workflows::review {

// The plan's script and its fill, which always come together (borrowed).
struct ScriptAndFill {
  const zo_contracts::creative::CreativeScript& script;
  const zo_contracts::creative::ScriptFill& fill;
};

// Asset id → capture time as local wall-clock seconds; assets without one are left out.
using CaptureTimes = std::map<std::string, std::int64_t, std::less<>>;

}  // namespace zo_workflows::review
