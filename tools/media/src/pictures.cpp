// Thumbnails, frame sampling and single frames.

#include <algorithm>
#include <cmath>
#include <fstream>

#include "backend_util.hpp"
#include "byte_reading.hpp"
#include "colour.hpp"
#include "heif_still.hpp"
#include "picture_filter.hpp"
#include "render_direct.hpp"
#include "still_colour.hpp"
#include "text_num.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/leading_filters.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/image_codec.hpp"
#include "zo_media/import_scan.hpp"
#include "zo_media/sample_times.hpp"
#include "zo_media/seek.hpp"
#include "zo_media/square_pixels.hpp"
#include "zo_render/timing.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace fs = std::filesystem;

namespace {

// The file ffmpeg reads for a source: the source itself, or the picture libheif decoded a HEIF still
// into when this ffmpeg cannot read HEIF; and, for a still, the stage its chain starts with that
// converts its stated colour to sRGB.
struct PictureSource {
  fs::path path;
  std::optional<detail::HeifPicture> heif;
  detail::StillColourStage colour;
};

// `colour_stage`: whether a still's stage is made (a caller that converts the picture itself
// leaves it).
Result<PictureSource> picture_source(const FfmpegBackend& b, const fs::path& source, bool still,
                                     std::string_view label, bool colour_stage = true) {
  PictureSource s{source, std::nullopt, {}};
  if (still && colour_stage) s.colour = ZO_TRY(detail::StillColourStage::of(source));
  if (still && detail::is_heif_path(source) && !b.features().heif_demuxer) {
    s.heif.emplace(ZO_TRY(detail::HeifPicture::decode(source, label)));
    s.path = s.heif->path();
  }
  return s;
}

// The scale that fits a picture into W × H with its shape kept (a smaller one grows to meet the box),
// each side at least one pixel, then into a JPEG's colour from the source's (`colour`,
// source_colour). Each conversion runs on the picture already at its size: a change of matrix set
// up at a video's full size costs a thumbnail more than its decode, and a still's colour stage
// (`still`) costs least there. (frame_at keeps the one scale: the shared pass's grey pictures are
// its luma exactly.)
std::string jpeg_within(std::uint32_t w, std::uint32_t h, std::string_view colour, std::string_view still = {}) {
  if (still.empty()) {
    const std::string_view read_as = colour.empty() ? colour : colour.substr(1);  // without its ":"
    return fmt::format("scale={},scale={}{}{}", detail::fit_within(w, h), read_as, read_as.empty() ? "" : ":",
                       detail::kToJpeg);
  }
  return fmt::format("scale={}{},{}scale={}", detail::fit_within(w, h), colour, still, detail::kToJpeg);
}

ToolError invalid_sampling(std::string_view message) { return ToolError("invalid_sampling", std::string(message)); }

bool is_frame_file_name(const std::string& name) {
  // Exactly the names the sampling pattern "frame-%06d.jpg" produces.
  if (name.size() < 16 || name.rfind("frame-", 0) != 0 || name.substr(name.size() - 4) != ".jpg") return false;
  for (std::size_t i = 6; i < name.size() - 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

Result<void> write_small_file(const fs::path& p, std::string_view text) {
  return zo_basics::write_atomic(p, text, zo_basics::Sync::none);
}

// What a sampling pass logged: the times of every frame the picture branch saw, in µs, in the order
// logged (a still's one frame).
struct SampledFrames {
  std::vector<std::int64_t> all;
};

// The pass decodes from `seek_us` on (0: from the start) and numbers its pictures from
// `first_number`; `progress` hears how far it has come through the asset's duration.
Result<SampledFrames> sample_pass(const FfmpegBackend& b, const zo_contracts::MediaAsset& asset, const fs::path& input,
                                  const std::vector<std::string>& picture, const fs::path& folder, bool keyframes,
                                  std::int64_t seek_us, std::size_t first_number,
                                  const zo_contracts::ProgressSink& progress) {
  zo_basics::Command cmd(b.ffmpeg());
  detail::common_args(cmd, "info");
  // The file's own times: the filter takes the stream's start off once.
  cmd.arg("-copyts");
  if (keyframes) cmd.add("-skip_frame", "nokey");
  const bool still = asset.info.kind == zo_contracts::MediaKind::image;
  if (!still) cmd.add(kGraphOnce[0], kGraphOnce[1]);
  // Every frame from where the seek lands: the frame on screen at the first time may come before it.
  if (seek_us > 0) cmd.add("-noaccurate_seek", "-ss", detail::secs6(seek_us));
  ZO_TRY(detail::add_input(cmd, input));
  for (const auto& a : picture) cmd.arg(a);
  cmd.add("-an", "-fps_mode", "vfr");
  if (first_number != 1) cmd.add("-start_number", std::to_string(first_number));
  cmd.arg(ZO_TRY(detail::ff_sequence_path(folder, "frame-%06d.jpg")));
  auto out = ZO_TRY(b.run_stoppable(cmd, "ffmpeg sample", asset.info.duration_us, progress));

  const std::optional<zo_contracts::Rational> micro = zo_contracts::Rational{1, 1'000'000};
  std::string log = zo_basics::lossy_utf8(out.stderr_bytes);
  SampledFrames frames;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t nl = log.find('\n', pos);
    std::string_view line(log.data() + pos, (nl == std::string::npos ? log.size() : nl) - pos);
    pos = nl == std::string::npos ? log.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!still && line.find("[showinfo@all ") == std::string_view::npos) continue;
    if (auto t = showinfo_time_us(line, still ? asset.info.time_base : micro)) frames.all.push_back(*t);
  }
  return frames;
}

// The stamp of the sampling's picture branch, for a frame on microsecond ticks: the number of the
// ascending times T that it does not stand at yet (zo_render::timing::stands_at), found by halving;
// `base` times come before `begin`. A frame past all `total` times is stamped one further, so that
// the fps filter after it gives the last time's picture, and the one after, as soon as such a frame
// comes, and a trim to the times' count ends the branch there rather than at the stream's end.
std::string count_tree(const std::int64_t* begin, std::size_t n, std::size_t base, std::size_t total,
                       const std::optional<zo_contracts::Rational>& rate) {
  if (n == 0) return std::to_string(base == total ? total + 1 : base);
  const std::size_t mid = n / 2;
  return fmt::format("if({},{},{})", zo_render::timing::stands_at_expr(begin[mid], rate),
                     count_tree(begin, mid, base, total, rate),
                     count_tree(begin + mid + 1, n - mid - 1, base + mid + 1, total, rate));
}

// The filters that turn frames on microsecond ticks into one picture per ascending time, the frame
// standing at it (the first frame before any frame); ends without a comma.
std::string standing_pictures(const std::vector<std::int64_t>& times_us,
                              const std::optional<zo_contracts::Rational>& rate,
                              const zo_render::timing::SourceGrid& grid) {
  return fmt::format("setpts='if(isnan(PREV_INPTS),0,{}{})',fps=1000000:start_time=0",
                     zo_render::timing::grid_registers(grid),
                     count_tree(times_us.data(), times_us.size(), 0, times_us.size(), rate));
}

// The JPEG quality of a thumbnail written here.
constexpr int kThumbnailQuality = 90;

// The pixels of a binary PPM (P6, 8-bit) as ffmpeg writes it; none for anything else.
std::optional<std::pair<std::array<std::uint32_t, 2>, std::string_view>> ppm_pixels(std::string_view ppm) {
  std::size_t at = 0;
  auto number = [&]() -> std::optional<std::uint32_t> {
    while (at < ppm.size() && (ppm[at] == ' ' || ppm[at] == '\n' || ppm[at] == '\r' || ppm[at] == '\t')) ++at;
    std::uint64_t v = 0;
    const std::size_t from = at;
    while (at < ppm.size() && ppm[at] >= '0' && ppm[at] <= '9' && v < (1u << 20)) v = v * 10 + std::uint64_t(ppm[at++] - '0');
    if (at == from || v == 0 || v >= (1u << 20)) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  if (!ppm.starts_with("P6")) return std::nullopt;
  at = 2;
  const auto w = number(), h = number(), most = number();
  // One whitespace byte ends the header.
  if (!w || !h || most != 255u || at >= ppm.size()) return std::nullopt;
  const std::string_view pixels = ppm.substr(at + 1);
  if (pixels.size() < std::size_t{*w} * *h * 3) return std::nullopt;
  return std::pair{std::array<std::uint32_t, 2>{*w, *h}, pixels.substr(0, std::size_t{*w} * *h * 3)};
}

// A still's thumbnail converted to sRGB here: ffmpeg decodes and fits it (`fit`, ending in 8-bit
// RGB), Little CMS converts the small picture through the transform kept for its profile, and it
// is written as a JPEG that states no profile. Costs the thumbnail no table for ffmpeg to read.
Result<void> converted_thumbnail(const FfmpegBackend& b, const fs::path& input, const detail::StillColour& colour,
                                 const std::string& fit, const fs::path& target) {
  zo_basics::Command cmd(b.ffmpeg());
  detail::common_args(cmd, "error");
  ZO_TRY(detail::add_input(cmd, input));
  for (auto& a : ZO_TRY(detail::picture_filter_args(b, input, true, fit))) cmd.arg(std::move(a));
  cmd.add("-frames:v", "1", "-c:v", "ppm", "-f", "image2pipe", "pipe:1");
  auto out = ZO_TRY(b.run(cmd, "ffmpeg thumbnail"));
  const auto picture = ppm_pixels(out.stdout_bytes);
  if (!picture)
    return std::unexpected(ToolError("media_error", "ffmpeg thumbnail 执行失败").with_details("no picture came out"));
  const auto [size, bytes] = *picture;
  std::string pixels(bytes);
  auto* px = reinterpret_cast<std::uint8_t*>(pixels.data());
  colour.convert(px, std::size_t{size[0]} * size[1], PixelFormat::rgb);
  const PixelRows rows{px, std::size_t{size[0]} * 3, size[0], size[1], PixelFormat::rgb};
  // Moved under its name only once written whole, as the ffmpeg thumbnails are.
  detail::StagedOutput staged(target);
  {
    detail::FileHandle f(std::fopen(staged.temp().c_str(), "wb"));
    if (!f) return std::unexpected(zo_contracts::io_error_errno());
    // The encoder fails only where writing the file does.
    if (auto written = encode_jpeg(f.get(), rows, kThumbnailQuality); !written)
      return std::unexpected(zo_contracts::io_error_errno().with_details(written.error()));
    if (std::fclose(f.release()) != 0) return std::unexpected(zo_contracts::io_error_errno());
  }
  return staged.commit();
}

}  // namespace

Result<void> FfmpegBackend::thumbnail(const fs::path& source, const fs::path& target) const {
  ZO_TRY(detail::create_parent(target));
  bool still = is_still_image(source);
  // A JPEG thumbnail of a still that states a colour is converted here; other outputs by ffmpeg.
  static constexpr std::string_view kJpeg[] = {"jpg", "jpeg"};
  std::optional<detail::StillColour> conversion;
  if (still && has_extension(target, kJpeg)) conversion = ZO_TRY(detail::StillColour::of_file(source));
  auto src = ZO_TRY(picture_source(*this, source, still, "ffmpeg thumbnail", !conversion));
  if (conversion) {
    const std::string fit = fmt::format("scale={}{},format=rgb24", detail::fit_within(480, 480),
                                        ZO_TRY(detail::source_colour(*this, src.path, true)));
    return converted_thumbnail(*this, src.path, *conversion, fit, target);
  }
  zo_basics::Command cmd(ffmpeg_);
  detail::common_args(cmd, "error");
  // A video's first frame by one decoder thread: frame threads would each decode a frame before the
  // first comes out, a frame a core for the one picture.
  if (!still) cmd.add("-threads", "1");
  ZO_TRY(detail::add_input(cmd, src.path));
  // A video's frames at their display shape, in square pixels.
  const std::string leading =
      still ? std::string() : ZO_TRY(leading_filters_for(*this, src.path)).filter + std::string(kSquarePixelsOfFrames);
  const std::string fit =
      jpeg_within(480, 480, ZO_TRY(detail::source_colour(*this, src.path, still)), src.colour.filter);
  for (auto& a : ZO_TRY(detail::picture_filter_args(*this, src.path, still, leading + fit))) cmd.arg(std::move(a));
  // Moved under its name only once written whole: a failed write leaves no partial picture there.
  detail::StagedOutput staged(target);
  cmd.add("-frames:v", "1");
  ZO_TRY(detail::add_picture_output(cmd, staged.temp()));
  ZO_TRY(run(cmd, "ffmpeg thumbnail"));
  return staged.commit();
}

namespace {

// One sampling's inputs, as its steps share them.
struct Sampling {
  const FfmpegBackend& b;
  const zo_contracts::MediaAsset& asset;
  const zo_contracts::SampleRequest& req;
  const fs::path& folder;
  const std::vector<std::int64_t>& times;
  bool still;
  // Where the source's frames stand (none for a still).
  zo_render::timing::SourceGrid grid;
};

// A pass's start (a child, its input opened and its graph set up) costs about what decoding this
// much of the source does; in a container without an index, whose seek takes a look of its own
// first (detail::seek_for), twice as much.
constexpr std::int64_t kPassStartUs = 2'000'000;
// How far before a time's seek its key frames are looked for: a key frame further back than this
// (a GOP longer than it) is not looked for in a container without an index.
constexpr std::int64_t kKeyLookUs = 10'000'000;

// One pass of a sampling: a run of times (`first` the index of its first time), decoded from a
// seek before the first.
struct SampleRun {
  std::vector<std::int64_t> times;
  std::size_t first = 0;
  std::int64_t seek_us = 0;
};

// The plan of a sampling's passes: the runs of its times, each with the seek that reaches the frame
// on screen at its first time as a clip from there reaches it (a still's one picture: one run, no
// seek). A time is read on to from the time before, in the same pass, unless a seek to it would
// start decoding at a key frame more than a pass's start (kPassStartUs) past the time before:
// reading on decodes the frames between, a seek the frames from its key frame on and a pass's
// start, so each time costs the cheaper, and the set costs at most the cheaper of one pass over its
// span and one seek per time, whatever the spacing, GOP and container. The key frames are listed
// (one ffprobe, demuxed only) where a time's choice hangs on them.
Result<std::vector<SampleRun>> sample_runs(const Sampling& s) {
  std::vector<SampleRun> runs;
  if (s.still) {
    runs.push_back(SampleRun{s.times, 0, 0});
    return runs;
  }
  const LeadingFilters leading = ZO_TRY(leading_filters_for(s.b, s.asset));
  const std::int64_t start_cost =
      ZO_TRY(detail::without_index(s.b, fs::path(s.asset.source_path))) ? 2 * kPassStartUs : kPassStartUs;
  std::vector<std::int64_t> seeks;
  for (const std::int64_t t : s.times) seeks.push_back(render::clip_seek_time(s.asset.info, leading, t));
  // The times whose seek starts more than a pass's start past the time before: the key frames
  // before their seeks decide.
  std::vector<std::pair<std::int64_t, std::int64_t>> looked;
  for (std::size_t i = 1; i < s.times.size(); ++i) {
    const std::int64_t read_on = zo_contracts::saturating_add(s.times[i - 1], start_cost);
    if (seeks[i] > read_on) looked.emplace_back(std::max(read_on, seeks[i] - kKeyLookUs), seeks[i]);
  }
  std::optional<std::vector<std::int64_t>> keys;
  if (!looked.empty()) keys = ZO_TRY(detail::key_frames_within(s.b, s.asset, looked));
  for (std::size_t i = 0; i < s.times.size(); ++i) {
    bool sought = runs.empty();
    if (const std::int64_t read_on = i > 0 ? zo_contracts::saturating_add(s.times[i - 1], start_cost) : 0;
        !sought && seeks[i] > read_on) {
      // The key frame a seek would decode from; one not listed is taken for a far one.
      sought = true;
      if (keys) {
        const auto after = std::upper_bound(keys->begin(), keys->end(), seeks[i]);
        sought = after == keys->begin() || *std::prev(after) > read_on;
      }
    }
    if (sought) runs.push_back(SampleRun{{}, i, 0});
    runs.back().times.push_back(s.times[i]);
  }
  for (SampleRun& run : runs) run.seek_us = ZO_TRY(detail::seek_for(s.b, s.asset, seeks[run.first]));
  return runs;
}

// The frame shown for each requested time, in the order of the times.
using ShownTimes = std::vector<std::optional<std::int64_t>>;

// A video's frames are timed on the source axis, as clips show them, and each requested time
// shows the frame standing at it, the latest less than half a source frame after it
// (zo_render::timing::stands_at): the picture branch counts for each frame the times it does not
// stand at yet, and the fps filter takes the last frame counted at or below each time's place,
// the last frame held after them, to the stream's own end (held_to_stream_end) and beyond. The
// times of every frame are logged by a branch of their own, from which standing_frame_times names
// the frame shown. That branch ends on the frame after the first at or after the last time (the
// second frame at or after a time never stands at it), so the decode stops there, not at the
// file's end: each frame is passed on with the time of the frame before it, and the first one
// counts as just before its own. The graph is a run's (sample_runs), decoded from its seek.
Result<std::string> sampling_graph(const Sampling& s, const PictureSource& src, const std::vector<std::int64_t>& times,
                                   std::int64_t stream_end) {
  const std::string scale = jpeg_within(s.req.max_width, s.req.max_height,
                                        ZO_TRY(detail::source_colour(s.b, src.path, s.still)), src.colour.filter);
  std::string filter;
  if (s.still) {
    filter = fmt::format("setpts=PTS-STARTPTS,select='1',showinfo,{}{}", square_pixels(s.asset.info), scale);
  } else {
    filter = fmt::format(
        "[0:v:0]{}{}setpts={},settb=1/1000000,split=2[p][a];"
        "[p]{}{},tpad=stop_mode=clone:stop=-1,trim=end_frame={},{}{}[picture];"
        "[a]showinfo@all=checksum=0,setpts='if(isnan(PREV_INPTS),PTS-1,PREV_INPTS)',trim=end_pts={},nullsink",
        held_size(s.asset.info), ZO_TRY(leading_filters_for(s.b, s.asset)).filter, start_shift(s.asset.info),
        held_to_stream_end(stream_end), standing_pictures(times, s.asset.info.frame_rate, s.grid), times.size(),
        square_pixels(s.asset.info), scale, times.back());
  }
  return filter;
}

// The graph written to the folder, and the picture arguments of a pass that reads it.
Result<std::vector<std::string>> picture_args(const Sampling& s, const fs::path& input, const std::string& filter) {
  const fs::path filter_file = s.folder / "sampling.filter";
  ZO_TRY(write_small_file(filter_file, filter));
  if (s.still) return detail::picture_filter_args(s.b, input, true, filter);
  // The graph is read from its file, so long expressions never reach the command line.
  const auto& features = s.b.features();
  return std::vector<std::string>{features.option_files ? "-/filter_complex" : "-filter_complex_script",
                                  features.option_files ? filter_file.string() : ZO_TRY(detail::ff_path(filter_file)),
                                  "-map", "[picture]"};
}

// The frame shown for each time by a pass's frames: a still's one frame at every time.
ShownTimes shown_frames(const Sampling& s, const SampledFrames& frames, const std::vector<std::int64_t>& times,
                        std::int64_t stream_end) {
  return s.still ? ShownTimes(times.size(), frames.all.empty() ? std::nullopt : std::optional(frames.all.front()))
                 : standing_frame_times(times, frames.all, s.asset.info.frame_rate, s.grid, stream_end);
}

// The picture file of the i-th time: the pass's pictures come one per time, in that order.
fs::path sample_file(const Sampling& s, std::size_t i) {
  return s.folder / fmt::format("frame-{:06}.jpg", s.still ? 1 : i + 1);
}

// Whether every time shows a frame within the request's keyframe tolerance of it.
bool within_tolerance(const Sampling& s, const ShownTimes& shown) {
  bool accepted = true;
  for (std::size_t i = 0; i < s.times.size(); ++i) {
    const std::int64_t t = s.times[i];
    if (!shown[i] || (*shown[i] > t ? *shown[i] - t : t - *shown[i]) > *s.req.keyframe_tolerance_us) accepted = false;
  }
  return accepted;
}

// The picture files of a pass whose frames were not taken removed from the folder.
Result<void> remove_frame_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), endit;
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  std::vector<fs::path> stale;
  for (; it != endit; it.increment(ec)) {
    if (ec) break;
    if (is_frame_file_name(it->path().filename().string())) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    std::error_code ignored;
    fs::remove(p, ignored);
  }
  return {};
}

// The frames shown for every time by one pass over each run (key frames only, or every frame),
// each run's pictures numbered on from the run before's.
Result<ShownTimes> runs_shown(const Sampling& s, const PictureSource& src, const std::vector<SampleRun>& runs,
                              std::int64_t stream_end, bool keyframes, const zo_contracts::ProgressSink& progress) {
  ShownTimes shown;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const SampleRun& run = runs[k];
    const std::string graph = ZO_TRY(sampling_graph(s, src, run.times, stream_end));
    const std::vector<std::string> picture = ZO_TRY(picture_args(s, src.path, graph));
    const zo_contracts::ProgressSink part =
        progress.part(double(k) / double(runs.size()), double(k + 1) / double(runs.size()));
    SampledFrames frames =
        ZO_TRY(sample_pass(s.b, s.asset, src.path, picture, s.folder, keyframes, run.seek_us, run.first + 1, part));
    // A seek that finds no frame is read again from the start: where the pictures end tells a time
    // past the last frame from a file cut short.
    if (!s.still && frames.all.empty() && run.seek_us > 0)
      frames = ZO_TRY(sample_pass(s.b, s.asset, src.path, picture, s.folder, keyframes, 0, run.first + 1, part));
    // Pictures that stop short of the times asked for, with no frame after them, are a file cut
    // short: the sampling fails as a clip there would, instead of the later times all showing the
    // last picture.
    if (!keyframes && !s.still && !frames.all.empty()) {
      // Every frame its decoder gave is logged before the branch's cut.
      const std::int64_t read_until = *std::max_element(frames.all.begin(), frames.all.end());
      ZO_TRY(render::check_reaches(s.b, s.asset, run.times.front(), run.times.back(), "samples", read_until,
                                   read_until));
    }
    for (auto& t : shown_frames(s, frames, run.times, stream_end)) shown.push_back(t);
  }
  return shown;
}

// The keyframe pass's frames when each lies within the tolerance of its time; none, its pictures
// removed, when a full pass is needed. The mode taken is noted in the folder.
Result<std::optional<ShownTimes>> keyframe_shown(const Sampling& s, const PictureSource& src,
                                                 const std::vector<SampleRun>& runs, std::int64_t stream_end,
                                                 const zo_contracts::ProgressSink& progress) {
  ShownTimes shown = ZO_TRY(runs_shown(s, src, runs, stream_end, true, progress));
  const bool accepted = within_tolerance(s, shown);
  (void)write_small_file(s.folder / "sampling.mode", accepted ? "keyframe" : "full");
  if (accepted) return shown;
  ZO_TRY(remove_frame_files(s.folder));
  return std::nullopt;
}

// A sample for each time whose picture came out, each picture made durable; a time asked for by
// timestamp with no picture fails the sampling.
Result<std::vector<zo_contracts::FrameSample>> collected_samples(const Sampling& s, const ShownTimes& shown) {
  std::vector<zo_contracts::FrameSample> samples;
  for (std::size_t i = 0; i < s.times.size(); ++i) {
    const std::int64_t t = s.times[i];
    const fs::path file = sample_file(s, i);
    std::error_code ec;
    if (shown[i] && fs::exists(file, ec)) {
      auto size = detail::image_size(file);
      if (!size) return std::unexpected(ToolError("media_error", "无法读取抽帧图片").with_details(size.error()));
      // ffmpeg wrote the frame: it is on the disk before the sampling is called done.
      ZO_TRY(zo_basics::make_durable(file));
      samples.push_back(zo_contracts::FrameSample{s.asset.id, t, *shown[i], file.string(), size->first, size->second});
    } else if (s.req.timestamps_us) {
      return std::unexpected(ToolError("sampling_unavailable", "请求时间之后没有可解码帧").with_details(std::to_string(t)));
    }
  }
  if (samples.empty()) return std::unexpected(ToolError("empty_sampling", "指定区间未取得可解码帧"));
  return samples;
}

}  // namespace

Result<std::vector<zo_contracts::FrameSample>> FfmpegBackend::sample_frames(
    const zo_contracts::MediaAsset& asset, const zo_contracts::SampleRequest& req, const fs::path& folder,
    const zo_contracts::ProgressSink& progress) const {
  const std::vector<std::int64_t> times = ZO_TRY(sample_times(asset, req));
  Sampling s{*this, asset, req, folder, times, asset.info.kind == zo_contracts::MediaKind::image, {}};
  ZO_TRY(zo_basics::create_folders(folder));
  const PictureSource src = ZO_TRY(picture_source(*this, fs::path(asset.source_path), s.still, "ffmpeg sample"));
  // The last frame is on screen until the stream's own end.
  const std::int64_t stream_end = ZO_TRY(video_stream_end_us(*this, asset));
  s.grid = ZO_TRY(source_grid(*this, asset));
  const std::vector<SampleRun> runs = ZO_TRY(sample_runs(s));
  // With a keyframe pass first, it takes the first half of the work and a full pass the second.
  const bool keyframe_pass = !s.still && req.keyframe_tolerance_us;
  std::optional<ShownTimes> shown;
  if (keyframe_pass) shown = ZO_TRY(keyframe_shown(s, src, runs, stream_end, progress.part(0.0, 0.5)));
  if (!shown)
    shown = ZO_TRY(runs_shown(s, src, runs, stream_end, false, keyframe_pass ? progress.part(0.5, 1.0) : progress));
  return collected_samples(s, *shown);
}

Result<void> FfmpegBackend::frame_at(const zo_contracts::MediaAsset& asset, std::int64_t time_us, std::uint32_t width,
                                     const fs::path& output, Shrink shrink) const {
  if (time_us < 0 || width == 0) return std::unexpected(invalid_sampling("取帧需要有效的时间和宽度"));
  ZO_TRY(detail::create_parent(output));
  // Whatever was there before goes first, so a failed run never leaves an older picture behind.
  std::error_code removed;
  fs::remove(output, removed);
  const bool still = asset.info.kind == zo_contracts::MediaKind::image;
  fs::path source(asset.source_path);
  auto src = ZO_TRY(picture_source(*this, source, still, "ffmpeg frame"));
  // At most `width` wide, an even height of at least two lines, in a JPEG's colour; a video's
  // picture for the grey compares is shrunk from its normalised frame, as the shared pass makes it.
  const bool compared = shrink == Shrink::area && !still;
  const std::string shrunk =
      detail::even_height_at_most(width) + std::string(shrink == Shrink::area ? detail::kAreaShrink : "");
  std::string filter;
  if (compared)
    filter = fmt::format("{},{}", analysis::fitted_picture(asset.info), analysis::gray_picture(width));
  else if (src.colour.filter.empty())
    filter = fmt::format("scale={}{}:{}", shrunk, ZO_TRY(detail::source_colour(*this, src.path, still)),
                         detail::kToJpeg);
  else
    filter = fmt::format("scale={},{}scale={}", shrunk, src.colour.filter, detail::kToJpeg);
  zo_basics::Command cmd(ffmpeg_);
  detail::common_args(cmd, "error");
  if (!still) {
    // On the decoder's axis: the file's own times with the stream's start taken off, every frame
    // from where a seek before the time lands (a time inside a pause shows the frame before it),
    // and the frame standing at the time taken as a sample there takes it; the last frame stands
    // until the stream's own end.
    const LeadingFilters leading = ZO_TRY(leading_filters_for(*this, asset));
    const std::int64_t seek =
        ZO_TRY(detail::seek_for(*this, asset, render::clip_seek_time(asset.info, leading, time_us)));
    cmd.arg("-copyts");
    cmd.add(kGraphOnce[0], kGraphOnce[1]);
    if (seek > 0) cmd.add("-noaccurate_seek", "-ss", detail::secs6(seek));
    filter = fmt::format("{}{}setpts={},{}settb=1/1000000,{},{}{}", held_size(asset.info), leading.filter,
                         start_shift(asset.info), held_to_stream_end(ZO_TRY(video_stream_end_us(*this, asset))),
                         standing_pictures({time_us}, asset.info.frame_rate, ZO_TRY(source_grid(*this, asset))),
                         compared ? std::string() : square_pixels(asset.info), filter);
  }
  ZO_TRY(detail::add_input(cmd, src.path));
  for (auto& a : ZO_TRY(detail::picture_filter_args(*this, src.path, still, filter))) cmd.arg(std::move(a));
  // Written beside the target and moved there only when a picture came out, so a failed run
  // never leaves an empty or partial file under the final name.
  detail::StagedOutput staged(output);
  cmd.add("-an", "-frames:v", "1", "-q:v", "4");
  ZO_TRY(detail::add_picture_output(cmd, staged.temp()));
  ZO_TRY(run(cmd, "ffmpeg frame"));
  std::error_code ec;
  auto size = fs::file_size(staged.temp(), ec);
  if (ec || size == 0) {
    return std::unexpected(ToolError("sampling_unavailable", "这个时间没有可解码帧").with_details(std::to_string(time_us)));
  }
  return staged.commit();
}

}  // namespace zo_media
