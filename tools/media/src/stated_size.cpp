#include "stated_size.hpp"

#include <bit>
#include <cstring>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "byte_reading.hpp"
#include "zo_media/probe.hpp"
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

}  // namespace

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
  auto opened = ZO_TRY(open_regular_bytes(file));
  if (!opened) return std::optional<bool>();
  ByteFile bytes(opened->get());
  const std::vector<std::uint8_t> head = ZO_TRY(read_at(file, bytes, 0, kHeadBytes));
  auto end = matroska_segment_end(head);
  if (!end) end = flv_stated_size(head);
  if (!end) end = asf_stated_size(head);
  if (!end) return std::optional<bool>();
  return std::optional<bool>(ZO_TRY(length_of(file, bytes)) >= *end);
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
  auto opened = ZO_TRY(open_regular_bytes(file));
  if (!opened) return std::optional<std::string>();
  ByteFile file_bytes(opened->get());
  const std::uint64_t size = ZO_TRY(length_of(file, file_bytes));
  std::vector<std::uint8_t> buffer;
  auto read_at = [&](std::uint64_t from, std::size_t n) -> zo_contracts::Result<std::span<const std::uint8_t>> {
    buffer = ZO_TRY(detail::read_at(file, file_bytes, from, n));
    return std::span<const std::uint8_t>(buffer);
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
