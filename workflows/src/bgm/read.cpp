/*
 * Streams an already opened song file piece by piece into an atomic target file, with a size
 * limit.
 */
#include "bgm/read.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "zo_basics/atomic_write.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::bgm::detail {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;

Result<void> copy_capped(const zo_basics::Fd& fd, const fs::path& source, const fs::path& target,
                         std::uintmax_t max_bytes, const fs::path& root) {
  zo_basics::AtomicFile out = ZO_TRY(zo_basics::AtomicFile::create(target, zo_basics::Sync::full, root));
  std::optional<ToolError> write_failed;
  auto copied = zo_basics::read_regular(fd, max_bytes, [&](std::string_view piece) {
    auto written = out.write(piece);
    if (!written) write_failed = std::move(written).error();
    // Returning false stops the read after the first failed write.
    return !write_failed;
  });
  // Tested before the read's own result, so a full disk is reported against the target and not as
  // a fault of the source.
  if (write_failed) return std::unexpected(std::move(*write_failed));
  if (!copied) {
    if (copied.error().kind == zo_basics::ReadFault::Kind::too_large)
      return std::unexpected(
          ToolError("source_too_large", "音频文件太大").with_details(plans::unreadable_text(copied.error())));
    return std::unexpected(zo_basics::file_io_error(source, copied.error().error, root));
  }
  // Reached only when all pieces were read and written; an earlier return leaves the target
  // uncommitted.
  return out.commit();
}

}  // namespace zo_workflows::bgm::detail
