#include "content_identifier.hpp"

#include <string_view>

#include "byte_reading.hpp"
#include "heif_still.hpp"
#include "jpeg_markers.hpp"
#include "tiff_directory.hpp"

namespace zo_media::detail {

namespace {

constexpr std::uint32_t kExifDirectoryTag = 0x8769, kMakerNoteTag = 0x927C, kAppleContentIdTag = 0x0011;
// An Apple maker note: this mark, two bytes of version, its byte order ("MM" or "II"), then its
// directory; its values' offsets count from the note's start.
constexpr std::string_view kAppleNote{"Apple iOS\0", 10};
constexpr std::size_t kAppleNoteDirectory = 14;
// A maker note's bytes and an identifier's characters read at most (a UUID is 36).
constexpr std::size_t kMostMakerNote = 64u << 10, kMostIdentifier = 256;

}  // namespace

std::optional<std::string> exif_content_identifier(std::span<const std::uint8_t> tiff) {
  const auto ifd0 = TiffDirectory::first(TiffBytes(tiff));
  const TiffEntry* exif_at = ifd0 ? ifd0->find(kExifDirectoryTag) : nullptr;
  const auto exif = exif_at ? ifd0->follow(*exif_at) : std::nullopt;
  const TiffEntry* note_at = exif ? exif->find(kMakerNoteTag) : nullptr;
  const auto note = note_at ? exif->bytes(*note_at, kMostMakerNote) : std::nullopt;
  if (!note || note->size() < kAppleNoteDirectory ||
      std::string_view(reinterpret_cast<const char*>(note->data()), kAppleNote.size()) != kAppleNote)
    return std::nullopt;
  const std::uint8_t* order = note->data() + 12;
  const bool little = order[0] == 'I' && order[1] == 'I';
  if (!little && !(order[0] == 'M' && order[1] == 'M')) return std::nullopt;
  const auto dir = TiffDirectory::at(TiffBytes(*note), little, kAppleNoteDirectory);
  const TiffEntry* id_at = dir ? dir->find(kAppleContentIdTag) : nullptr;
  auto id = id_at ? dir->text(*id_at, kMostIdentifier) : std::nullopt;
  if (id && id->empty()) return std::nullopt;
  return id;
}

zo_contracts::Result<std::optional<std::string>> still_content_identifier(const std::filesystem::path& still) {
  std::optional<std::vector<std::uint8_t>> block;
  if (is_heif_path(still)) {
    block = ZO_TRY(heif_exif_block(still));
  } else {
    const auto f = ZO_TRY(open_bytes(still));
    if (!f) return std::optional<std::string>();
    ByteFile bytes(f->get());
    block = jpeg_exif_block(bytes);
    ZO_TRY(reads_whole(still, bytes));
  }
  return block ? exif_content_identifier(*block) : std::nullopt;
}

}  // namespace zo_media::detail
