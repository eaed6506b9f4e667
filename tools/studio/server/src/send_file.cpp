/*
 * Turns one file on disk into an HTTP response, honouring the modification-date conditions and a
 * single byte range. The path is opened once, and type, identity, location, size and date are then
 * taken from that descriptor, so they describe the file whose bytes are sent even if the name is
 * replaced meanwhile. The date conditions are settled first, then the range, and last the headers
 * and the slice of the file to send. The helpers for dates and ranges work on text and numbers
 * alone and touch no file.
 */
#include "zo_studio/send_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_studio/api_error.hpp"
#include "zo_studio/static_files.hpp"

namespace zo_studio {

namespace {

// Accepts only a string that is a decimal number from end to end: a sign, a blank, trailing text
// or a value beyond 64 bits gives nullopt, as does an empty string.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Types a browser shows without running anything: raster pictures, video, sound and JSON. SVG is
// a picture that can hold script.
bool passive_type(std::string_view type) {
  // Must come before the prefix test, which would let SVG through as "image/".
  if (type == "image/svg+xml") return false;
  return type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/") ||
         type == "application/json";
}

}  // namespace

// The fixed "GMT" is right because gmtime_r breaks the time down in UTC: 0 gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise.
  std::string s(trim_ows(text));
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, as a failed attempt may have filled some fields already.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // The whole text must be used up, so a date followed by anything else is no match; timegm
    // reads the fields as UTC whatever the server's time zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// A header that is malformed, or in another unit than bytes, yields a default ByteRange rather
// than an error. Both ends of a part are inclusive and lie below `size`.
ByteRange parse_range(std::string_view header, std::uint64_t size) {
  header = trim_ows(header);
  if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes=")) return {};
  std::string_view set = header.substr(6);
  std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> specs;
  while (true) {
    auto comma = set.find(',');
    std::string_view spec = trim_ows(set.substr(0, comma));
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view a = trim_ows(spec.substr(0, dash)), b = trim_ows(spec.substr(dash + 1));
    auto first = number(a), last = number(b);
    // An empty side is allowed, but not both; a side that has text must be a number.
    if ((!a.empty() && !first) || (!b.empty() && !last) || (!first && !last)) return {};
    if (first && last && *last < *first) return {};
    specs.emplace_back(first, last);
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  // Decided only after every spec has parsed, so one bad spec among several makes the header
  // malformed, not multipart.
  if (specs.size() > 1) return {ByteRange::Kind::multipart};
  auto [first, last] = specs.front();
  ByteRange r{ByteRange::Kind::part};
  if (!first) {  // a suffix: the last n bytes
    if (*last == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
    // With size 1000, "-200" gives 800-999 and "-5000" gives the whole file, 0-999.
    r.first = *last >= size ? 0 : size - *last;
    r.last = size - 1;
    return r;
  }
  // Also catches each start on an empty file, so `size - 1` below cannot wrap around.
  if (*first >= size) return {ByteRange::Kind::unsatisfiable};
  r.first = *first;
  // An open or too distant end stops at the last byte: "900-5000" of 1000 bytes becomes 900-999.
  r.last = last && *last < size ? *last : size - 1;
  return r;
}

Response send_file(const std::filesystem::path& path, const Request& req,
                   const std::optional<std::filesystem::path>& within) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return ApiError(zo_contracts::ToolError("source_missing", "媒体文件不存在")).into_response();

  // The name was judged above; what is served is judged again on the descriptor it is read from,
  // which never waits (a FIFO swapped in) and is never kernel state.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == EACCES || errno == ENOTDIR)) return Response(404);
  // Any other failure (descriptors short above all) is named with the file.
  auto failed = [&path] {
    // Reads errno when called, so it must run right after the call that failed.
    return ApiError(zo_basics::file_io_error(path, std::error_code(errno, std::system_category()))).into_response();
  };
  if (fd < 0) return failed();
  auto body = std::make_shared<FileBody>();
  body->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed();
  if (!S_ISREG(st.st_mode) || zo_basics::on_pseudo_file_system(fd)) return Response(404);
  body->device = static_cast<std::uint64_t>(st.st_dev);
  body->inode = static_cast<std::uint64_t>(st.st_ino);
  if (within) {
    std::error_code ec;
    // The kernel's link for the descriptor names the file really opened, with symbolic links in
    // `path` resolved, so a link leading out of `within` is refused.
    std::filesystem::path real =
        std::filesystem::read_symlink(std::filesystem::path("/proc/self/fd") / std::to_string(fd), ec);
    if (ec || !zo_basics::path_starts_with(real, *within))
      return ApiError(zo_contracts::ToolError("invalid_path", "只能读取项目媒体产物")).into_response();
  }
  if (auto held = held_body_read(body->device, body->inode))
    return ApiError(zo_basics::silent_file_error(path, *held)).into_response();
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds, as HTTP dates carry no fraction: a client sending back the last-modified it got
  // compares equal and gets 304.
  std::time_t modified = st.st_mtim.tv_sec;
  std::string last_modified = http_date(modified);

  auto base = [&](unsigned status) {
    Response r(status);
    r.header("last-modified", last_modified);
    r.header("accept-ranges", "bytes");
    return r;
  };

  if (const std::string* h = req.header("if-unmodified-since")) {
    // A date that does not parse is ignored, as if the header were absent.
    if (auto since = parse_http_date(*h); since && modified > *since) return base(412);
  }
  if (const std::string* h = req.header("if-modified-since");
      h && (req.method == Method::get || req.method == Method::head)) {
    if (auto since = parse_http_date(*h); since && modified <= *since) return base(304);
  }

  ByteRange range;
  if (const std::string* h = req.header("range")) range = parse_range(*h, size);
  switch (range.kind) {
    case ByteRange::Kind::multipart: {
      Response r = base(416);
      r.header("content-type", "text/plain; charset=utf-8");
      r.body = "Cannot serve multipart range requests";
      return r;
    }
    case ByteRange::Kind::unsatisfiable: {
      Response r = base(416);
      r.header("content-range", fmt::format("bytes */{}", size));
      return r;
    }
    case ByteRange::Kind::part:
    case ByteRange::Kind::whole:
      break;
  }

  Response r = base(range.kind == ByteRange::Kind::part ? 206 : 200);
  const std::string_view type = content_type_for(path);
  r.header("content-type", std::string(type));
  // The type comes from the name alone: a browser must not guess a page from the bytes.
  r.header("x-content-type-options", "nosniff");
  // Whoever wrote a project's file, it never runs script at the studio's origin: opened as a page
  // it is sandboxed, and anything but a passive type is a download.
  r.header("content-security-policy", "sandbox");
  if (!passive_type(type)) r.header("content-disposition", "attachment");
  if (range.kind == ByteRange::Kind::part) {
    r.header("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    body->offset = range.first;
    // `last` is inclusive, hence the + 1: 900-999 is 100 bytes.
    body->size = range.last - range.first + 1;
  } else {
    body->size = size;
  }
  r.file = std::move(body);
  // HEAD goes the same way as GET, so its status and headers match.
  r.head_only = req.method == Method::head;
  return r;
}

}  // namespace zo_studio
