#include "backend_util.hpp"

#include <fstream>

#include "byte_reading.hpp"
#include "jpeg_markers.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/analysis_text.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/image_codec.hpp"

namespace zo_media::detail {

using zo_contracts::Result;

void common_args(zo_basics::Command& cmd, std::string_view level) {
  cmd.add("-hide_banner", "-nostdin", "-y", "-v", std::string(level));
}

std::string secs6(std::int64_t us) {
  std::uint64_t mag = us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
  return fmt::format("{}{}.{:06}", us < 0 ? "-" : "", mag / 1000000, mag % 1000000);
}

// Past 30 ms a gap between a frame's stamp and the end of the sound before it is filled with
// silence, or what overlaps dropped; the first frame is placed on 0 (ffmpeg's "-async 1" at the
// first set-up of the graph). Within it the stamp is the jitter of the clock that stamped the
// sound (a capture stamped as its packets arrived strays by ±15 ms, which puts two frames up to
// 30 ms apart from where their samples meet) and the samples are laid end to end; the sound then
// stays within 30 ms of its stamps, inside the 40 ms a viewer takes for in sync.
constexpr std::string_view kStampTolerance = "0.03";

namespace {

// ffmpeg 5.1 stamps frames near a change of rate in the other rate's units: a frame of the old
// rate that its decoder gives after the change in the new rate's (read at its own rate, its stamp
// lies ahead of the sound before it by the ratio of the rates), and the first frames of the new
// rate each a step on from the one before that is the earlier frame's length at the old rate. Such
// a frame, and only such a frame, follows the sound before it; every other frame keeps its stamp.
// ld(0) holds the end of the sound before, ld(3) the stamp of the frame before, ld(4) its length
// in samples.
std::string own_rate_stamps() {
  static constexpr int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
  std::string units, steps;
  for (const int rate : kRates) {
    units += fmt::format("{}lt(abs(ld(1)*SR/{}-ld(0)),0.0005)", units.empty() ? "" : "+", rate);
    steps += fmt::format("{}lt(abs(ld(1)-ld(3)-ld(4)/{}),0.0005)", steps.empty() ? "" : "+", rate);
  }
  return fmt::format(
      "asetpts='st(1,PTS*TB);"
      "st(2,gt(N,0)*gt(abs(ld(1)-ld(0)),0.0005)*(({})+({})*gt(abs(ld(1)-ld(3)-ld(4)/SR),0.0005)));"
      "st(3,ld(1));st(4,NB_SAMPLES);st(1,if(ld(2),ld(0),ld(1)));st(0,ld(1)+NB_SAMPLES/SR);ld(1)/TB'",
      units, steps);
}

}  // namespace

// A decode's sound that ends within this of its range's end reached it (the stamps' own rounding).
constexpr std::int64_t kSoundEndSlackUs = 1000;
// The end of the marks file read back: it holds its latest frames.
constexpr std::size_t kMarksTail = 4096;

Result<std::filesystem::path> program_path(const std::filesystem::path& p) {
  if (std::distance(p.begin(), p.end()) <= 1) return p;
  std::error_code ec;
  auto c = std::filesystem::absolute(p, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  return c;
}

PlacedSound::PlacedSound(const std::filesystem::path& beside)
    : file_(beside.parent_path() / ("." + zo_basics::new_id() + ".tmp.nut")),
      marks_(beside.parent_path() / ("." + zo_basics::new_id() + ".tmp.txt")) {}

PlacedSound::PlacedSound(PlacedSound&& o) noexcept : file_(std::move(o.file_)), marks_(std::move(o.marks_)) {
  o.file_.clear();
  o.marks_.clear();
}

PlacedSound::~PlacedSound() {
  std::error_code ec;
  if (!file_.empty()) std::filesystem::remove(file_, ec);
  if (!marks_.empty()) std::filesystem::remove(marks_, ec);
}

namespace {

// The latest end of a decoded sound frame the marks file names, on the file's clock; none
// without one (no frame decoded).
Result<std::optional<std::int64_t>> decoded_sound_end(const std::filesystem::path& marks) {
  std::ifstream in(marks, std::ios::binary | std::ios::ate);
  if (!in) return std::optional<std::int64_t>();
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(size - static_cast<std::streamoff>(kMarksTail), 0);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.seekg(from);
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size())))
    return std::unexpected(zo_basics::file_io_error(marks, std::make_error_code(std::errc::io_error)));
  // A line cut by the tail's start is no mark.
  if (from > 0) tail.erase(0, std::min(tail.size(), tail.find('\n') + 1));
  return analysis::latest_point_us(tail, zo_contracts::Rational{1, 1'000'000});
}

}  // namespace

Result<PlacedSound> PlacedSound::make(const FfmpegBackend& backend, const std::filesystem::path& source,
                                      std::string_view named, const std::filesystem::path& beside,
                                      std::int64_t zero_us, std::optional<std::int64_t> seek_us,
                                      std::optional<std::int64_t> length_us, std::uint64_t rate,
                                      std::uint64_t channels) {
  PlacedSound placed(beside);
  zo_basics::Command cmd(ZO_TRY(program_path(backend.ffmpeg())));
  // The marks file is named in the filter as it stands in this folder: no path to escape.
  cmd.cwd = placed.marks_.parent_path();
  common_args(cmd, "error");
  // An accurate seek would cut on the file's clock, not on this one: the reader of the file cuts.
  cmd.arg("-noaccurate_seek");
  const std::int64_t seek = seek_us.value_or(0);
  if (seek > 0) cmd.add("-ss", secs6(seek));
  // No "-t": the seek lands on the key frame before it, seconds early in a file whose key frames
  // lie far apart, and a read's length counts from there. The range ends on this clock instead,
  // and ffmpeg stops reading once its one output has ended.
  const std::string end = length_us ? fmt::format(":end={}", secs6(*length_us)) : std::string();
  const std::optional<std::int64_t> range_end =
      length_us ? std::optional(zo_contracts::saturating_add(zero_us, *length_us)) : std::nullopt;
  // The file's own stamps, put on this clock by the filter: ffmpeg 5.1 moves the first sound of a
  // file read alone to 0 when "-itsoffset" takes it near 0.
  cmd.arg("-copyts");
  ZO_TRY(add_input(cmd, source));
  // Each decoded frame's end on the file's clock marked before any cut, up to the range's end: how
  // far the decode read.
  const std::string marked = fmt::format(
      "asplit[zo_sound][zo_read];[zo_read]asetpts=PTS+NB_SAMPLES/SR/TB,asettb=AVTB,"
      "ametadata=mode=add:key=zo.read:value=1,ametadata=mode=print:key=zo.read:file={}{},anullsink;[zo_sound]",
      placed.marks_.filename().string(), range_end ? fmt::format(",atrim=end={}", secs6(*range_end)) : std::string());
  // What lies before 0 is of no use, and a stamp below 0 would be moved; a file with no frame at
  // all is no input, so a range without sound keeps a sample of silence at 0.
  cmd.add("-map", "0:a:0", "-vn", "-sn", "-dn", "-map_metadata", "-1", "-af",
          fmt::format("{}{},asetpts=PTS-{}/TB,atrim=start=0{},apad=whole_len=1", marked, own_rate_stamps(),
                      secs6(zero_us), end),
          "-ar", std::to_string(rate), "-ac", std::to_string(channels), "-c:a", "pcm_s16le", "-f", "nut");
  cmd.arg(ZO_TRY(ff_path(placed.file_)));
  // A range's sound is bounded as a pass over that much media; a whole file's by the read limit.
  if (length_us)
    ZO_TRY(backend.run_stoppable(cmd, "ffmpeg sound", *length_us, {}));
  else
    ZO_TRY(backend.run_stoppable(cmd, "ffmpeg sound"));
  // A read that stopped short ends the sound as the file's end would, whatever words ffmpeg used:
  // sound the file holds between where the decode ended and the range's end was never read. A
  // sound that truly ends there (shorter than the picture, a range past its end) holds none.
  const std::optional<std::int64_t> decoded = ZO_TRY(decoded_sound_end(placed.marks_));
  if (decoded && range_end && *decoded >= zo_contracts::saturating_sub(*range_end, kSoundEndSlackUs)) return placed;
  if (const auto held = ZO_TRY(sound_held_past(backend, source, decoded.value_or(zero_us), range_end)))
    return std::unexpected(decode_stopped_short(
        fmt::format("{}: its sound decoded to {} s of {}–{} s; the file holds sound at {} s", named,
                    decoded ? secs6(*decoded) : std::string("nothing"), secs6(zero_us),
                    range_end ? secs6(*range_end) : std::string("its end"), secs6(*held))));
  return placed;
}

Result<void> add_sound_input(zo_basics::Command& cmd, const std::filesystem::path& placed) {
  cmd.add("-async", "1", "-adrift_threshold", std::string(kStampTolerance));
  return add_input(cmd, placed);
}

std::string fit_within(std::uint32_t w, std::uint32_t h) {
  return fmt::format(
      "w='if(gte(iw*{1},ih*{0}),{0},max(1,round({1}*iw/ih)))':h='if(gte(iw*{1},ih*{0}),max(1,round({0}*ih/iw)),{1})'",
      w, h);
}

std::string even_height_at_most(std::uint32_t width) {
  return fmt::format("w='min({},iw)':h='max(2,2*round(ow*ih/iw/2))'", width);
}

Result<void> create_parent(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  if (parent.empty()) return {};
  return zo_basics::create_folders(parent);
}

StagedOutput::StagedOutput(std::filesystem::path target) : target_(std::move(target)) {
  temp_ = target_.parent_path() / ("." + zo_basics::new_id() + ".tmp" + target_.extension().string());
}

StagedOutput::~StagedOutput() {
  if (done_) return;
  std::error_code ec;
  std::filesystem::remove(temp_, ec);
}

Result<void> StagedOutput::commit() {
  // What the child wrote is on the disk under its name before anyone calls it done.
  ZO_TRY(zo_basics::make_durable(temp_, target_));
  done_ = true;
  return {};
}

zo_contracts::ToolError damaged_photo(const std::filesystem::path& file, std::string_view codec_text) {
  return zo_contracts::ToolError("media_error", "照片没有完整解码，文件可能不完整")
      .with_details(zo_contracts::text::lossy_utf8(file.native()) + ": " + std::string(codec_text));
}

zo_contracts::Result<void> check_photo_data(const std::filesystem::path& file, std::FILE* f) {
  std::rewind(f);
  auto checked = check_jpeg(f);
  // The decoder takes a read that failed for the data's end: it is the drive's failure, not damage.
  if (const auto failed = stream_failure(f)) return std::unexpected(zo_basics::file_io_error(file, *failed));
  if (!checked && is_damage(checked.error())) return std::unexpected(damaged_photo(file, checked.error()));
  return {};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_size(const std::filesystem::path& p) {
  FileHandle f(std::fopen(p.c_str(), "rbe"));
  if (!f) return std::unexpected("cannot open " + p.string());
  ByteFile bytes(f.get());
  // A read that failed is no file cut short.
  const auto failed = [&](std::string what) {
    if (bytes.failed()) return std::unexpected(p.string() + ": " + zo_contracts::io_error_text(*bytes.failed()));
    return std::unexpected(std::move(what));
  };
  std::uint8_t sig[2];
  if (!bytes.read_exact(sig, 2)) return failed("file too short");
  if (sig[0] == 0x89 && sig[1] == 'P') {
    std::uint8_t rest[22];
    if (!bytes.read_exact(rest, 22)) return failed("truncated PNG header");
    return std::pair{be32(rest + 14), be32(rest + 18)};
  }
  if (!bytes.seek(0, SEEK_SET)) return failed("cannot read the file again");
  auto walk = JpegMarkers::open(bytes);
  if (!walk) return failed("not a JPEG or PNG file");
  while (const auto segment = walk->next()) {
    const std::uint8_t m = segment->marker;
    if (m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC) continue;
    // A frame header: the sample precision, then the height and the width.
    std::uint8_t head[5];
    if (!walk->read(head, 5)) return failed("truncated JPEG frame header");
    const std::uint32_t h = be16(head + 1), w = be16(head + 3);
    if (w == 0 || h == 0) return std::unexpected(std::string("JPEG without a size"));
    return std::pair{w, h};
  }
  switch (walk->stop()) {
    case JpegStop::cut:
      return failed("truncated JPEG segment");
    case JpegStop::bad_length:
      return failed("bad JPEG segment length");
    default:
      return failed("no frame header in JPEG");
  }
}

}  // namespace zo_media::detail
