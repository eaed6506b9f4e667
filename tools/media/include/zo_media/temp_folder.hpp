#pragma once
// A fresh private folder under the system's temporary folder, for the files of one ffmpeg pass or
// one decoded picture.

#include <filesystem>
#include <string_view>

#include "zo_contracts/tool_error.hpp"

namespace zo_media {

// Made with a name no other process holds ("{prefix}-" and six random characters); removed with
// everything in it when the value goes.
class TempFolder {
 public:
  static zo_contracts::Result<TempFolder> make(std::string_view prefix);
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  TempFolder() = default;
  std::filesystem::path path_;
};

}  // namespace zo_media
