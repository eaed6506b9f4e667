#include "zo_contracts/cloud/records.hpp"

#include <fmt/format.h>

namespace zo_contracts::json {

using zo_contracts::cloud::RunDone;

// {"Ok": any value} or {"Err": ToolError}, nothing else.
void Custom<RunDone>::read(In& in, const Value& v, RunDone& out) {
  static constexpr std::string_view names[] = {"Ok", "Err"};
  if (!v.is_object()) in.invalid_type(v, "enum Result");
  const Object& members = v.as_object();
  if (members.size() != 1) in.invalid_value(fmt::format("an object of {} members", members.size()), "Ok or Err");
  const auto& [key, value] = members.front();
  in.push_key(key);
  if (key == "Ok") {
    Value result;
    in.read(value, result);
    out.result = std::move(result);
  } else if (key == "Err") {
    ToolError error;
    in.read(value, error);
    out.result = std::unexpected(std::move(error));
  } else {
    in.pop();
    in.unknown_variant(key, names);
  }
  in.pop();
}

void Custom<RunDone>::write(Writer& w, const RunDone& d) {
  w.begin_object();
  if (d.result) w.member("Ok", *d.result);
  else w.member("Err", d.result.error());
  w.end_object();
}

}  // namespace zo_contracts::json
