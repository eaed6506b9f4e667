#pragma once
// The static web interface: the files under the web root as the fallback of every request that
// matches no route.

#include <filesystem>
#include <string_view>

#include "zo_studio/http.hpp"

namespace zo_studio {

// The static web interface under `web_root`: GET and HEAD only (else 405, Allow "GET,HEAD"); a path
// that leaves the root or holds a control character answers 404; a file answers its bytes with a
// type chosen by its extension (and "nosniff"); a directory answers its "index.html" when the path
// ends with "/", else 307 to the path with "/".
Response serve_static(const std::filesystem::path& web_root, const Request& req);

// The content type for a file name's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace zo_studio
