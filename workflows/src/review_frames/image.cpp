/*
 * Opens a frame file, picks the JPEG or PNG decoder by the leading bytes rather than the file
 * name, and returns RGB pixels or an error text.
 */
#include "review_frames/image.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace zo_workflows::review_frames {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Handed to both decoders as their size check: a text refuses the picture, nullopt accepts it. A
// side of exactly kMaxFrameSide still passes.
std::optional<std::string> size_refusal(std::uint32_t w, std::uint32_t h) {
  if (w > kMaxFrameSide || h > kMaxFrameSide)
    return fmt::format("picture of {} x {} pixels is larger than {} pixels on a side", w, h, kMaxFrameSide);
  return std::nullopt;
}

}  // namespace

zo_media::CodecResult<zo_media::Pixels> read_rgb(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::array<unsigned char, 8> head{};
  const std::size_t got = std::fread(head.data(), 1, head.size(), f.get());
  // The decoders read from the current position, so the signature bytes must be handed back first.
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  static constexpr std::array<unsigned char, 8> kPng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Checking got keeps a file shorter than the signature from matching on the zeros that fill
  // head.
  if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff)
    return zo_media::decode_jpeg(f.get(), zo_media::PixelFormat::rgb, size_refusal);
  if (got == kPng.size() && head == kPng) return zo_media::decode_png(f.get(), size_refusal);
  return std::unexpected(std::string("the image format could not be determined"));
}

}  // namespace zo_workflows::review_frames
