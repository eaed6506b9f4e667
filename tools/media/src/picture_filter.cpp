#include "picture_filter.hpp"

#include <fmt/format.h>

#include "zo_media/ffmpeg_backend.hpp"

namespace zo_media::detail {

zo_contracts::Result<std::vector<std::string>> picture_filter_args(const FfmpegBackend& backend,
                                                                   const std::filesystem::path& source, bool still,
                                                                   std::string_view filter) {
  // Without stream groups in this ffprobe the still is read from its first video stream. A simple
  // chain there: ffmpeg sets up a complex graph twice, and a still's colour table is read each time.
  std::optional<TileGrid> grid;
  if (still) grid = ZO_TRY(backend.tile_grid(source));
  if (!grid) return std::vector<std::string>{"-map", "0:v:0", "-vf", std::string(filter)};
  return std::vector<std::string>{"-filter_complex", fmt::format("[0:g:{}]{}[picture]", grid->index, filter), "-map",
                                  "[picture]"};
}

}  // namespace zo_media::detail
