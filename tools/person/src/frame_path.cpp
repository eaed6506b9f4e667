/*
 * Resolves a frame's image path, relative or full, to a file checked to lie inside the data root.
 */
#include "frame_path.hpp"

#include "zo_basics/data_path.hpp"

namespace zo_person::detail {

namespace fs = std::filesystem;
using zo_contracts::Result;

Result<fs::path> frame_image(const fs::path& data_root, std::string_view image_path) {
  const fs::path root = ZO_TRY(zo_basics::data_root(data_root));
  const fs::path given(image_path);
  if (given.is_relative()) return zo_basics::inside_root(root, image_path);
  // Reduced to its part below the root, a full path passes the same final check.
  const std::string rel = ZO_TRY(zo_basics::relative_to_root(root, given));
  return zo_basics::inside_root(root, rel);
}

}  // namespace zo_person::detail
