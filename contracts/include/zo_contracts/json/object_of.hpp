#pragma once
// A generic object from a fixed list of members, for the ad-hoc objects of run logs and
// transcripts:
//   json::object_of({{"role", "user"}, {"text", text}})
// The keys end up in ascending byte order with one entry per key (the last of equal keys wins),
// exactly as Value::set keeps them, whatever order they are listed in.

#include <initializer_list>
#include <utility>

#include "zo_contracts/json/value.hpp"

namespace zo_contracts::json {

inline Value object_of(std::initializer_list<Member> members) {
  Object o(members);
  normalize_object(o);
  return Value(std::move(o));
}

}  // namespace zo_contracts::json
