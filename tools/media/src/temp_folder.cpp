#include "zo_media/temp_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "zo_basics/data_path.hpp"

namespace zo_media {

namespace fs = std::filesystem;

namespace {

// A folder for temporary files that could not be had: the path tried and the system's words, then
// where temporary files go and why (TMPDIR as set, or unset).
zo_contracts::ToolError temp_error(const fs::path& tried, const std::error_code& ec) {
  zo_contracts::ToolError e = zo_basics::file_io_error(tried, ec);
  const char* set = std::getenv("TMPDIR");
  e.details = e.details.value_or("") + "; temporary files go to " +
              (set && *set ? "TMPDIR (" + zo_basics::lossy_utf8(set) + ")" : std::string("/tmp (TMPDIR unset)"));
  return e;
}

}  // namespace

zo_contracts::Result<TempFolder> TempFolder::make(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    const char* set = std::getenv("TMPDIR");
    return std::unexpected(temp_error(set && *set ? fs::path(set) : fs::path("/tmp"), ec));
  }
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return std::unexpected(temp_error(base / (std::string(prefix) + "-XXXXXX"), std::error_code(errno, std::system_category())));
  TempFolder t;
  t.path_ = tmpl;
  return t;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace zo_media
