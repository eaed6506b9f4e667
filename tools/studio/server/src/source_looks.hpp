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

// `look()` (a Result) on a thread of its own, its looks at files bounded by `within` from now
// (zo_basics::looks_within): its result, or, when a look gave no answer, io_error naming the first
// file that did not ("…: Connection timed out (os error 110); no answer within {n} ms"). A look left
// so goes on to its end and its result is dropped: it must own all it touches. A later look at
// that file answers so at once until it ends, so the threads held are one a held file.
template <class Look>
auto look_within(std::chrono::milliseconds within, Look look) -> std::invoke_result_t<Look&> {
  auto got = zo_basics::looks_within(zo_basics::LookBound::for_(within), std::move(look));
  if (!got) return std::unexpected(zo_basics::unanswered_error(got.error().first, got.error().second));
  return std::move(*got);
}

}  // namespace zo_studio
