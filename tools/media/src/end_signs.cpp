#include "end_signs.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "byte_reading.hpp"
#include "stated_size.hpp"
#include "zo_media/probe.hpp"

namespace zo_media::detail {
namespace {

// Bytes at the end of a file that, all zeros, are taken for a copy not yet filled.
constexpr std::size_t kZeroTail = 4096;
// Chunks of a RIFF file walked at most, and the bytes read at once while walking frames.
constexpr int kRiffChunks = 256;
constexpr std::size_t kFrameChunk = 1 << 20;
// The largest Ogg page, and the bytes a FLAC file's last frame is looked for in when its
// STREAMINFO states no largest frame.
constexpr std::size_t kOggPageMax = 27 + 255 + 255 * 255;
constexpr std::size_t kFlacTailDefault = 1 << 20;
// The bytes at a file's end looked at for its last packets, pack or cluster.
constexpr std::size_t kTailBytes = 1 << 20;

// One open file read by offsets, through the readers' home (its faults included).
struct OpenFile {
  const std::filesystem::path& path;
  ByteFile& bytes;
  std::uint64_t size = 0;

  zo_contracts::Result<std::vector<std::uint8_t>> read(std::uint64_t from, std::size_t n) const {
    if (from >= size) return std::vector<std::uint8_t>();
    return read_at(path, bytes, from, std::size_t(std::min<std::uint64_t>(n, size - from)));
  }
  // The last `n` bytes at most, and where they start.
  zo_contracts::Result<std::pair<std::uint64_t, std::vector<std::uint8_t>>> tail(std::size_t n) const {
    const std::uint64_t from = size > n ? size - n : 0;
    return std::pair{from, ZO_TRY(read(from, n))};
  }
};

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

EndSign lacks_if(bool lacks) { return lacks ? EndSign::lacks : EndSign::whole; }

// MPEG-TS and M2TS: packets whole, the last one synced, and the last PES of each stream whole (its
// stated length met, or, unbounded, its last packet padded to its end as a muxer pads a PES it
// ends). A counter's gap tells of bytes lost or two recordings joined, not of the end. No count
// states the file's end, so a cut on a packet that ends a PES looks whole: at best none.
zo_contracts::Result<EndSign> ts_sign(const OpenFile& f, std::size_t packet, std::size_t sync_at) {
  if (f.size % packet != 0) return EndSign::lacks;
  const std::size_t span = kTailBytes / packet * packet;
  const auto [from, tail] = ZO_TRY(f.tail(span));
  if (tail.size() < packet || tail[tail.size() - packet + sync_at] != 0x47) return EndSign::lacks;
  struct Stream {
    bool begun = false;        // a PES start seen in the tail
    std::uint64_t stated = 0;  // its stated length past the first six bytes (0: unbounded)
    std::uint64_t held = 0;    // its bytes seen
    bool padded_last = false;  // its last packet padded
  };
  std::vector<std::pair<std::uint32_t, Stream>> streams;
  auto stream_of = [&](std::uint32_t pid) -> Stream& {
    for (auto& [p, s] : streams)
      if (p == pid) return s;
    return streams.emplace_back(pid, Stream{}).second;
  };
  for (std::size_t at = 0; at + packet <= tail.size(); at += packet) {
    const std::uint8_t* p = tail.data() + at + sync_at;
    if (p[0] != 0x47) return EndSign::lacks;
    const std::uint32_t pid = (std::uint32_t(p[1] & 0x1F) << 8) | p[2];
    const std::uint8_t control = p[3] >> 4 & 3;
    if (pid < 0x20 || pid == 0x1FFF || !(control & 1)) continue;  // tables, padding, no payload
    std::size_t payload = 4;
    bool padded = false;  // an adaptation field shortens its payload
    if (control & 2) {
      payload += 1 + std::size_t(p[4]);
      padded = true;  // stuffing, or a clock reference: a PES cut there may be told by another stream
    }
    if (payload > 188) return EndSign::lacks;
    Stream& s = stream_of(pid);
    const std::uint8_t* data = p + payload;
    const std::size_t n = 188 - payload;
    if (p[1] & 0x40) {
      // A PES begins: the one before it on this stream had to be whole.
      if (s.begun && s.stated && s.held < s.stated) return EndSign::lacks;
      if (n < 6 || data[0] != 0 || data[1] != 0 || data[2] != 1) {
        s = Stream{};
        continue;
      }
      s.begun = true;
      s.stated = be16(data + 4);
      s.held = n - 6;
    } else {
      s.held += n;
    }
    s.padded_last = padded;
  }
  for (const auto& [pid, s] : streams) {
    if (!s.begun) continue;
    if (s.stated ? s.held < s.stated : !s.padded_last) return EndSign::lacks;
  }
  return EndSign::none;
}

// RIFF: AVI, WAV and WebP, each chunk within the sizes the file states and within the file, an AVI's
// index where its header says one follows. A WAV's samples say nothing of its end (silence is
// zeros): one that ends in zeros, as a copy that set its full size first leaves it, is none.
zo_contracts::Result<EndSign> riff_sign(const OpenFile& f, bool avi, bool wav) {
  const auto head = ZO_TRY(f.read(0, 12));
  const std::uint64_t riff_end = 8 + std::uint64_t(le32(head.data() + 4));
  if (riff_end > f.size) return EndSign::lacks;
  bool has_index_flag = false, movi = false, index = false;
  std::uint64_t at = 12;
  for (int i = 0; i < kRiffChunks && at + 8 <= riff_end; ++i) {
    const auto chunk = ZO_TRY(f.read(at, 24));
    if (chunk.size() < 8) return EndSign::lacks;
    if (all_zero(std::span(chunk.data(), 8))) return EndSign::lacks;  // zeros where a chunk should be
    const std::uint64_t end = at + 8 + le32(chunk.data() + 4);
    if (end > riff_end || end > f.size) return EndSign::lacks;
    const std::string_view id(reinterpret_cast<const char*>(chunk.data()), 4);
    const std::string_view list =
        chunk.size() >= 12 ? std::string_view(reinterpret_cast<const char*>(chunk.data() + 8), 4) : "";
    if (avi && id == "LIST" && list == "hdrl" && chunk.size() >= 24 &&
        std::string_view(reinterpret_cast<const char*>(chunk.data() + 12), 4) == "avih") {
      const auto flags = ZO_TRY(f.read(at + 20 + 12, 4));
      has_index_flag = flags.size() == 4 && (le32(flags.data()) & 0x10);
    }
    if (id == "LIST" && list == "movi") movi = true;
    if (id == "idx1") index = true;
    at = end + (end & 1);
  }
  if (avi && has_index_flag && movi && !index) return EndSign::lacks;
  if (wav) {
    const auto [from, last] = ZO_TRY(f.tail(kZeroTail));
    return all_zero(last) ? EndSign::none : EndSign::whole;
  }
  if (!avi) return EndSign::whole;
  // OpenDML's further RIFF lists, each whole.
  at = riff_end + (riff_end & 1);
  for (int i = 0; i < kRiffChunks && at + 8 <= f.size; ++i) {
    const auto chunk = ZO_TRY(f.read(at, 8));
    if (chunk.size() < 8 || std::string_view(reinterpret_cast<const char*>(chunk.data()), 4) != "RIFF")
      return lacks_if(all_zero(chunk));
    const std::uint64_t end = at + 8 + le32(chunk.data() + 4);
    if (end > f.size) return EndSign::lacks;
    at = end + (end & 1);
  }
  return EndSign::whole;
}

// AIFF and AIFF-C: the size of the FORM the header states, which the writer sets once it ends.
zo_contracts::Result<EndSign> aiff_sign(const OpenFile& f, std::span<const std::uint8_t> head) {
  return lacks_if(8 + std::uint64_t(be32(head.data() + 4)) > f.size);
}

// An MPEG audio frame header's length in bytes and samples; none for bytes that are no header.
struct Mp3Frame {
  std::size_t length = 0;
  bool mpeg1 = true;
  bool mono = false;
};
std::optional<Mp3Frame> mp3_frame(const std::uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = h[1] >> 3 & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const int layer = h[1] >> 1 & 3;    // 1: layer III, 2: II, 3: I
  const int bitrate = h[2] >> 4, rate = h[2] >> 2 & 3, pad = h[2] >> 1 & 1;
  if (version == 1 || layer == 0 || bitrate == 0 || bitrate == 15 || rate == 3) return std::nullopt;
  static constexpr int kRates[3] = {44100, 48000, 32000};
  static constexpr int kBitrates[2][3][15] = {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                               {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                               {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
                                              {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                               {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                               {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  const bool mpeg1 = version == 3;
  const int sample_rate = kRates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const int kbps = kBitrates[mpeg1 ? 0 : 1][3 - layer][bitrate];
  Mp3Frame frame;
  frame.mpeg1 = mpeg1;
  frame.mono = (h[3] >> 6) == 3;
  if (layer == 3)
    frame.length = std::size_t((12 * kbps * 1000 / sample_rate + pad) * 4);
  else if (layer == 1 && !mpeg1)
    frame.length = std::size_t(72 * kbps * 1000 / sample_rate + pad);
  else
    frame.length = std::size_t(144 * kbps * 1000 / sample_rate + pad);
  if (frame.length < 4) return std::nullopt;
  return frame;
}

// Frames of `frame_length` (a header at `at`, none for bytes that are no header) walked from
// `first` to the end: lacks when the last runs past the end or zeros stand where frames should be,
// none when they reach it (a cut between two frames reads the same) or other bytes follow.
template <class FrameLength>
zo_contracts::Result<EndSign> frames_sign(const OpenFile& f, std::uint64_t first, std::uint64_t end, std::size_t header,
                                          FrameLength&& frame_length) {
  std::uint64_t at = first;
  std::vector<std::uint8_t> chunk;
  std::uint64_t chunk_at = 0;
  while (at < end) {
    if (at + header > end) return EndSign::lacks;
    if (at < chunk_at || at + header > chunk_at + chunk.size()) {
      chunk = ZO_TRY(f.read(at, kFrameChunk));
      chunk_at = at;
    }
    const std::uint8_t* h = chunk.data() + (at - chunk_at);
    const std::optional<std::size_t> length = frame_length(h);
    if (!length) return all_zero(std::span(h, header)) ? EndSign::lacks : EndSign::none;
    if (at + *length > end) return EndSign::lacks;
    at += *length;
  }
  return EndSign::none;
}

// An MP3: short of the frames its Xing, Info or VBRI header counts, or of the bytes it counts;
// without a count, whole only where an ID3v1 tag, written last, ends it.
zo_contracts::Result<EndSign> mp3_sign(const OpenFile& f, std::uint64_t first) {
  const auto head = ZO_TRY(f.read(first, 256));
  if (head.size() < 4) return EndSign::lacks;
  const auto frame = mp3_frame(head.data());
  if (!frame) return EndSign::none;
  // The Xing or Info header after the side information, or VBRI's at 32 bytes past it.
  const std::size_t side = frame->mpeg1 ? (frame->mono ? 17 : 32) : (frame->mono ? 9 : 17);
  std::optional<std::uint64_t> frames, bytes;
  const std::size_t x = 4 + side;
  if (head.size() >= x + 16 &&
      (std::memcmp(head.data() + x, "Xing", 4) == 0 || std::memcmp(head.data() + x, "Info", 4) == 0)) {
    const std::uint32_t flags = be32(head.data() + x + 4);
    std::size_t at = x + 8;
    if (flags & 1) frames = be32(head.data() + at), at += 4;
    if ((flags & 2) && head.size() >= at + 4) bytes = be32(head.data() + at);
  } else if (head.size() >= 36 + 18 && std::memcmp(head.data() + 36, "VBRI", 4) == 0) {
    bytes = be32(head.data() + 36 + 10);
    frames = be32(head.data() + 36 + 14);
  }
  const auto length = [](const std::uint8_t* h) -> std::optional<std::size_t> {
    const auto next = mp3_frame(h);
    return next ? std::optional(next->length) : std::nullopt;
  };
  if (!frames && !bytes) {
    const auto tag = ZO_TRY(f.read(f.size - std::min<std::uint64_t>(f.size, 128), 3));
    if (f.size >= first + 128 && tag.size() == 3 && std::memcmp(tag.data(), "TAG", 3) == 0) return EndSign::whole;
    return frames_sign(f, first, f.size, 4, length);
  }
  if (bytes && first + *bytes <= f.size) return EndSign::whole;
  if (!frames) return EndSign::lacks;
  // The frames after the header's own, counted up to the number it states.
  std::uint64_t at = first + frame->length, counted = 0;
  std::vector<std::uint8_t> chunk;
  std::uint64_t chunk_at = 0;
  while (counted < *frames) {
    if (at + 4 > f.size) return EndSign::lacks;
    if (at < chunk_at || at + 4 > chunk_at + chunk.size()) {
      chunk = ZO_TRY(f.read(at, kFrameChunk));
      chunk_at = at;
    }
    const auto next = mp3_frame(chunk.data() + (at - chunk_at));
    // Zeros where frames should be; other bytes tell nothing.
    if (!next) return all_zero(std::span(chunk.data() + (at - chunk_at), 4)) ? EndSign::lacks : EndSign::none;
    if (at + next->length > f.size) return EndSign::lacks;
    at += next->length;
    ++counted;
  }
  return EndSign::whole;
}

// An ADTS header's frame length (the header's own bytes in it); none for bytes that are no header.
std::optional<std::size_t> adts_frame(const std::uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return std::nullopt;
  const std::size_t length = (std::size_t(h[3] & 3) << 11) | (std::size_t(h[4]) << 3) | (h[5] >> 5);
  if (length < 7) return std::nullopt;
  return length;
}

std::uint8_t crc8(const std::uint8_t* p, std::size_t n) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = std::uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}
std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc = std::uint16_t(crc ^ (std::uint16_t(p[i]) << 8));
    for (int b = 0; b < 8; ++b) crc = std::uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// A FLAC frame header at `p` (its CRC-8 checked): the first sample it holds and how many.
std::optional<std::pair<std::uint64_t, std::uint64_t>> flac_frame(const std::uint8_t* p, std::size_t n,
                                                                  std::uint64_t fixed_block) {
  if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return std::nullopt;
  const bool variable = p[1] & 1;
  const int block_code = p[2] >> 4, rate_code = p[2] & 15;
  if (block_code == 0 || rate_code == 15 || (p[3] & 1) || (p[3] >> 1 & 7) == 3 || (p[3] >> 4) >= 11)
    return std::nullopt;
  // The coded number, as UTF-8 codes a character, up to 7 bytes.
  std::size_t at = 4;
  int extra = 0;
  std::uint64_t number = p[at];
  if (number >= 0x80) {
    if (number >= 0xFE)
      extra = 6;
    else {
      while (number & (0x40 >> extra)) ++extra;
      if (extra == 0 || extra > 5) return std::nullopt;
    }
    number &= (0x3F >> extra);
  }
  ++at;
  for (int i = 0; i < extra; ++i, ++at) {
    if (at >= n || (p[at] & 0xC0) != 0x80) return std::nullopt;
    number = number << 6 | (p[at] & 0x3F);
  }
  std::uint64_t block = 0;
  if (block_code == 1)
    block = 192;
  else if (block_code <= 5)
    block = 576u << (block_code - 2);
  else if (block_code == 6)
    block = at < n ? p[at++] + 1u : 0;
  else if (block_code == 7)
    block = at + 1 < n ? be16(p + at) + 1u : 0, at += 2;
  else
    block = 256u << (block_code - 8);
  if (rate_code == 12)
    ++at;
  else if (rate_code == 13 || rate_code == 14)
    at += 2;
  if (at >= n || block == 0 || crc8(p, at) != p[at]) return std::nullopt;
  return std::pair{variable ? number : number * fixed_block, block};
}

zo_contracts::Result<EndSign> flac_sign(const OpenFile& f) {
  const auto head = ZO_TRY(f.read(0, 4 + 4 + 34));
  if (head.size() < 42 || (head[4] & 0x7F) != 0) return EndSign::none;
  const std::uint8_t* info = head.data() + 8;
  const std::uint64_t fixed_block = be16(info + 2);
  const std::uint64_t max_frame = big_endian(info + 7, 3);
  const std::uint64_t total = (std::uint64_t(info[13] & 15) << 32) | be32(info + 14);
  if (total == 0) return EndSign::none;
  std::uint64_t end = f.size;
  if (end >= 128) {
    const auto tag = ZO_TRY(f.read(end - 128, 3));
    if (tag.size() == 3 && std::memcmp(tag.data(), "TAG", 3) == 0) end -= 128;
  }
  const std::size_t span =
      max_frame ? std::size_t(std::min<std::uint64_t>(2 * max_frame + 64, kFlacTailDefault)) : kFlacTailDefault;
  const std::uint64_t from = end > span ? end - span : 0;
  const auto tail = ZO_TRY(f.read(from, std::size_t(end - from)));
  // The last frame is the one whose CRC-16 ends the file (a header's sync and CRC-8 may also turn up
  // inside a frame's data); none: the last frame is cut.
  if (tail.size() < 2) return EndSign::lacks;
  const std::uint16_t last_crc = std::uint16_t(be16(tail.data() + tail.size() - 2));
  for (std::size_t start = tail.size() - 2; start-- > 0;) {
    const auto frame = flac_frame(tail.data() + start, tail.size() - start, fixed_block);
    if (!frame || crc16(tail.data() + start, tail.size() - start - 2) != last_crc) continue;
    return lacks_if(frame->first + frame->second < total);
  }
  return EndSign::lacks;
}

// An ISO media file's top-level boxes, each whole, one of them a video's index ("moov"); a still
// (HEIF, AVIF) has none.
zo_contracts::Result<EndSign> boxes_sign(const OpenFile& f, bool image) {
  std::uint64_t at = 0;
  bool index = false;
  for (int i = 0; i < kRiffChunks && at < f.size; ++i) {
    const auto box = ZO_TRY(f.read(at, 16));
    if (box.size() < 8) return EndSign::lacks;
    std::uint64_t size = be32(box.data());
    if (size == 1)
      size = box.size() == 16 ? big_endian(box.data() + 8, 8) : 0;
    else if (size == 0)
      size = f.size - at;
    if (size < 8 || size > f.size - at) return EndSign::lacks;
    if (std::memcmp(box.data() + 4, "moov", 4) == 0) index = true;
    at += size;
  }
  return lacks_if(at >= f.size && !index && !image);
}

zo_contracts::Result<EndSign> ogg_sign(const OpenFile& f) {
  const auto [from, tail] = ZO_TRY(f.tail(kOggPageMax));
  for (std::size_t i = tail.size(); i-- > 0;) {
    if (i + 27 > tail.size() || std::memcmp(tail.data() + i, "OggS", 4) != 0 || tail[i + 4] != 0) continue;
    const std::size_t segments = tail[i + 26];
    if (i + 27 + segments > tail.size()) return EndSign::lacks;
    std::uint64_t end = from + i + 27 + segments;
    for (std::size_t s = 0; s < segments; ++s) end += tail[i + 27 + s];
    if (end > f.size) return EndSign::lacks;
    if (end < f.size)
      return lacks_if(all_zero(std::span(tail.data() + (end - from), tail.size() - std::size_t(end - from))));
    return lacks_if(!(tail[i + 5] & 0x04));
  }
  return lacks_if(all_zero(tail));
}

// An MPEG program stream: the end code a whole one may end with; else its last pack walked, each
// packet within the file.
zo_contracts::Result<EndSign> ps_sign(const OpenFile& f) {
  const auto [from, tail] = ZO_TRY(f.tail(kTailBytes));
  const auto start_code = [&](std::size_t i, std::uint8_t code) {
    return i + 4 <= tail.size() && tail[i] == 0 && tail[i + 1] == 0 && tail[i + 2] == 1 && tail[i + 3] == code;
  };
  if (tail.size() >= 4 && start_code(tail.size() - 4, 0xB9)) return EndSign::whole;
  std::size_t at = tail.size();
  while (at-- > 0 && !start_code(at, 0xBA)) {
  }
  if (at >= tail.size()) return EndSign::none;
  while (at < tail.size()) {
    if (at + 6 > tail.size()) return EndSign::lacks;
    if (tail[at] != 0 || tail[at + 1] != 0 || tail[at + 2] != 1) return EndSign::none;
    const std::uint8_t code = tail[at + 3];
    std::uint64_t end = 0;
    if (code == 0xB9) return EndSign::whole;
    if (code == 0xBA) {
      if ((tail[at + 4] & 0xC0) == 0x40) {  // MPEG-2: 14 bytes, then its stuffing
        if (at + 14 > tail.size()) return EndSign::lacks;
        end = at + 14 + (tail[at + 13] & 7);
      } else {
        end = at + 12;  // MPEG-1
      }
    } else if (code >= 0xBB) {
      end = at + 6 + be16(tail.data() + at + 4);
    } else {
      return EndSign::none;
    }
    if (end > tail.size()) return EndSign::lacks;
    at = std::size_t(end);
  }
  return EndSign::none;
}

constexpr std::uint32_t kClusterId = 0x1F43B675;
// Elements walked from the last cluster on, at most.
constexpr int kTailElements = 4096;

// A Matroska or WebM file that states no Segment size (a live recorder's): the last cluster in its
// tail and what follows it, each element within the file; a cluster of unknown size is walked into.
zo_contracts::Result<EndSign> matroska_tail_sign(const OpenFile& f) {
  const auto [from, tail] = ZO_TRY(f.tail(kTailBytes));
  std::size_t last = tail.size();
  for (std::size_t i = tail.size() >= 4 ? tail.size() - 4 : 0; i-- > 0;) {
    if (be32(tail.data() + i) == kClusterId) {
      last = i;
      break;
    }
  }
  if (last == tail.size()) return EndSign::none;
  std::uint64_t at = from + last;
  for (int i = 0; i < kTailElements; ++i) {
    if (at == f.size) return EndSign::none;
    const auto bytes = ZO_TRY(f.read(at, 12));
    const auto id = read_vint(bytes, 0, true);
    const auto size = id ? read_vint(bytes, id->length, false) : std::nullopt;
    if (!id || id->length > 4) return EndSign::none;
    if (!size) return EndSign::lacks;  // an element's head cut
    const std::uint64_t data = at + id->length + size->length;
    if (size->value == UINT64_MAX) {
      if (id->value != kClusterId) return EndSign::none;
      at = data;
      continue;
    }
    if (size->value > f.size || data + size->value > f.size) return EndSign::lacks;
    at = data + size->value;
  }
  return EndSign::none;
}

// An FLV that states no size: its last four bytes give the length of the tag before them, as a
// whole file's (and one cut between two tags) do.
zo_contracts::Result<EndSign> flv_tail_sign(const OpenFile& f) {
  if (f.size < 9 + 4 + 4) return EndSign::lacks;
  const auto last = ZO_TRY(f.read(f.size - 4, 4));
  const std::uint64_t tag = last.size() == 4 ? be32(last.data()) : 0;
  if (tag < 11 || tag > f.size - 9 - 4 - 4) return EndSign::lacks;
  const auto head = ZO_TRY(f.read(f.size - 4 - tag, 4));
  if (head.size() < 4) return EndSign::lacks;
  const std::uint8_t type = head[0] & 0x1F;
  return (type == 8 || type == 9 || type == 18) && big_endian(head.data() + 1, 3) + 11 == tag ? EndSign::none
                                                                                              : EndSign::lacks;
}

// The major brands of ISO files that hold a still (HEIF, AVIF), which have no index box.
bool image_brand(std::span<const std::uint8_t> head) {
  if (head.size() < 12) return false;
  const std::string_view brand(reinterpret_cast<const char*>(head.data() + 8), 4);
  return brand == "heic" || brand == "heix" || brand == "mif1" || brand == "avif" || brand == "heim" || brand == "heis";
}

}  // namespace

zo_contracts::Result<EndSign> end_sign(const std::filesystem::path& file, bool still) {
  auto opened = ZO_TRY(open_regular_bytes(file));
  if (!opened) return EndSign::whole;  // nothing there to wait for
  ByteFile bytes(opened->get());
  const OpenFile f{file, bytes, ZO_TRY(length_of(file, bytes))};
  if (f.size == 0) return EndSign::lacks;  // a copy not begun
  const auto head = ZO_TRY(f.read(0, 3 * 192));
  auto is = [&](std::size_t at, std::string_view magic) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  const bool wav = is(0, "RIFF") && is(8, "WAVE");
  // The Segment a Matroska file states, FLV's and ASF's size.
  const std::optional<bool> stated = ZO_TRY(holds_stated_size(file));
  if (stated == false) return EndSign::lacks;
  // Zeros where packets should be: a copy that set its size first.
  if (!wav) {
    const auto [from, last] = ZO_TRY(f.tail(kZeroTail));
    if (all_zero(last)) return EndSign::lacks;
  }
  if (stated) return EndSign::whole;
  if (head.size() >= 3 * 192 && head[4] == 0x47 && head[196] == 0x47 && head[388] == 0x47) return ts_sign(f, 192, 4);
  if (head.size() >= 2 * 188 + 1 && head[0] == 0x47 && head[188] == 0x47 && head[376] == 0x47)
    return ts_sign(f, 188, 0);
  if (head.size() >= 12 && is(0, "RIFF")) return riff_sign(f, is(8, "AVI "), wav);
  if (head.size() >= 12 && is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return aiff_sign(f, head);
  if (is(0, "fLaC")) return flac_sign(f);
  if (is(4, "ftyp")) return boxes_sign(f, image_brand(head));
  if (still && is(0, "\xFF\xD8\xFF")) {
    const auto end = ZO_TRY(f.read(f.size - std::min<std::uint64_t>(f.size, 2), 2));
    return lacks_if(!(end.size() == 2 && end[0] == 0xFF && end[1] == 0xD9));
  }
  if (is(0, "\x89PNG\r\n\x1A\n")) {
    static constexpr std::uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    const auto end = ZO_TRY(f.read(f.size - std::min<std::uint64_t>(f.size, 12), 12));
    return lacks_if(!(end.size() == 12 && std::memcmp(end.data(), kEnd, 12) == 0));
  }
  if (still && head.size() >= 6 && is(0, "BM")) return lacks_if(le32(head.data() + 2) > f.size);
  if (is(0, "OggS")) return ogg_sign(f);
  if (is(0, std::string_view("\0\0\1\xBA", 4))) return ps_sign(f);
  if (is(0, "\x1A\x45\xDF\xA3")) return matroska_tail_sign(f);
  if (is(0, "FLV")) return flv_tail_sign(f);
  std::uint64_t first = 0;
  if (is(0, "ID3") && head.size() >= 10) {
    first = 10 + ((std::uint64_t(head[6] & 0x7F) << 21) | (std::uint64_t(head[7] & 0x7F) << 14) |
                  (std::uint64_t(head[8] & 0x7F) << 7) | std::uint64_t(head[9] & 0x7F));
    if (head[5] & 0x10) first += 10;
    if (first >= f.size) return EndSign::lacks;
  }
  const auto at_first = ZO_TRY(f.read(first, 7));
  if (at_first.size() == 7 && adts_frame(at_first.data())) return frames_sign(f, first, f.size, 7, adts_frame);
  if (first > 0 || (head.size() >= 4 && mp3_frame(head.data()))) return mp3_sign(f, first);
  return EndSign::none;
}

zo_contracts::Result<bool> lacks_its_end(const std::filesystem::path& file, bool still) {
  return ZO_TRY(end_sign(file, still)) == EndSign::lacks;
}

}  // namespace zo_media::detail

namespace zo_media {

zo_contracts::Result<EndSign> end_sign(const std::filesystem::path& file, bool still) {
  return detail::end_sign(file, still);
}

zo_contracts::Result<bool> lacks_its_end(const std::filesystem::path& file, bool still) {
  return detail::lacks_its_end(file, still);
}

}  // namespace zo_media
