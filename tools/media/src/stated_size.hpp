#pragma once
// Whether a file still holds all the bytes its header says it has. A muxer that could seek back
// states the file's size once it ends: Matroska and WebM the size of their Segment, FLV a
// "filesize" in its onMetaData, ASF (WMV) the File Size of its File Properties Object. A copy cut short (an interrupted download or copy) keeps that size
// and the header's durations, and ends before it; a whole file whose last packet states no length
// of its own (a held last frame) reaches it. Matroska's is the reading by which ffmpeg's own
// demuxer says "File ended prematurely".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "zo_contracts/tool_error.hpp"

namespace zo_media::detail {

// An EBML variable-length integer at `at`: its length in bytes and its value, the length marker
// kept for an element ID and taken off for a size; an all-ones size (unknown) as UINT64_MAX.
struct Vint {
  std::size_t length = 0;
  std::uint64_t value = 0;
};
std::optional<Vint> read_vint(std::span<const std::uint8_t> bytes, std::size_t at, bool keep_marker);

// The end (an offset from the file's start) of the Segment a Matroska file's first bytes `head`
// state: the EBML header element skipped, then any element before the Segment. None when the
// bytes are not Matroska's, or the Segment's size is unknown (a live or streamed file).
std::optional<std::uint64_t> matroska_segment_end(std::span<const std::uint8_t> head);

// The "filesize" an FLV file's first bytes `head` state in their onMetaData script tag; none when
// the bytes are not FLV's, or the tag states none or lies beyond `head`.
std::optional<std::uint64_t> flv_stated_size(std::span<const std::uint8_t> head);

// The File Size an ASF file's first bytes `head` state in its File Properties Object; none when the
// bytes are not ASF's, the file is a broadcast (its size not valid) or the object lies beyond `head`.
std::optional<std::uint64_t> asf_stated_size(std::span<const std::uint8_t> head);

// True: a Matroska, FLV or ASF file whose bytes reach the size its header states; false: one that ends
// before it; none: another format, a header that states no size, a file that is not there or not a
// regular file (a FIFO in its place is not waited on). A reading that tells nothing of the file
// (tells_of_file: descriptors short, an I/O error) is the error.
zo_contracts::Result<std::optional<bool>> holds_stated_size(const std::filesystem::path& file);

}  // namespace zo_media::detail

namespace zo_media::detail {

// Whether an MPEG transport or program stream (`transport`: 188- or 192-byte packets) holds two
// recordings joined end to end (`cat`): the picture's stamps start again part way (a drop of more
// than a second below the latest seen, the 33-bit wrap aside), or, in a transport stream, its
// pictures move to another programme's stream. Sampled at points across the file, each a short
// read. The words naming what was seen, none when nothing was; a read that fails is the error.
zo_contracts::Result<std::optional<std::string>> joined_recordings(const std::filesystem::path& file, bool transport);

}  // namespace zo_media::detail
