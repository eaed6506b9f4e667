#include "picture_filter.hpp"

#include <fmt/format.h>

#include "zo_media/ffmpeg_backend.hpp"

namespace zo_media::detail {

zo_contracts::Result<std::vector<std::string>> picture_filter_args(const FfmpegBackend& backend,
                                                                   const std::filesystem::path& source, bool still,
                                                                   std::string_view filter) {
  if (!still) return std::vector<std::string>{"-map", "0:v:0", "-vf", std::string(filter)};
  std::string stream = "0:v:0";
  // Without stream groups in this ffprobe the still is read from its first video stream.
  if (auto grid = ZO_TRY(backend.tile_grid(source))) stream = fmt::format("0:g:{}", grid->index);
  return std::vector<std::string>{"-filter_complex", fmt::format("[{}]{}[picture]", stream, filter), "-map",
                                  "[picture]"};
}

}  // namespace zo_media::detail
