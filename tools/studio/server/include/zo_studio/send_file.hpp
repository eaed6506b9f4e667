#pragma once
// The file responder of the media routes: one file answered for one request, streamed from disk.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zo_studio/http.hpp"

namespace zo_studio {

// Answers the file at `path` (absolute) for `req`: not a regular file → source_missing
// "媒体文件不存在" (404). Otherwise GET and HEAD with the content type of the extension,
// Last-Modified, Accept-Ranges "bytes" and Content-Length; If-Unmodified-Since (412) and
// If-Modified-Since (304) honoured; one byte range answers 206 with Content-Range, an unsatisfiable
// range 416, several ranges 416 "Cannot serve multipart range requests". Always under
// "Content-Security-Policy: sandbox"; a type other than a raster picture, video, sound or JSON
// (SVG included) is also "Content-Disposition: attachment". A file that cannot be opened
// answers 404 when missing or unreadable, else 500, with an empty body.
// With `within` (canonical), the file opened must lie in that folder, judged by the real path of
// its descriptor, component by component: else invalid_path "只能读取项目媒体产物" (400).
Response send_file(const std::filesystem::path& path, const Request& req,
                   const std::optional<std::filesystem::path>& within = std::nullopt);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);
// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime); absent when malformed.
std::optional<std::time_t> parse_http_date(std::string_view text);

// A Range header against a file size: the first and last byte, or why it cannot be served.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable, multipart } kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// A header that is not a valid "bytes=" range set is ignored (the whole file).
ByteRange parse_range(std::string_view header, std::uint64_t size);

}  // namespace zo_studio
