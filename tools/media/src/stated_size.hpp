#pragma once
// Whether a file still holds all the bytes its header says it has. A muxer that could seek back
// states the file's size once it ends: Matroska and WebM the size of their Segment, FLV a
// "filesize" in its onMetaData, ASF (WMV) the File Size of its File Properties Object. A copy cut short (an interrupted download or copy) keeps that size
// and the header's durations, and ends before it; a whole file whose last packet states no length
// of its own (a held last frame) reaches it. Matroska's is the reading by which ffmpeg's own
// demuxer says "File ended prematurely".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "zo_contracts/tool_error.hpp"

namespace zo_media::detail {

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

namespace zo_media::detail {

// Whether a file's own format says its end is not there yet (a copy under way or stalled, or one
// cut short): an MPEG-TS/M2TS whose size is not a whole number of its packets or whose last packet
// is cut; a RIFF file (AVI, WAV) whose sizes run past the file, or an AVI whose index is missing
// where its header says one follows; an MP3 short of the frames its Xing, Info or VBRI header
// counts; a FLAC short of the samples its STREAMINFO counts, or whose last frame is cut; an Ogg
// whose last page is cut or lacks its end-of-stream mark; any file but a WAV whose last bytes are
// zeros where packets should be (a copy that set its full size first, then fills it); an MP4 or MOV
// whose boxes run past the file or that has no index box (a MOV writes it last); with `still`, a
// JPEG that does not end with its end marker (a photo with a video appended reads whole). False also
// for a file that is not there or not a regular file; a reading that tells nothing of the file is
// the error.
zo_contracts::Result<bool> lacks_its_end(const std::filesystem::path& file, bool still = false);

}  // namespace zo_media::detail
