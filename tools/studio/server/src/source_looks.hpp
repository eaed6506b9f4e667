#pragma once
// A route's looks at the source files of assets, which a source on a mount that stopped answering
// (a dropped NFS hard mount, an SMB share gone, a USB drive retrying) holds in the kernel: answered
// within the route's wait, naming the file that did not answer, while the server keeps serving.

#include <chrono>
#include <filesystem>
#include <utility>

#include "zo_basics/file_look.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_studio {

// `look()` (a Result) on the caller's thread, its looks at files bounded by `within` from now
// (zo_basics::look_at): its result, or, when a look gave no answer, io_error naming the first file
// that did not ("…: Connection timed out (os error 110); no answer within {n} ms"). A look left so
// goes on to its end on a thread of its own, one a file, and its result is dropped; a later look
// at that file answers so at once until it ends.
template <class Look>
auto look_within(std::chrono::milliseconds within, Look look) -> std::invoke_result_t<Look&> {
  const zo_basics::ScopedLookBound bound(zo_basics::LookBound::for_(within));
  auto got = look();
  if (const auto& unanswered = bound.unanswered())
    return std::unexpected(zo_basics::unanswered_error(unanswered->first, unanswered->second));
  return got;
}

}  // namespace zo_studio
