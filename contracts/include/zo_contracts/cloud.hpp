#pragma once
// The exact float form of cloud documents: every 64-bit float travels as {"$f64":"<16 hex digits>"}.

#include "zo_contracts/json/value.hpp"

namespace zo_contracts::cloud {

// Replaces every float of the value by its exact form.
json::Value exact(json::Value v);
// Turns every well-formed exact form of a finite float back into that float.
json::Value from_exact(json::Value v);

}  // namespace zo_contracts::cloud
