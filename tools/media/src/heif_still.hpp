#pragma once
// HEIC/HEIF stills: this platform's ffmpeg cannot read them, so libheif decodes the primary picture
// (tile grid and rotation applied) into a temporary PNG that ffmpeg then reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/tool_error.hpp"

namespace zo_media::detail {

// Whether the path names a HEIF still by its extension (heic, heif; ASCII case ignored).
bool is_heif_path(const std::filesystem::path& p);

// A decoded HEIF picture in a private temporary folder, removed with the value.
class HeifPng {
 public:
  // A file libheif cannot read gives media_error "{label} 执行失败" with libheif's reason.
  static zo_contracts::Result<HeifPng> decode(const std::filesystem::path& source, std::string_view label);
  HeifPng(HeifPng&& o) noexcept : dir_(std::move(o.dir_)), codec_(std::move(o.codec_)) { o.dir_.clear(); }
  HeifPng& operator=(HeifPng&&) = delete;
  ~HeifPng();

  std::filesystem::path png() const { return dir_ / "picture.png"; }
  // The codec of the file's pictures by its brand ("hevc", "av1"), absent when unknown.
  const std::optional<std::string>& codec() const { return codec_; }

 private:
  HeifPng() = default;
  std::filesystem::path dir_;
  std::optional<std::string> codec_;
};

}  // namespace zo_media::detail
