#pragma once
// A route's looks at the source files of assets, which a source on a mount that stopped answering
// (a dropped NFS hard mount, an SMB share gone, a USB drive retrying) holds in the kernel: answered
// within the route's wait, naming the file that did not answer, while the server keeps serving.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "zo_basics/data_path.hpp"
#include "zo_basics/unless_stopped.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_studio {

// The file a look is at now, told by the look as it goes, read by its caller when it did not answer.
class LookingAt {
 public:
  void at(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
  }
  std::filesystem::path file() const {
    std::lock_guard lock(mutex_);
    return file_;
  }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path file_;
};

// `look(at)` (a Result) on a thread of its own, calling `at.at(file)` before each source file it
// looks at; its result, or past `within` io_error naming the file it was held at ("…: Connection
// timed out (os error 110); no answer within {n} ms"). A look left so goes on to its end and its
// result is dropped: it must own all it touches.
template <class Look>
auto look_within(std::chrono::milliseconds within, Look look) -> std::invoke_result_t<Look&, LookingAt&> {
  auto at = std::make_shared<LookingAt>();
  auto got =
      zo_basics::unless_stopped(nullptr, std::chrono::steady_clock::now() + within,
                                [at, look = std::move(look)](const std::atomic<bool>&) mutable { return look(*at); });
  if (!got) return std::unexpected(zo_basics::silent_file_error(at->file(), within));
  return std::move(*got);
}

}  // namespace zo_studio
