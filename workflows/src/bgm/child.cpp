#include "bgm/child.hpp"

#include <cstddef>
#include <utility>

#include "zo_contracts/text.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_workflows::bgm {

namespace fs = std::filesystem;
namespace text = zo_contracts::text;
using zo_contracts::Result;

namespace {

// Bytes of standard output kept (its end, where the answer is) and of standard error (its start,
// which the details show).
constexpr std::size_t kStdoutKeep = 4 << 20;
constexpr std::size_t kStderrKeep = 64 << 10;
constexpr std::size_t kDetailChars = 2000;

}  // namespace

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::string Captured::stderr_details() const {
  return text::first_chars(text::lossy_utf8(stderr_bytes), kDetailChars);
}

Result<Captured> run_watched(const zo_basics::Command& cmd, std::string_view label, const ToolWatch& watch) {
  zo_basics::RunWatch limits{watch.stop, watch.time_limit, kStdoutKeep, kStderrKeep};
  zo_basics::WatchedOutput run = ZO_TRY(zo_media::run_watched(cmd, label, limits));
  Captured c;
  c.stdout_bytes = std::move(run.stdout_bytes);
  c.stderr_bytes = std::move(run.stderr_bytes);
  c.status = zo_basics::ExitStatus{run.exit_code, run.signaled, run.signal};
  c.timed_out = run.timed_out;
  return c;
}

}  // namespace zo_workflows::bgm
