/*
 * Answers GET and HEAD requests with files from under the web root. serve_static turns the request
 * path into a relative path of plain segments, has it resolved through links and checked against
 * the root, and then either sends the file, redirects a folder to its slash form, or falls back to
 * the folder's index.html. The response carries an open descriptor with its size and identity
 * rather than bytes, so sending happens later. Almost every refusal is the same bare 404.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <utility>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_contracts/text.hpp"
#include "zo_studio/api_error.hpp"

#include "zo_studio/static_files.hpp"

namespace zo_studio {

namespace {

// Keys are lower case with the dot, because content_type_for folds the extension before comparing.
// The count must equal the rows: a larger one would add empty pairs, and a file without an
// extension would match one and get an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".m4v", "video/x-m4v"},
    {".mkv", "video/x-matroska"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".aac", "audio/aac"},
    {".flac", "audio/flac"},
    {".ogg", "audio/ogg"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".m4a", "audio/mp4"},
    {".pdf", "application/pdf"},
    {".webmanifest", "application/manifest+json"},
}};

Response not_found() { return Response(404); }

// The file's canonical path when it lies inside the canonical web root: a link is followed only
// as far as the web root reaches.
std::optional<std::filesystem::path> inside_web_root(const std::filesystem::path& root, const std::filesystem::path& p) {
  std::error_code ec;
  // The root is resolved too, since a link in its own path would otherwise make every file inside
  // it look foreign.
  auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  // Resolving fails for a path that does not exist, so a missing file and one that leads outside
  // give the same nullopt.
  auto real = std::filesystem::canonical(p, ec);
  if (ec || !zo_basics::path_starts_with(real, real_root)) return std::nullopt;
  return real;
}

Response file_response(const std::filesystem::path& file, const Request& req) {
  // Judged again on the descriptor that is served: a FIFO swapped in is refused, never waited on.
  auto opened = zo_basics::open_resource(file);
  if (!opened) return not_found();
  auto body = std::make_shared<FileBody>();
  // Ownership of the descriptor moves to the body, which outlives this function inside the
  // response.
  body->fd = opened->release();
  struct stat st {};
  // Size and identity are read from the descriptor, not the path, so they describe the file that
  // was opened even if the path is replaced meanwhile.
  if (::fstat(body->fd, &st) != 0) return not_found();
  body->size = static_cast<std::uint64_t>(st.st_size);
  body->device = static_cast<std::uint64_t>(st.st_dev);
  body->inode = static_cast<std::uint64_t>(st.st_ino);
  if (auto held = held_body_read(body->device, body->inode))
    return ApiError(zo_basics::silent_file_error(file, *held)).into_response();
  Response r(200);
  r.header("content-type", std::string(content_type_for(file)));
  // Browsers then keep to the declared type instead of guessing one from the content.
  r.header("x-content-type-options", "nosniff");
  r.file = std::move(body);
  r.head_only = req.method == Method::head;
  return r;
}

}  // namespace

// Only the last extension counts, with ASCII letters folded: "a.JPG" gives ".jpg" and image/jpeg,
// while "a.tar.gz" gives ".gz", which has no row and falls to the default.
std::string_view content_type_for(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

Response serve_static(const std::filesystem::path& web_root, const Request& req) {
  if (req.method != Method::get && req.method != Method::head) {
    Response r(405);
    r.header("allow", "GET,HEAD");
    return r;
  }
  std::string_view raw = req.path();
  if (!raw.starts_with('/')) return not_found();
  std::string decoded = percent_decode(raw);

  // Built piece by piece from plain names only, so nothing can climb out of the web root.
  std::filesystem::path rel;
  // Splitting comes after decoding, so an escaped slash or an escaped ".." is judged like a plain
  // one.
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") return not_found();
    if (zo_contracts::text::has_control(seg)) return not_found();
    // Empty and "." segments are dropped: "/a//./b/" becomes "a/b".
    if (!seg.empty() && seg != ".") rel /= std::string(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto full = inside_web_root(web_root, rel.empty() ? web_root : web_root / rel);
  if (!full) return not_found();

  struct stat st {};
  if (::stat(full->c_str(), &st) != 0) return not_found();
  if (S_ISREG(st.st_mode)) return file_response(*full, req);
  if (!S_ISDIR(st.st_mode)) return not_found();
  // Without the final slash a browser would resolve the page's relative links against the parent
  // folder. The raw path is reused so its escapes survive.
  if (!raw.ends_with('/')) {
    Response r(307);
    r.header("location", same_site_location(std::string(raw) + "/"));
    return r;
  }
  // Checked anew, as index.html may itself be a link leading out of the root.
  auto index = inside_web_root(web_root, *full / "index.html");
  if (!index || ::stat(index->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  return file_response(*index, req);
}

}  // namespace zo_studio
