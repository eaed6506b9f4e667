#include "stated_size.hpp"

#include <bit>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <cerrno>

#include "byte_reading.hpp"
#include "zo_media/probe.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media::detail {
namespace {

constexpr std::uint32_t kEbmlId = 0x1A45DFA3;
constexpr std::uint32_t kSegmentId = 0x18538067;
// Elements looked past before the Segment, at most (the EBML header, a Void or two).
constexpr int kLeadingElements = 8;
// The bytes read from a file's start: enough for an EBML header and the Segment's size, or an FLV
// header and its onMetaData.
constexpr std::size_t kHeadBytes = 16384;
// AMF0 values nested in onMetaData, at most.
constexpr int kAmfDepth = 8;

// An EBML variable-length integer at `at`: its length in bytes and its value, the length marker
// kept for an element ID and taken off for a size; an all-ones size (unknown) as UINT64_MAX.
struct Vint {
  std::size_t length = 0;
  std::uint64_t value = 0;
};
std::optional<Vint> read_vint(std::span<const std::uint8_t> bytes, std::size_t at, bool keep_marker) {
  if (at >= bytes.size() || bytes[at] == 0) return std::nullopt;
  const std::uint8_t first = bytes[at];
  std::size_t length = 1;
  while (!(first & (0x80 >> (length - 1)))) ++length;
  if (at + length > bytes.size()) return std::nullopt;
  const std::uint8_t marker = std::uint8_t(0x80 >> (length - 1));
  std::uint64_t value = keep_marker ? first : std::uint8_t(first & (marker - 1));
  bool all_ones = (first & (marker - 1)) == marker - 1;
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 8) | bytes[at + i];
    all_ones = all_ones && bytes[at + i] == 0xFF;
  }
  if (!keep_marker && all_ones) value = UINT64_MAX;
  return Vint{length, value};
}

}  // namespace

std::optional<std::uint64_t> matroska_segment_end(std::span<const std::uint8_t> head) {
  std::size_t at = 0;
  for (int element = 0; element < kLeadingElements; ++element) {
    const auto id = read_vint(head, at, true);
    if (!id || id->length > 4 || (element == 0 && id->value != kEbmlId)) return std::nullopt;
    const auto size = read_vint(head, at + id->length, false);
    if (!size || size->value == UINT64_MAX) return std::nullopt;
    const std::uint64_t data = at + id->length + size->length;
    if (id->value == kSegmentId) {
      if (size->value > UINT64_MAX - data) return std::nullopt;
      return data + size->value;
    }
    if (size->value > head.size() - data) return std::nullopt;
    at = std::size_t(data + size->value);
  }
  return std::nullopt;
}

namespace {

// AMF0, as FLV's script tags hold it: big-endian numbers, strings with 16- or 32-bit lengths.
struct AmfReader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  bool take(std::size_t n) {
    if (n > bytes.size() - at) return false;
    at += n;
    return true;
  }
  std::optional<std::uint64_t> number_be(std::size_t n) {
    if (n > bytes.size() - at) return std::nullopt;
    const std::uint64_t v = big_endian(bytes.data() + at, n);
    at += n;
    return v;
  }
  // A key of an object or ECMA array (a 16-bit length, then its bytes).
  std::optional<std::span<const std::uint8_t>> key() {
    const auto length = number_be(2);
    if (!length || *length > bytes.size() - at) return std::nullopt;
    const auto k = bytes.subspan(at, std::size_t(*length));
    at += std::size_t(*length);
    return k;
  }
  // Skips one value; a number is given back in `number`.
  bool value(int depth, std::optional<double>* number = nullptr) {
    if (depth > kAmfDepth || at >= bytes.size()) return false;
    const std::uint8_t type = bytes[at++];
    switch (type) {
      case 0x00: {  // number
        const auto bits = number_be(8);
        if (!bits) return false;
        if (number) *number = std::bit_cast<double>(*bits);
        return true;
      }
      case 0x01: return take(1);  // boolean
      case 0x02: {  // string
        const auto length = number_be(2);
        return length && take(std::size_t(*length));
      }
      case 0x0C: {  // long string
        const auto length = number_be(4);
        return length && take(std::size_t(*length));
      }
      case 0x05:
      case 0x06: return true;  // null, undefined
      case 0x0B: return take(10);  // date
      case 0x08:  // ECMA array: a count, then pairs as in an object
        if (!take(4)) return false;
        [[fallthrough]];
      case 0x03: return pairs(depth + 1, nullptr);
      case 0x0A: {  // strict array
        const auto count = number_be(4);
        if (!count) return false;
        for (std::uint64_t i = 0; i < *count; ++i)
          if (!value(depth + 1)) return false;
        return true;
      }
      default: return false;
    }
  }
  // Pairs up to the object end (an empty key, then 0x09); the number under "filesize" in `size`.
  bool pairs(int depth, std::optional<double>* size) {
    while (true) {
      const auto k = key();
      if (!k) return false;
      if (k->empty()) return at < bytes.size() && bytes[at++] == 0x09;
      const bool wanted = size && k->size() == 8 && std::memcmp(k->data(), "filesize", 8) == 0;
      if (!value(depth, wanted ? size : nullptr)) return false;
    }
  }
};

}  // namespace

std::optional<std::uint64_t> flv_stated_size(std::span<const std::uint8_t> head) {
  if (head.size() < 9 || std::memcmp(head.data(), "FLV", 3) != 0) return std::nullopt;
  AmfReader r{head};
  r.at = 5;
  const auto header = r.number_be(4);
  // The header, the first tag's back pointer, then a script tag (type 18): its 11 bytes of head.
  if (!header || !r.take(std::size_t(*header) - std::min<std::size_t>(std::size_t(*header), 9)) || !r.take(4) ||
      r.at >= head.size() || head[r.at] != 18 || !r.take(11))
    return std::nullopt;
  std::optional<double> size;
  if (r.at >= head.size() || head[r.at] != 0x02 || !r.value(0)) return std::nullopt;  // "onMetaData"
  if (r.at >= head.size()) return std::nullopt;
  const std::uint8_t type = head[r.at++];
  if (type == 0x08 && !r.take(4)) return std::nullopt;
  if ((type != 0x08 && type != 0x03) || !r.pairs(1, &size) || !size) return std::nullopt;
  if (!(*size >= 1 && *size < 9.0e18)) return std::nullopt;
  return std::uint64_t(*size);
}

namespace {

constexpr std::uint8_t kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr std::uint8_t kAsfFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                     0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// The File Properties Object: its GUID and size (24 bytes), the file's GUID (16), then the file's
// size; its flags after five more 8-byte fields. The broadcast flag says the size is not valid.
constexpr std::size_t kAsfFileSizeAt = 40;
constexpr std::size_t kAsfFlagsAt = 88;
constexpr std::uint32_t kAsfBroadcast = 1;

}  // namespace

std::optional<std::uint64_t> asf_stated_size(std::span<const std::uint8_t> head) {
  // The Header Object: its GUID, size, count of objects and two reserved bytes, then its objects.
  if (head.size() < 30 || std::memcmp(head.data(), kAsfHeaderGuid, 16) != 0) return std::nullopt;
  const std::uint64_t header_end = std::min<std::uint64_t>(little_endian(head.data() + 16, 8), head.size());
  std::size_t at = 30;
  while (at + 24 <= header_end) {
    const std::uint64_t size = little_endian(head.data() + at + 16, 8);
    if (size < 24 || size > header_end - at) return std::nullopt;
    if (std::memcmp(head.data() + at, kAsfFilePropertiesGuid, 16) == 0) {
      if (size < kAsfFlagsAt + 4) return std::nullopt;
      if (little_endian(head.data() + at + kAsfFlagsAt, 4) & kAsfBroadcast) return std::nullopt;
      const std::uint64_t file_size = little_endian(head.data() + at + kAsfFileSizeAt, 8);
      if (file_size == 0) return std::nullopt;
      return file_size;
    }
    at += std::size_t(size);
  }
  return std::nullopt;
}

zo_contracts::Result<std::optional<bool>> holds_stated_size(const std::filesystem::path& file) {
  // Opened and measured as one regular file: a FIFO or device in its place states nothing.
  auto opened = zo_basics::open_regular(file);
  if (!opened) {
    const zo_basics::FileRefusal& refused = opened.error();
    if (refused.kind != zo_basics::FileRefusal::Kind::unreachable || tells_of_file(refused.error))
      return std::optional<bool>();
    return std::unexpected(zo_basics::file_io_error(file, refused.error));
  }
  const auto failed = [&] {
    return std::unexpected(zo_basics::file_io_error(file, std::error_code(errno, std::system_category())));
  };
  std::array<std::uint8_t, kHeadBytes> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(opened->get(), head.data() + got, head.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    got += std::size_t(n);
  }
  const std::span<const std::uint8_t> read(head.data(), got);
  auto end = matroska_segment_end(read);
  if (!end) end = flv_stated_size(read);
  if (!end) end = asf_stated_size(read);
  if (!end) return std::optional<bool>();
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return failed();
  return std::optional<bool>(std::uint64_t(st.st_size) >= *end);
}

}  // namespace zo_media::detail

namespace zo_media::detail {
namespace {

// Points of a file sampled for its stamps, and the bytes read from each at most.
constexpr int kStampSamples = 48;
constexpr std::size_t kStampChunk = 65536;
constexpr std::size_t kStampWindow = 1 << 20;
constexpr std::int64_t kPtsClock = 90'000;
constexpr std::int64_t kPtsWrap = std::int64_t(1) << 33;

// The PTS of a video PES header at `p` (00 00 01 E0–EF), MPEG-2 or MPEG-1 form; none without one.
std::optional<std::int64_t> pes_video_pts(const std::uint8_t* p, std::size_t n) {
  if (n < 14 || p[0] != 0 || p[1] != 0 || p[2] != 1 || (p[3] & 0xF0) != 0xE0) return std::nullopt;
  std::size_t at = 6;
  if ((p[at] & 0xC0) == 0x80) {
    if (!(p[7] & 0x80)) return std::nullopt;
    at = 9;
  } else {
    while (at < n && p[at] == 0xFF && at < 6 + 16) ++at;
    if (at + 2 < n && (p[at] & 0xC0) == 0x40) at += 2;
    if (at >= n || ((p[at] & 0xF0) != 0x20 && (p[at] & 0xF0) != 0x30)) return std::nullopt;
  }
  if (at + 5 > n) return std::nullopt;
  const std::uint8_t* t = p + at;
  if (!(t[0] & 1) || !(t[2] & 1) || !(t[4] & 1)) return std::nullopt;
  return (std::int64_t(t[0] >> 1 & 7) << 30) | (std::int64_t(t[1]) << 22) | (std::int64_t(t[2] >> 1) << 15) |
         (std::int64_t(t[3]) << 7) | std::int64_t(t[4] >> 1);
}

struct StampSeen {
  std::int64_t pts = 0;
  std::optional<std::uint32_t> pid;  // a transport stream's packet
};

// The first video PES stamp in `bytes` (of a transport stream's packets of `packet` bytes, the sync
// byte `sync_at` into each, or of a program stream's bytes); with `want_pid`, the first on that PID.
std::optional<StampSeen> first_stamp(std::span<const std::uint8_t> bytes, std::size_t packet, std::size_t sync_at,
                                     std::optional<std::uint32_t> want_pid) {
  if (packet == 0) {
    for (std::size_t i = 0; i + 14 <= bytes.size(); ++i)
      if (auto pts = pes_video_pts(bytes.data() + i, bytes.size() - i)) return StampSeen{*pts, std::nullopt};
    return std::nullopt;
  }
  // Finds the packets' rhythm: three sync bytes a packet apart.
  std::size_t at = 0;
  while (at + 3 * packet <= bytes.size() &&
         !(bytes[at + sync_at] == 0x47 && bytes[at + packet + sync_at] == 0x47 && bytes[at + 2 * packet + sync_at] == 0x47))
    ++at;
  for (; at + packet <= bytes.size(); at += packet) {
    const std::uint8_t* p = bytes.data() + at + sync_at;
    if (p[0] != 0x47 || !(p[1] & 0x40)) continue;
    const std::uint32_t pid = (std::uint32_t(p[1] & 0x1F) << 8) | p[2];
    if (want_pid && pid != *want_pid) continue;
    std::size_t payload = 4;
    const std::uint8_t control = p[3] >> 4 & 3;
    if (!(control & 1)) continue;
    if (control & 2) payload += 1 + std::size_t(p[4]);
    if (payload + 14 > 188) continue;
    if (auto pts = pes_video_pts(p + payload, 188 - payload)) return StampSeen{*pts, pid};
  }
  return std::nullopt;
}

}  // namespace

zo_contracts::Result<std::optional<std::string>> joined_recordings(const std::filesystem::path& file, bool transport) {
  auto opened = zo_basics::open_regular(file);
  if (!opened) {
    const zo_basics::FileRefusal& refused = opened.error();
    if (refused.kind != zo_basics::FileRefusal::Kind::unreachable || tells_of_file(refused.error))
      return std::optional<std::string>();
    return std::unexpected(zo_basics::file_io_error(file, refused.error));
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0)
    return std::unexpected(zo_basics::file_io_error(file, std::error_code(errno, std::system_category())));
  const std::uint64_t size = std::uint64_t(st.st_size);
  std::vector<std::uint8_t> buffer;
  auto read_at = [&](std::uint64_t from, std::size_t n) -> zo_contracts::Result<std::span<const std::uint8_t>> {
    buffer.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(opened->get(), buffer.data() + got, n - got, off_t(from + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(zo_basics::file_io_error(file, std::error_code(errno, std::system_category())));
      if (r == 0) break;
      got += std::size_t(r);
    }
    return std::span<const std::uint8_t>(buffer.data(), got);
  };
  std::size_t packet = 0, sync_at = 0;
  if (transport) {
    const auto head = ZO_TRY(read_at(0, 3 * 192 + 8));
    if (head.size() >= 3 * 192 && head[4] == 0x47 && head[196] == 0x47 && head[388] == 0x47) {
      packet = 192;
      sync_at = 4;
    } else {
      packet = 188;
    }
  }
  std::optional<std::uint32_t> picture_pid;
  std::optional<std::int64_t> latest, previous;
  std::int64_t wraps = 0;
  for (int i = 0; i < kStampSamples; ++i) {
    std::uint64_t from = size * std::uint64_t(i) / kStampSamples;
    if (packet) from -= from % packet;
    std::optional<StampSeen> seen, other;
    for (std::size_t scanned = 0; scanned < kStampWindow && !seen; scanned += kStampChunk) {
      const auto bytes = ZO_TRY(read_at(from + scanned, kStampChunk + (packet ? 2 * packet : 16)));
      if (bytes.size() < 32) break;
      seen = first_stamp(bytes, packet, sync_at, picture_pid);
      if (!seen && picture_pid && !other) other = first_stamp(bytes, packet, sync_at, std::nullopt);
    }
    if (!seen) {
      if (other) {
        return std::optional<std::string>(fmt::format(
            "its pictures move from the stream on PID {} to another programme's, on PID {}, {}% into the file",
            *picture_pid, other->pid.value_or(0), 100 * i / kStampSamples));
      }
      continue;
    }
    if (!picture_pid && seen->pid) picture_pid = seen->pid;
    if (previous && seen->pts < *previous - kPtsWrap / 2) ++wraps;
    previous = seen->pts;
    const std::int64_t pts = seen->pts + wraps * kPtsWrap;
    if (latest && pts < *latest - kPtsClock)
      return std::optional<std::string>(fmt::format(
          "its picture's stamps start again {}% into the file: {:.3f} s after {:.3f} s", 100 * i / kStampSamples,
          double(pts) / kPtsClock, double(*latest) / kPtsClock));
    latest = std::max(latest.value_or(pts), pts);
  }
  return std::optional<std::string>();
}

}  // namespace zo_media::detail

namespace zo_media::detail {
namespace {

// Bytes at the end of a file that, all zeros, are taken for a copy not yet filled.
constexpr std::size_t kZeroTail = 4096;
// Chunks of a RIFF file walked at most, and the bytes read at once while counting MP3 frames.
constexpr int kRiffChunks = 256;
constexpr std::size_t kFrameChunk = 1 << 20;
// The largest Ogg page, and the bytes a FLAC file's last frame is looked for in when its
// STREAMINFO states no largest frame.
constexpr std::size_t kOggPageMax = 27 + 255 + 255 * 255;
constexpr std::size_t kFlacTailDefault = 1 << 20;

// One open file read by offsets.
struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
  const std::filesystem::path* path = nullptr;

  zo_contracts::Result<std::vector<std::uint8_t>> read(std::uint64_t from, std::size_t n) const {
    std::vector<std::uint8_t> out(from >= size ? 0 : std::size_t(std::min<std::uint64_t>(n, size - from)));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, off_t(from + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(zo_basics::file_io_error(*path, std::error_code(errno, std::system_category())));
      if (r == 0) break;
      got += std::size_t(r);
    }
    out.resize(got);
    return out;
  }
};

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

zo_contracts::Result<bool> ts_lacks(const OpenFile& f, std::size_t packet, std::size_t sync_at) {
  if (f.size % packet != 0) return true;
  const auto last = ZO_TRY(f.read(f.size - packet, packet));
  return last.size() != packet || last[sync_at] != 0x47;
}

zo_contracts::Result<bool> riff_lacks(const OpenFile& f, bool avi) {
  const auto head = ZO_TRY(f.read(0, 12));
  const std::uint64_t riff_end = 8 + std::uint64_t(le32(head.data() + 4));
  if (riff_end > f.size) return true;
  bool has_index_flag = false, movi = false, index = false;
  std::uint64_t at = 12;
  for (int i = 0; i < kRiffChunks && at + 8 <= riff_end; ++i) {
    const auto chunk = ZO_TRY(f.read(at, 24));
    if (chunk.size() < 8) return true;
    if (all_zero(std::span(chunk.data(), 8))) return true;  // zeros where a chunk should be
    const std::uint64_t end = at + 8 + le32(chunk.data() + 4);
    if (end > riff_end || end > f.size) return true;
    const std::string_view id(reinterpret_cast<const char*>(chunk.data()), 4);
    const std::string_view list = chunk.size() >= 12 ? std::string_view(reinterpret_cast<const char*>(chunk.data() + 8), 4) : "";
    if (avi && id == "LIST" && list == "hdrl" && chunk.size() >= 24 &&
        std::string_view(reinterpret_cast<const char*>(chunk.data() + 12), 4) == "avih") {
      const auto flags = ZO_TRY(f.read(at + 20 + 12, 4));
      has_index_flag = flags.size() == 4 && (le32(flags.data()) & 0x10);
    }
    if (id == "LIST" && list == "movi") movi = true;
    if (id == "idx1") index = true;
    at = end + (end & 1);
  }
  if (avi && has_index_flag && movi && !index) return true;
  if (!avi) return false;
  // OpenDML's further RIFF lists, each whole.
  at = riff_end + (riff_end & 1);
  for (int i = 0; i < kRiffChunks && at + 8 <= f.size; ++i) {
    const auto chunk = ZO_TRY(f.read(at, 8));
    if (chunk.size() < 8 || std::string_view(reinterpret_cast<const char*>(chunk.data()), 4) != "RIFF")
      return all_zero(chunk);
    const std::uint64_t end = at + 8 + le32(chunk.data() + 4);
    if (end > f.size) return true;
    at = end + (end & 1);
  }
  return false;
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
  static constexpr int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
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
  if (layer == 3) frame.length = std::size_t((12 * kbps * 1000 / sample_rate + pad) * 4);
  else if (layer == 1 && !mpeg1) frame.length = std::size_t(72 * kbps * 1000 / sample_rate + pad);
  else frame.length = std::size_t(144 * kbps * 1000 / sample_rate + pad);
  if (frame.length < 4) return std::nullopt;
  return frame;
}

zo_contracts::Result<bool> mp3_lacks(const OpenFile& f, std::uint64_t first) {
  const auto head = ZO_TRY(f.read(first, 256));
  if (head.size() < 4) return true;
  const auto frame = mp3_frame(head.data());
  if (!frame) return false;
  // The Xing or Info header after the side information, or VBRI's at 32 bytes past it.
  const std::size_t side = frame->mpeg1 ? (frame->mono ? 17 : 32) : (frame->mono ? 9 : 17);
  std::optional<std::uint64_t> frames, bytes;
  const std::size_t x = 4 + side;
  if (head.size() >= x + 16 && (std::memcmp(head.data() + x, "Xing", 4) == 0 || std::memcmp(head.data() + x, "Info", 4) == 0)) {
    const std::uint32_t flags = be32(head.data() + x + 4);
    std::size_t at = x + 8;
    if (flags & 1) frames = be32(head.data() + at), at += 4;
    if ((flags & 2) && head.size() >= at + 4) bytes = be32(head.data() + at);
  } else if (head.size() >= 36 + 18 && std::memcmp(head.data() + 36, "VBRI", 4) == 0) {
    bytes = be32(head.data() + 36 + 10);
    frames = be32(head.data() + 36 + 14);
  }
  if (!frames && !bytes) return false;
  if (bytes && first + *bytes <= f.size) return false;
  if (!frames) return true;
  // The frames after the header's own, counted up to the number it states.
  std::uint64_t at = first + frame->length, counted = 0;
  std::vector<std::uint8_t> chunk;
  std::uint64_t chunk_at = 0;
  while (counted < *frames) {
    if (at + 4 > f.size) return true;
    if (at < chunk_at || at + 4 > chunk_at + chunk.size()) {
      chunk = ZO_TRY(f.read(at, kFrameChunk));
      chunk_at = at;
    }
    const auto next = mp3_frame(chunk.data() + (at - chunk_at));
    // Zeros where frames should be; other bytes tell nothing.
    if (!next) return all_zero(std::span(chunk.data() + (at - chunk_at), 4));
    if (at + next->length > f.size) return true;
    at += next->length;
    ++counted;
  }
  return false;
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
  if (block_code == 0 || rate_code == 15 || (p[3] & 1) || (p[3] >> 1 & 7) == 3 || (p[3] >> 4) >= 11) return std::nullopt;
  // The coded number, as UTF-8 codes a character, up to 7 bytes.
  std::size_t at = 4;
  int extra = 0;
  std::uint64_t number = p[at];
  if (number >= 0x80) {
    if (number >= 0xFE) extra = 6;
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
  if (block_code == 1) block = 192;
  else if (block_code <= 5) block = 576u << (block_code - 2);
  else if (block_code == 6) block = at < n ? p[at++] + 1u : 0;
  else if (block_code == 7) block = at + 1 < n ? be16(p + at) + 1u : 0, at += 2;
  else block = 256u << (block_code - 8);
  if (rate_code == 12) ++at;
  else if (rate_code == 13 || rate_code == 14) at += 2;
  if (at >= n || block == 0 || crc8(p, at) != p[at]) return std::nullopt;
  return std::pair{variable ? number : number * fixed_block, block};
}

zo_contracts::Result<bool> flac_lacks(const OpenFile& f) {
  const auto head = ZO_TRY(f.read(0, 4 + 4 + 34));
  if (head.size() < 42 || (head[4] & 0x7F) != 0) return false;
  const std::uint8_t* info = head.data() + 8;
  const std::uint64_t fixed_block = be16(info + 2);
  const std::uint64_t max_frame = big_endian(info + 7, 3);
  const std::uint64_t total = (std::uint64_t(info[13] & 15) << 32) | be32(info + 14);
  if (total == 0) return false;
  std::uint64_t end = f.size;
  if (end >= 128) {
    const auto tag = ZO_TRY(f.read(end - 128, 3));
    if (tag.size() == 3 && std::memcmp(tag.data(), "TAG", 3) == 0) end -= 128;
  }
  const std::size_t span = max_frame ? std::size_t(std::min<std::uint64_t>(2 * max_frame + 64, kFlacTailDefault))
                                     : kFlacTailDefault;
  const std::uint64_t from = end > span ? end - span : 0;
  const auto tail = ZO_TRY(f.read(from, std::size_t(end - from)));
  // The last frame is the one whose CRC-16 ends the file (a header's sync and CRC-8 may also turn up
  // inside a frame's data); none: the last frame is cut.
  if (tail.size() < 2) return true;
  const std::uint16_t last_crc = std::uint16_t(be16(tail.data() + tail.size() - 2));
  for (std::size_t start = tail.size() - 2; start-- > 0;) {
    const auto frame = flac_frame(tail.data() + start, tail.size() - start, fixed_block);
    if (!frame || crc16(tail.data() + start, tail.size() - start - 2) != last_crc) continue;
    return frame->first + frame->second < total;
  }
  return true;
}

// An ISO media file's top-level boxes, each whole, one of them its index ("moov").
zo_contracts::Result<bool> boxes_lack(const OpenFile& f) {
  std::uint64_t at = 0;
  bool index = false;
  for (int i = 0; i < kRiffChunks && at < f.size; ++i) {
    const auto box = ZO_TRY(f.read(at, 16));
    if (box.size() < 8) return true;
    std::uint64_t size = be32(box.data());
    if (size == 1) size = box.size() == 16 ? big_endian(box.data() + 8, 8) : 0;
    else if (size == 0) size = f.size - at;
    if (size < 8 || size > f.size - at) return true;
    if (std::memcmp(box.data() + 4, "moov", 4) == 0) index = true;
    at += size;
  }
  return at >= f.size && !index;
}

zo_contracts::Result<bool> ogg_lacks(const OpenFile& f) {
  const std::uint64_t from = f.size > kOggPageMax ? f.size - kOggPageMax : 0;
  const auto tail = ZO_TRY(f.read(from, kOggPageMax));
  for (std::size_t i = tail.size(); i-- > 0;) {
    if (i + 27 > tail.size() || std::memcmp(tail.data() + i, "OggS", 4) != 0 || tail[i + 4] != 0) continue;
    const std::size_t segments = tail[i + 26];
    if (i + 27 + segments > tail.size()) return true;
    std::uint64_t end = from + i + 27 + segments;
    for (std::size_t s = 0; s < segments; ++s) end += tail[i + 27 + s];
    if (end > f.size) return true;
    if (end < f.size) return all_zero(std::span(tail.data() + (end - from), tail.size() - std::size_t(end - from)));
    return !(tail[i + 5] & 0x04);
  }
  return all_zero(tail);
}

}  // namespace

zo_contracts::Result<bool> lacks_its_end(const std::filesystem::path& file, bool still) {
  auto opened = zo_basics::open_regular(file);
  if (!opened) {
    const zo_basics::FileRefusal& refused = opened.error();
    if (refused.kind != zo_basics::FileRefusal::Kind::unreachable || tells_of_file(refused.error)) return false;
    return std::unexpected(zo_basics::file_io_error(file, refused.error));
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0)
    return std::unexpected(zo_basics::file_io_error(file, std::error_code(errno, std::system_category())));
  const OpenFile f{opened->get(), std::uint64_t(st.st_size), &file};
  if (f.size == 0) return false;
  const auto head = ZO_TRY(f.read(0, 3 * 192));
  auto is = [&](std::size_t at, std::string_view magic) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  const bool wav = is(0, "RIFF") && is(8, "WAVE");
  // The Segment a Matroska file states, FLV's and ASF's size.
  if (ZO_TRY(holds_stated_size(file)) == false) return true;
  // Zeros where packets should be: a copy that set its size first.
  if (!wav) {
    const std::uint64_t from = f.size > kZeroTail ? f.size - kZeroTail : 0;
    if (all_zero(ZO_TRY(f.read(from, kZeroTail)))) return true;
  }
  if (head.size() >= 3 * 192 && head[4] == 0x47 && head[196] == 0x47 && head[388] == 0x47) return ts_lacks(f, 192, 4);
  if (head.size() >= 2 * 188 + 1 && head[0] == 0x47 && head[188] == 0x47 && head[376] == 0x47) return ts_lacks(f, 188, 0);
  if (head.size() >= 12 && is(0, "RIFF") && (is(8, "AVI ") || wav)) return riff_lacks(f, !wav);
  if (is(0, "fLaC")) return flac_lacks(f);
  if (is(4, "ftyp")) return boxes_lack(f);
  if (still && is(0, "\xFF\xD8\xFF")) {
    const auto end = ZO_TRY(f.read(f.size - std::min<std::uint64_t>(f.size, 2), 2));
    return !(end.size() == 2 && end[0] == 0xFF && end[1] == 0xD9);
  }
  if (is(0, "OggS")) return ogg_lacks(f);
  std::uint64_t first = 0;
  if (is(0, "ID3") && head.size() >= 10) {
    first = 10 + ((std::uint64_t(head[6] & 0x7F) << 21) | (std::uint64_t(head[7] & 0x7F) << 14) |
                  (std::uint64_t(head[8] & 0x7F) << 7) | std::uint64_t(head[9] & 0x7F));
    if (head[5] & 0x10) first += 10;
    if (first >= f.size) return true;
  }
  if (first > 0 || (head.size() >= 4 && mp3_frame(head.data()))) return mp3_lacks(f, first);
  return false;
}

}  // namespace zo_media::detail

namespace zo_media {

zo_contracts::Result<bool> lacks_its_end(const std::filesystem::path& file, bool still) {
  return detail::lacks_its_end(file, still);
}

}  // namespace zo_media
