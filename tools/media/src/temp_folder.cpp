#include "zo_media/temp_folder.hpp"

#include <stdlib.h>

#include <string>

namespace zo_media {

namespace fs = std::filesystem;

zo_contracts::Result<TempFolder> TempFolder::make(std::string_view prefix) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / (std::string(prefix) + "-XXXXXX")).string();
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  if (!::mkdtemp(tmpl.data())) return std::unexpected(zo_contracts::io_error_errno());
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
