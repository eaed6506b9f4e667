#pragma once
// Where a frame image of a sample or an observation lies. Stored samples name their image relative
// to the project's data root, fresh ones by its full path; either way the file is opened only
// after the data-path check has placed it inside the root.

#include <filesystem>
#include <string_view>

#include "zo_contracts/tool_error.hpp"

namespace zo_person::detail {

// `data_root` need not be canonical (it is resolved here; failure: io_error). A relative
// `image_path` goes through zo_basics::inside_root, a full one through relative_to_root and then
// inside_root, so a path outside the root or through a link leading out of it is refused with
// their invalid_path errors.
zo_contracts::Result<std::filesystem::path> frame_image(const std::filesystem::path& data_root,
                                                        std::string_view image_path);

}  // namespace zo_person::detail
