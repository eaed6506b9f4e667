#include "zo_contracts/cloud/records.hpp"

namespace zo_contracts::json {

using zo_contracts::cloud::RunDone;

// {"Ok": any value} or {"Err": ToolError}, nothing else.
void Custom<RunDone>::read(In& in, const Value& v, RunDone& out) {
  Value result;
  ToolError error;
  if (read_result_form(in, v, result, error)) {
    out.result = std::move(result);
  } else {
    out.result = std::unexpected(std::move(error));
  }
}

void Custom<RunDone>::write(Writer& w, const RunDone& d) {
  w.begin_object();
  if (d.result) w.member("Ok", *d.result);
  else w.member("Err", d.result.error());
  w.end_object();
}

}  // namespace zo_contracts::json
