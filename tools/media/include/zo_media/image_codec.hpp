#pragma once
// JPEG and PNG pictures as interleaved 8-bit pixels (libjpeg, libpng): decoded from bytes or an
// open file, encoded into an open file. A failure is the codec's text (the library's message, or
// one of the texts below); callers wrap it into their own errors. Opening and closing the files is
// the caller's part.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zo_media {

// The channels of one pixel, a byte each.
enum class PixelFormat : std::uint8_t { gray = 1, rgb = 3, rgba = 4 };

inline constexpr std::size_t channels_of(PixelFormat f) { return static_cast<std::size_t>(f); }

// Row-major interleaved pixels, no padding between rows.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Pixels owned elsewhere, `stride` bytes from the start of one row to the next.
struct PixelRows {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::rgb;
};

template <class T>
using CodecResult = std::expected<T, std::string>;

// Asked with the size a picture's header gives, before anything of that size is allocated: a text
// refuses the picture with it, nothing lets it be decoded.
using SizeCheck = std::function<std::optional<std::string>(std::uint32_t width, std::uint32_t height)>;

// The codec's own texts where a library cannot even start.
inline constexpr std::string_view kPngDecoderUnavailable = "cannot start the PNG decoder";
inline constexpr std::string_view kPngEncoderUnavailable = "cannot start the PNG encoder";

// How a JPEG's subsampled chroma is brought to full size: libjpeg's smoothing, or each sample
// repeated over the pixels it covers (as ffmpeg's conversion of its decoded picture to RGB does).
enum class ChromaUpsampling : std::uint8_t { smooth, repeat };

// The start of the text of a JPEG whose decode ended early, the rest of its picture made up (its
// file or a scan's data cut short); the library's warning follows. Decoding and checking fail so.
// Corrupt bytes the decoder reads past are no failure.
inline constexpr std::string_view kJpegDamaged = "damaged JPEG data: ";
bool is_damage(std::string_view codec_text);

// A JPEG picture as grey (its luma) or RGB; other formats are refused.
CodecResult<Pixels> decode_jpeg(std::string_view bytes, PixelFormat format, const SizeCheck& check);
// With `at_least` (width, height of the picture as stored), at the smallest of the codec's scales
// (an eighth of its size to the whole) at which both sides are still at least that.
CodecResult<Pixels> decode_jpeg(std::FILE* file, PixelFormat format, const SizeCheck& check,
                                ChromaUpsampling chroma = ChromaUpsampling::smooth,
                                std::optional<std::pair<std::uint32_t, std::uint32_t>> at_least = std::nullopt);

// Reads all of a JPEG's compressed data, its pixels made at an eighth of its size only: fails where
// decoding it would.
CodecResult<void> check_jpeg(std::FILE* file);

// A PNG picture as 8-bit RGB: palettes and low-depth grey expanded, 16 bits scaled, grey copied to
// all three channels, alpha dropped (a tRNS chunk is not expanded, so it adds none).
CodecResult<Pixels> decode_png(std::FILE* file, const SizeCheck& check);

// Grey or RGB rows as a baseline JPEG of `quality` (1 to 100, IJG scaling); RGBA is refused.
CodecResult<void> encode_jpeg(std::FILE* file, const PixelRows& rows, int quality);

// Grey, RGB or RGBA rows as an 8-bit non-interlaced PNG; `compression_level` (zlib's 0 to 9)
// absent keeps libpng's default.
CodecResult<void> encode_png(std::FILE* file, const PixelRows& rows, std::optional<int> compression_level = {});

// What `encode` writes to its stream, kept in memory, so that the file it goes to is written
// through the atomic writer (which names the file and a full disk); the encoder's failure otherwise.
CodecResult<std::string> encoded(const std::function<CodecResult<void>(std::FILE*)>& encode);

}  // namespace zo_media
