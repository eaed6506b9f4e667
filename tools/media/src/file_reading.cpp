// What the seeks, the leading picture filters (deinterlacer, tone map) and the frames on screen read
// of a file, remembered per file: from the import's probe when it ran in this process, else from one
// ffprobe of its own.
#include "file_reading.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "backend_util.hpp"
#include "text_num.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/interlace.hpp"
#include "zo_media/probe.hpp"

namespace zo_media::detail {

using zo_contracts::Result;
namespace fs = std::filesystem;

namespace {

// At most this many files are remembered; the memory starts again when it is full.
constexpr std::size_t kRemembered = 1024;

std::string string_member(const zo_contracts::json::Value* object, std::string_view name) {
  if (!object) return {};
  const zo_contracts::json::Value* v = object->find(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Decoded frames read to tell an interlaced stream whose field order is not stated: the first few
// packets' pictures.
constexpr std::string_view kFramesRead = "%+#6";

// Whether any of the stream's first decoded frames is flagged interlaced: none is when ffprobe
// cannot decode them; a failed look (side_reading) is the error.
Result<bool> first_frames_interlaced(const ProbeRunner& runner, const fs::path& file) {
  zo_basics::Command cmd(runner.ffprobe(),
                         {"-v", "error", "-select_streams", "V:0", "-read_intervals", std::string(kFramesRead),
                          "-show_frames", "-show_entries", "frame=interlaced_frame", "-of", "csv=p=0"});
  ZO_TRY(add_probe_input(cmd, file));
  auto out = ZO_TRY(side_reading(runner, cmd, "ffprobe"));
  if (!out) return false;
  bool interlaced = false;
  any_line(out->stdout_bytes, [&](std::string_view line) {
    interlaced = line.starts_with("1");
    return interlaced;
  });
  return interlaced;
}

// What `format` and the first picture `stream` of an ffprobe reading tell, with where the same
// reading found the picture's last frame shown to end (`shown_end_us`, on the file's axis; none:
// not read); the stream's first frames are decoded when neither its field order nor its codec tells.
Result<FileReading> reading_of(const ProbeRunner& runner, const fs::path& file, const zo_contracts::json::Value* format,
                               const zo_contracts::json::Value* stream, std::optional<std::int64_t> shown_end_us) {
  FileReading reading;
  reading.format_name = string_member(format, "format_name");
  if (!stream) return reading;
  reading.field_order = string_member(stream, "field_order");
  reading.codec_name = string_member(stream, "codec_name");
  auto side = [&](std::string_view name) -> std::uint32_t {
    const zo_contracts::json::Value* v = stream->find(name);
    return v && v->kind() == zo_contracts::json::Value::Kind::u64 && v->as_u64() <= 0xFFFFFFFFull
               ? static_cast<std::uint32_t>(v->as_u64())
               : 0;
  };
  reading.height = side("height");
  reading.width = side("width");
  reading.pix_fmt = string_member(stream, "pix_fmt");
  reading.color_space = string_member(stream, "color_space");
  reading.color_transfer = string_member(stream, "color_transfer");
  reading.color_primaries = string_member(stream, "color_primaries");
  reading.color_range = string_member(stream, "color_range");
  if (const zo_contracts::json::Value* rate = stream->find("r_frame_rate")) reading.stated.rate = parse_rational(*rate);
  if (const zo_contracts::json::Value* duration = stream->find("duration"))
    reading.stated.duration_us = seconds_to_us(*duration);
  if (!reading.stated.duration_us) reading.stated.duration_us = tagged_span_us(*stream);
  reading.stated.estimated = reading.stated.duration_us && estimated_stream_durations(reading.format_name);
  // A track's length summed in decode order: a B-frame shown last over a pause ends it later.
  if (reading.stated.duration_us && shown_end_us && decode_order_lengths(reading.format_name)) {
    const zo_contracts::json::Value* start = stream->find("start_time");
    const std::int64_t span =
        zo_contracts::saturating_sub(*shown_end_us, start ? seconds_to_us(*start).value_or(0) : 0);
    reading.stated.duration_us = std::max(*reading.stated.duration_us, span);
  }
  // Interlacing not stated: the frames say.
  if (!interlaced_as_stated(reading.field_order, reading.codec_name, reading.height))
    reading.frames_interlaced = ZO_TRY(first_frames_interlaced(runner, file));
  return reading;
}

// None when ffprobe refuses the file (or answers what is no reading). One run reads the stream
// and the packets from a seek past the end, where the last frame shown ends; a file that refuses
// the listing (one that cannot seek) is read again without it.
Result<std::optional<FileReading>> probe_file(const ProbeRunner& runner, const fs::path& file) {
  std::string refusal;
  auto probe = [&](bool listing) -> Result<std::optional<zo_basics::ToolOutput>> {
    zo_basics::Command cmd(
        runner.ffprobe(),
        {"-v", "error", "-select_streams", "V:0", "-show_entries",
         fmt::format(
             "format=format_name:stream=field_order,index,codec_type,codec_name,width,height,pix_fmt,color_space,"
             "color_transfer,color_primaries,color_range,duration,start_time,r_frame_rate:"
             "stream_tags=DURATION{}",
             listing ? fmt::format(":{}", kPastEndEntries) : std::string())});
    if (listing) cmd.add("-read_intervals", past_end_interval());
    cmd.add("-of", "json");
    ZO_TRY(add_probe_input(cmd, file));
    return side_reading(runner, cmd, "ffprobe", &refusal);
  };
  bool listed = true;
  auto out = ZO_TRY(probe(true));
  if (!out && refusal.find(kIntervalRefused) != std::string::npos) {
    listed = false;
    out = ZO_TRY(probe(false));
  }
  if (!out) return std::optional<FileReading>();
  auto root = zo_contracts::json::parse_value(out->stdout_bytes);
  if (!root) return std::optional<FileReading>();
  const std::optional<PacketsTail> past_end = listed ? take_past_end(*root) : std::nullopt;
  const zo_contracts::json::Value* streams = root->find("streams");
  const bool any = streams && streams->is_array() && !streams->as_array().empty();
  return ZO_TRY(reading_of(runner, file, root->find("format"), any ? &streams->as_array().front() : nullptr,
                           past_end ? past_end->picture_end_us : std::nullopt));
}

struct Memory {
  std::mutex mutex;
  std::map<ReadingKey, FileReading> known;
};

Memory& memory() {
  static Memory m;
  return m;
}

void remember(ReadingKey key, const FileReading& reading) {
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  if (m.known.size() >= kRemembered) m.known.clear();
  m.known.insert_or_assign(std::move(key), reading);
}

}  // namespace

std::optional<ReadingKey> reading_key(const ProbeRunner& runner, const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto changed = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return ReadingKey{runner.ffprobe().string(), file.string(), size, changed.time_since_epoch().count()};
}

Result<FileReading> file_reading(const ProbeRunner& runner, const fs::path& file) {
  auto key = reading_key(runner, file);
  if (!key) return ZO_TRY(probe_file(runner, file)).value_or(FileReading{});
  {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    if (auto it = m.known.find(*key); it != m.known.end()) return it->second;
  }
  auto reading = ZO_TRY(probe_file(runner, file));
  if (!reading) return FileReading{};
  remember(std::move(*key), *reading);
  return *reading;
}

void remember_file_reading(const ProbeRunner& runner, ReadingKey key, const fs::path& file,
                           const zo_contracts::json::Value& root, const zo_contracts::json::Value& stream,
                           std::optional<std::int64_t> shown_end_us) {
  auto reading = reading_of(runner, file, root.find("format"), &stream, shown_end_us);
  if (reading) remember(std::move(key), *reading);
}

std::string past_end_interval() { return fmt::format("{:.6f}%+#{}", double(kPastEndUs) / 1e6, kProbeListedPackets); }

std::optional<PacketsTail> take_past_end(zo_contracts::json::Value& root) {
  std::optional<PacketsTail> past_end;
  const zo_contracts::json::Value* picture = picture_stream(root);
  const zo_contracts::json::Value* index = picture ? picture->find("index") : nullptr;
  if (index && index->kind() == zo_contracts::json::Value::Kind::u64) {
    static const zo_contracts::json::Value kNone;
    const zo_contracts::json::Value* packets = root.find("packets");
    PacketsTail tail = packets_tail_from_json(packets ? *packets : kNone, index->as_u64());
    if (tail.packets < kProbeListedPackets) past_end = std::move(tail);
  }
  root.erase("packets");
  return past_end;
}

}  // namespace zo_media::detail
