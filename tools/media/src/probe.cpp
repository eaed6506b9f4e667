#include "zo_media/probe.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "text_num.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/capture.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;

namespace {

ToolError unsupported(std::string_view message) { return ToolError("unsupported_media", std::string(message)); }

bool is_int_one(const Value* v) {
  return v && ((v->kind() == Value::Kind::u64 && v->as_u64() == 1) ||
               (v->kind() == Value::Kind::i64 && v->as_i64() == 1));
}

const Value* get(const Value& v, std::string_view a, std::string_view b) {
  const Value* x = v.find(a);
  return x ? x->find(b) : nullptr;
}

std::uint32_t size_of(const Value* v) {
  if (v && v->kind() == Value::Kind::u64 && v->as_u64() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v->as_u64());
  return 0;
}

std::optional<std::int64_t> integer_of(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == Value::Kind::i64) return v->as_i64();
  if (v->kind() == Value::Kind::u64 && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

std::int32_t reduce_degrees(std::int64_t deg) {
  std::int64_t r = deg % 360;
  if (r < 0) r += 360;
  return static_cast<std::int32_t>(r);
}

// (−rotation) of the first side-data entry with an integer "rotation".
std::optional<std::int32_t> side_rotation(const Value* list) {
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& e : list->as_array()) {
    if (auto r = integer_of(e.find("rotation"))) return reduce_degrees(-*r);
  }
  return std::nullopt;
}

const std::string* text_of(const Value* v) { return v && v->is_string() ? &v->as_string() : nullptr; }

// "HH:MM:SS.fffffffff" (a Matroska track's DURATION tag) in microseconds.
std::optional<std::int64_t> clock_to_us(std::string_view text) {
  const auto first = text.find(':');
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto hours = detail::parse_u32(text.substr(0, first));
  const auto minutes = detail::parse_u32(text.substr(first + 1, second - first - 1));
  const auto seconds = detail::parse_f64(text.substr(second + 1));
  if (!hours || !minutes || *minutes >= 60 || !seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds >= 60)
    return std::nullopt;
  return detail::round_to_i64((static_cast<double>(*hours) * 3600.0 + static_cast<double>(*minutes) * 60.0 + *seconds) *
                              1e6);
}

std::int64_t start_of(const Value& stream) {
  const Value* x = stream.find("start_time");
  return x ? seconds_to_us(*x).value_or(0) : 0;
}

// ffprobe's "N:D" sample aspect ratio of a stream of non-square pixels; none for "1:1", for an
// unknown one ("0:1") and for any other text.
std::optional<zo_contracts::Rational> sample_aspect(const Value* v) {
  const std::string* text = text_of(v);
  if (!text) return std::nullopt;
  const std::string_view s = *text;
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto num = detail::parse_u32(s.substr(0, colon));
  const auto den = detail::parse_u32(s.substr(colon + 1));
  if (!num || !den || *num == 0 || *den == 0 || *num == *den) return std::nullopt;
  return zo_contracts::Rational{*num, *den};
}

}  // namespace

bool estimated_stream_durations(std::string_view format_name) {
  return format_name == "mpeg" || format_name == "mpegts";
}

bool decode_order_lengths(std::string_view format_name) { return format_name.starts_with("mov,mp4"); }

bool is_still_image(const std::filesystem::path& p) {
  std::string ext = p.filename().extension().string();
  if (ext.size() < 2) return false;
  ext = ext.substr(1);
  if (!zo_contracts::json::valid_utf8(ext)) return false;
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view s : {"jpg", "png", "bmp", "tif", "jpeg", "webp", "heic", "heif", "avif", "tiff"}) {
    if (ext == s) return true;
  }
  return false;
}

std::optional<zo_contracts::Rational> parse_rational(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.as_string();
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto num = detail::parse_u32(s.substr(0, slash));
  auto den = detail::parse_u32(s.substr(slash + 1));
  if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
  return zo_contracts::Rational{*num, *den};
}

std::optional<std::int64_t> seconds_to_us(const Value& v) {
  std::optional<double> secs;
  if (v.is_number()) secs = v.number();
  else if (v.is_string()) secs = detail::parse_f64(v.as_string());
  if (!secs || !std::isfinite(*secs)) return std::nullopt;
  return detail::round_to_i64(*secs * 1e6);
}

std::optional<std::int64_t> tagged_span_us(const Value& stream) {
  const std::string* tag = text_of(get(stream, "tags", "DURATION"));
  const auto end = tag ? clock_to_us(*tag) : std::nullopt;
  if (!end) return std::nullopt;
  return zo_contracts::saturating_sub(*end, start_of(stream));
}

std::optional<TileGrid> tile_grid_from_json(const Value& root) {
  const Value* groups = root.find("stream_groups");
  if (!groups || !groups->is_array()) return std::nullopt;
  std::vector<const Value*> grids;
  for (const auto& g : groups->as_array()) {
    if (auto t = text_of(g.find("type")); t && *t == "Tile Grid") grids.push_back(&g);
  }
  if (grids.empty()) return std::nullopt;
  const Value* chosen = grids.front();
  for (const Value* g : grids) {
    if (is_int_one(get(*g, "disposition", "default"))) {
      chosen = g;
      break;
    }
  }
  static const Value kNull;
  const Value* comps = chosen->find("components");
  const Value& c = comps && comps->is_array() && !comps->as_array().empty() ? comps->as_array().front() : kNull;
  TileGrid grid;
  grid.rotation = side_rotation(c.find("side_data_list")).value_or(0);
  const Value* index = chosen->find("index");
  if (index && index->kind() == Value::Kind::u64) grid.index = index->as_u64();
  grid.width = size_of(c.find("width"));
  grid.height = size_of(c.find("height"));
  return grid;
}

namespace {

// The latest end of packets given as (time, length or -1 when none is stated), in µs.
std::optional<std::int64_t> latest_end(std::vector<std::pair<std::int64_t, std::int64_t>> packets) {
  if (packets.empty()) return std::nullopt;
  std::sort(packets.begin(), packets.end());
  std::optional<std::int64_t> end;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto [t, length] = packets[i];
    // A frame without a stated length lasts as long as the gap before it.
    if (length < 0) length = i > 0 ? zo_contracts::saturating_sub(t, packets[i - 1].first) : 0;
    const std::int64_t e = zo_contracts::saturating_add(t, length);
    end = std::max(end.value_or(e), e);
  }
  return end;
}

std::optional<std::int64_t> time_us(std::string_view text) {
  const auto at = detail::parse_f64(text);
  if (!at || !std::isfinite(*at)) return std::nullopt;
  return detail::round_to_i64(*at * 1e6);
}

}  // namespace

namespace {

// Packets of a listing one by one, then where they end.
struct TailReader {
  std::uint64_t picture_stream = 0;
  PacketsTail tail;
  std::map<std::uint64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> streams;

  void add(std::uint64_t stream, std::string_view pts_text, std::string_view dts_text, std::string_view length_text,
           std::string_view flags) {
    ++tail.packets;
    const auto pts = time_us(pts_text);
    const auto dts = time_us(dts_text);
    const auto length = time_us(length_text);
    if (stream == picture_stream) {
      if (flags.starts_with('K') && (dts || pts)) {
        tail.last_key_us = dts ? dts : pts;
        tail.untimed_after_key = false;
      }
      if (!pts && tail.last_key_us) tail.untimed_after_key = true;
    }
    if (pts) streams[stream].emplace_back(*pts, length && *length > 0 ? *length : -1);
  }

  PacketsTail finish() {
    for (auto& [stream, packets] : streams) {
      const auto end = latest_end(std::move(packets));
      if (!end) continue;
      if (stream == picture_stream) tail.picture_end_us = end;
      tail.stream_ends_us[stream] = *end;
      tail.streams_end_us = std::max(tail.streams_end_us.value_or(*end), *end);
    }
    return tail;
  }
};

}  // namespace

PacketsTail read_packets_tail(std::string_view csv, std::uint64_t picture_stream) {
  TailReader reader;
  reader.picture_stream = picture_stream;
  detail::any_line(csv, [&](std::string_view line) {
    std::string_view fields[5];
    for (std::size_t i = 0; i < 5; ++i) {
      const auto comma = line.find(',');
      if (comma == std::string_view::npos && i < 4) return false;
      fields[i] = line.substr(0, comma);
      line.remove_prefix(comma == std::string_view::npos ? line.size() : comma + 1);
    }
    const auto stream = detail::parse_unsigned(fields[0]);
    if (!stream) return false;
    reader.add(*stream, fields[1], fields[2], fields[3], fields[4]);
    return false;
  });
  return reader.finish();
}

PacketsTail packets_tail_from_json(const Value& packets, std::uint64_t picture_stream) {
  TailReader reader;
  reader.picture_stream = picture_stream;
  if (!packets.is_array()) return reader.finish();
  auto text = [](const Value& packet, std::string_view name) -> std::string_view {
    const std::string* t = text_of(packet.find(name));
    return t ? std::string_view(*t) : std::string_view();
  };
  for (const Value& packet : packets.as_array()) {
    const Value* stream = packet.find("stream_index");
    if (!stream || stream->kind() != Value::Kind::u64) continue;
    reader.add(stream->as_u64(), text(packet, "pts_time"), text(packet, "dts_time"), text(packet, "duration_time"),
               text(packet, "flags"));
  }
  return reader.finish();
}

const Value* picture_stream(const Value& root) {
  const Value* streams = root.find("streams");
  if (!streams || !streams->is_array()) return nullptr;
  for (const auto& s : streams->as_array()) {
    auto type = text_of(s.find("codec_type"));
    if (type && *type == "video" && !is_int_one(get(s, "disposition", "attached_pic"))) return &s;
  }
  return nullptr;
}

namespace {

// The picture's shown size and turn: a HEIF grid's own, else the stream's less its frame
// cropping, turned by its rotation.
struct PictureSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::int32_t rotation = 0;
};
PictureSize picture_size(const Value& stream, const std::optional<TileGrid>& grid) {
  const Value* v = &stream;
  std::int32_t rotation = 0;
  if (auto r = side_rotation(v->find("side_data_list"))) {
    rotation = *r;
  } else if (auto t = text_of(get(*v, "tags", "rotate"))) {
    auto r = detail::parse_signed(*t);
    if (r && *r >= INT32_MIN && *r <= INT32_MAX) rotation = reduce_degrees(*r);
  }
  if (grid) rotation = grid->rotation;

  std::uint64_t w = size_of(v->find("width"));
  std::uint64_t h = size_of(v->find("height"));
  if (grid) {
    w = grid->width;
    h = grid->height;
  } else if (const Value* list = v->find("side_data_list"); list && list->is_array()) {
    for (const auto& e : list->as_array()) {
      auto type = text_of(e.find("side_data_type"));
      if (!type || *type != "Frame Cropping") continue;
      std::uint64_t cw = std::uint64_t(size_of(e.find("crop_left"))) + size_of(e.find("crop_right"));
      std::uint64_t ch = std::uint64_t(size_of(e.find("crop_top"))) + size_of(e.find("crop_bottom"));
      w = w > cw ? w - cw : 0;
      h = h > ch ? h - ch : 0;
      break;
    }
  }
  if (rotation == 90 || rotation == 270) std::swap(w, h);
  return {w, h, rotation};
}

// The video's duration on its own axis, none when nothing tells it.
// `cut_short` is set when the file's bytes end before the length it states.
Result<std::optional<std::int64_t>> video_duration(const Value& root, const Value& stream,
                                            const std::function<Result<std::optional<std::int64_t>>(const EndHint&)>& end_lookup,
                                            bool& cut_short) {
  const Value* v = &stream;
  // The span of the file's own axis from the picture's first frame to its end: the stream's own
  // duration (in ASF its end, counted from 0); else the end its Matroska track tag states; else
  // the container's duration; else the end of its last frame read from the file. What a
  // container states is its end in some formats (Matroska, ASF) and the span in others (FLV):
  // after a start past 0 the last frame decides, and the container's duration serves only
  // when no frame can be read. In MPEG program and transport streams the stream's duration is
  // ffmpeg's estimate from the last packets that carry a time: a PES packet carries one only
  // when a picture starts in it, so the last picture may have none and the estimate end a frame
  // early. Their last frame decides, the estimate serving only when none can be read. In FLV and
  // these, a last frame read from the file stays on screen until its sound ends, where that is later.
  const std::int64_t start = start_of(*v);
  const std::string* format = text_of(get(root, "format", "format_name"));
  const bool estimated = format && estimated_stream_durations(*format);
  const std::optional<zo_contracts::Rational> time_base =
      v->find("time_base") ? parse_rational(*v->find("time_base")) : std::nullopt;
  std::uint64_t index = 0;
  if (const Value* x = v->find("index"); x && x->kind() == Value::Kind::u64) index = x->as_u64();
  // FLV and MPEG-PS/TS packets state no length of the picture's own: its last frame is on screen
  // until the sound ends (a held last frame).
  std::vector<std::uint64_t> sound;
  const bool held_by_sound = format && (*format == "flv" || estimated);
  if (const Value* streams = root.find("streams"); held_by_sound && streams && streams->is_array()) {
    for (const Value& s : streams->as_array()) {
      const std::string* type = text_of(s.find("codec_type"));
      const Value* at = s.find("index");
      if (type && *type == "audio" && at && at->kind() == Value::Kind::u64) sound.push_back(at->as_u64());
    }
  }
  auto hint = [&](std::optional<std::int64_t> near, bool stated = false, bool presented = false) {
    return EndHint{near, start, time_base, index, sound, stated, presented};
  };
  std::optional<std::int64_t> d;
  // Whether d was read from the frames rather than from what the file states.
  bool read = false;
  if (const Value* x = v->find("duration")) d = seconds_to_us(*x);
  if (d && format && *format == "asf") d = zo_contracts::saturating_sub(*d, start);
  // A track's length summed in decode order: its last frame shown may end later (a B-frame held
  // over a pause), as a player shows it.
  if (d && format && decode_order_lengths(*format) && end_lookup) {
    if (auto end = ZO_TRY(end_lookup(hint(d, false, true)));
        end && zo_contracts::saturating_sub(*end, start) > *d) {
      d = zo_contracts::saturating_sub(*end, start);
      read = true;
    }
  }
  if (estimated && end_lookup) {
    if (auto end = ZO_TRY(end_lookup(hint(d)))) {
      d = zo_contracts::saturating_sub(*end, start);
      read = true;
    }
  }
  if (!d) {
    std::optional<std::int64_t> end;
    if (auto t = text_of(get(*v, "tags", "DURATION"))) end = clock_to_us(*t);
    std::optional<std::int64_t> stated;
    if (const Value* x = get(root, "format", "duration")) stated = seconds_to_us(*x);
    // What is stated may be the end or the span: where the end lies is read from the file.
    if (!end && (!stated || start != 0) && end_lookup && !estimated) {
      end = ZO_TRY(end_lookup(hint(std::nullopt)));
      read = end.has_value();
    }
    if (end) d = zo_contracts::saturating_sub(*end, start);
    else d = stated;
  }
  // A copy cut short (an interrupted download) keeps the length its header states: where the
  // file's bytes end before it, its pictures' end is read instead.
  if (d && !read && !estimated && end_lookup) {
    if (auto end = ZO_TRY(end_lookup(hint(d, true)))) {
      d = zo_contracts::saturating_sub(*end, start);
      cut_short = true;
    }
  }
  return d;
}

}  // namespace

Result<ProbeResult> probe_from_json(const Value& root, bool still,
                                    const std::function<Result<std::optional<TileGrid>>()>& grid_lookup,
                                    const std::function<Result<std::optional<std::int64_t>>(const EndHint&)>& end_lookup) {
  const Value* streams = root.find("streams");
  if (!streams || !streams->is_array()) return std::unexpected(unsupported("素材没有媒体流"));
  const Value* v = picture_stream(root);
  const Value* a = nullptr;
  for (const auto& s : streams->as_array()) {
    auto type = text_of(s.find("codec_type"));
    if (type && *type == "audio") {
      a = &s;
      break;
    }
  }
  if (!v) return std::unexpected(unsupported("素材不含可用视频或照片画面"));

  std::optional<TileGrid> grid;
  if (is_int_one(get(*v, "disposition", "dependent")) && grid_lookup) grid = ZO_TRY(grid_lookup());

  const PictureSize size = picture_size(*v, grid);
  if (size.width == 0 || size.height == 0) return std::unexpected(unsupported("无法读取素材尺寸"));

  ProbeResult out;
  auto& info = out.info;
  info.width = static_cast<std::uint32_t>(size.width);
  info.height = static_cast<std::uint32_t>(size.height);
  info.rotation_degrees = size.rotation;
  if (still) {
    info.kind = zo_contracts::MediaKind::image;
    info.duration_us = 0;
  } else {
    info.kind = zo_contracts::MediaKind::video;
    const std::optional<std::int64_t> d = ZO_TRY(video_duration(root, *v, end_lookup, out.cut_short));
    if (!d) return std::unexpected(unsupported("无法读取视频时长"));
    if (*d < 1) return std::unexpected(unsupported("视频时长必须为正"));
    info.duration_us = *d;
    const Value* tags = get(root, "format", "tags");
    static const Value kNull;
    const Value& t = tags ? *tags : kNull;
    out.capture = CaptureReading{wall_clock_from_tags(t), location_from_tags(t)};
    if (auto id = text_of(t.find("com.apple.quicktime.content.identifier")); id && !id->empty())
      out.content_identifier = *id;
  }
  auto codec = text_of(v->find("codec_name"));
  info.video_codec = codec ? *codec : "unknown";
  if (const Value* x = v->find("avg_frame_rate")) info.frame_rate = parse_rational(*x);
  if (!info.frame_rate) {
    if (const Value* x = v->find("r_frame_rate")) info.frame_rate = parse_rational(*x);
  }
  if (const Value* x = v->find("time_base")) info.time_base = parse_rational(*x);
  info.start_time_us = start_of(*v);
  info.has_audio = a != nullptr;
  if (a) {
    if (auto c = text_of(a->find("codec_name"))) info.audio_codec = *c;
    if (auto r = text_of(a->find("sample_rate"))) info.audio_sample_rate = detail::parse_u32(*r);
  }
  if (auto c = text_of(v->find("color_transfer"))) info.color_transfer = *c;
  if (!still) info.sample_aspect_ratio = sample_aspect(v->find("sample_aspect_ratio"));
  return out;
}

}  // namespace zo_media
