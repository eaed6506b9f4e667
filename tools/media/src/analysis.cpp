// The decode passes of the footage analyses. This platform has no hardware decoder, so every pass
// decodes in software directly instead of trying VideoToolbox first.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "backend_util.hpp"
#include "colour.hpp"
#include "heif_still.hpp"
#include "still_colour.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/analysis_text.hpp"
#include "zo_media/leading_filters.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/ffmpeg_progress.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/probe.hpp"
#include "zo_media/temp_folder.hpp"
#include "zo_render/timing.hpp"

namespace zo_media::analysis {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPairedLabel = "ffmpeg shared video analysis";

}  // namespace

Result<PassSetup> pass_setup(const FfmpegBackend& b, const zo_contracts::MediaAsset& asset, std::string_view level) {
  auto dir = ZO_TRY(TempFolder::make("zo-analysis"));
  std::error_code ec;
  fs::path source = fs::absolute(fs::path(asset.source_path), ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  zo_basics::Command cmd(ZO_TRY(detail::program_path(b.ffmpeg())));
  cmd.cwd = dir.path();
  // The file's own times, so the normalising chain takes the stream's start off once.
  cmd.add("-hide_banner", "-nostdin", "-v", std::string(level), "-copyts");
  if (asset.info.kind == zo_contracts::MediaKind::video) cmd.add(kGraphOnce[0], kGraphOnce[1]);
  ZO_TRY(detail::add_input(cmd, source));
  return PassSetup{std::move(dir), std::move(cmd)};
}

bool clearly_short(std::int64_t decoded_end_us, std::int64_t duration_us) {
  const double margin =
      std::max(static_cast<double>(kShortDecodeUs), kShortDecodeFraction * static_cast<double>(duration_us));
  return static_cast<double>(duration_us) - static_cast<double>(decoded_end_us) > margin;
}

namespace {

// The key that marks a decoded frame for the marks file, taken off again before the analyses.
constexpr std::string_view kDecodedKey = "zo.decoded";

// Rates above this are no rate a camera or screen records at (a time base taken for one).
constexpr std::uint32_t kMaxShownRate = 480;

bool usable_rate(const std::optional<zo_contracts::Rational>& r) {
  return r && r->num > 0 && r->den > 0 && std::uint64_t{r->num} <= std::uint64_t{kMaxShownRate} * r->den;
}

}  // namespace

std::string fitted_picture(const zo_contracts::MediaInfo& info) {
  const zo_contracts::DisplaySize shown = zo_contracts::display_size(info);
  if (shown.width == info.width && shown.height == info.height)
    return fmt::format("scale={},format=yuv420p", detail::fit_within(640, 640));
  // In one scale, the size ffmpeg's fit gives the display size: each side the box's, or the
  // other side's through the shape, rounded to the nearest, whichever is smaller.
  constexpr std::uint64_t kBox = 640;
  const std::uint64_t w = shown.width, h = std::max<std::uint64_t>(shown.height, 1);
  const std::uint64_t fit_w = std::clamp<std::uint64_t>((2 * kBox * w + h) / (2 * h), 1, kBox);
  const std::uint64_t fit_h = std::clamp<std::uint64_t>((2 * kBox * h + w) / (2 * w), 1, kBox);
  return fmt::format("scale={}:{},setsar=1,format=yuv420p", fit_w, fit_h);
}

std::string gray_picture(std::uint32_t width) {
  return fmt::format("scale={}{}:{},format=yuvj420p", detail::even_height_at_most(width), detail::kAreaShrink,
                     detail::kToJpeg);
}

std::string normalising_chain(const zo_contracts::MediaInfo& info) {
  return fmt::format("setpts={},{}", start_shift(info), fitted_picture(info));
}

Result<ShownFrames> frames_on_screen(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset) {
  const StatedVideoStream stated = ZO_TRY(stated_video_stream(backend, fs::path(asset.source_path)));
  std::optional<zo_contracts::Rational> rate;
  if (usable_rate(stated.rate)) rate = stated.rate;
  else if (usable_rate(asset.info.frame_rate)) rate = asset.info.frame_rate;
  ShownFrames out;
  out.filters = fmt::format(
      "metadata=mode=add:key={0}:value=1,metadata=mode=print:key={0}:file={1},metadata=mode=delete:key={0},",
      kDecodedKey, kDecodedMarksFile);
  if (rate) out.filters += fmt::format("fps={}/{},", rate->num, rate->den);
  const std::int64_t end = stream_end_us(asset.info, stated.end_span_us());
  out.filters += held_to_stream_end(end);
  out.filters += fmt::format("settb={}/{},", kShownTimeBase.num, kShownTimeBase.den);
  if (end > 0 && end != INT64_MAX) out.until = fmt::format("trim=end={},", detail::secs6(end));
  return out;
}

Result<std::int64_t> decoded_end_by_marks_us(const zo_contracts::MediaAsset& asset, const fs::path& folder) {
  const fs::path file = folder / kDecodedMarksFile;
  std::error_code ec;
  // The file is made when the graph is set up: without it no frame went through one.
  if (!fs::exists(file, ec)) return 0;
  const std::string marks = ZO_TRY(zo_basics::read_file(file));
  const auto latest = latest_point_us(zo_basics::lossy_utf8(marks), asset.info.time_base);
  return latest ? zo_contracts::saturating_add(*latest, nominal_frame_us(asset.info)) : 0;
}

Result<void> check_decoded_span(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                std::int64_t decoded_end_us) {
  if (asset.info.kind != zo_contracts::MediaKind::video) return {};
  if (!clearly_short(decoded_end_us, asset.info.duration_us)) return {};
  // The decode's last frame, one frame before where it ended (marked before any cut, so also how
  // far its decoder read), stays on screen to the stream's own end as its packets state it (a
  // held last frame: the last sample's length) when the file holds no picture after it; a file
  // cut short ends with its packets, so its decode stays short.
  if (decoded_end_us > 0) {
    const std::int64_t last_us = std::max<std::int64_t>(decoded_end_us - nominal_frame_us(asset.info), 0);
    const DecodedEnd end = ZO_TRY(decoded_stream_end_us(backend, asset, last_us, asset.info.duration_us, last_us));
    if (end.unread_us)
      return std::unexpected(decode_stopped_short(fmt::format("decoded 0–{} s of {} s", detail::secs6(decoded_end_us),
                                                              detail::secs6(asset.info.duration_us))));
    decoded_end_us = std::max(decoded_end_us, last_frame_end_us(asset.info, end.end_us, last_us));
    if (!clearly_short(decoded_end_us, asset.info.duration_us)) return {};
  }
  // A stream that cannot say its own duration leaves the decode complete; a reading of it that
  // fails (side_reading) fails the analysis.
  const auto own = ZO_TRY(video_stream_duration_us(backend, fs::path(asset.source_path)));
  if (!own || !clearly_short(decoded_end_us, *own)) return {};
  return std::unexpected(
      decode_stopped_short(fmt::format("decoded 0–{} s of {} s", detail::secs6(decoded_end_us), detail::secs6(*own))));
}

Result<zo_basics::ToolOutput> run_video_analysis(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                                 std::string_view chain, bool hardware,
                                                 const zo_contracts::ProgressSink& progress) {
  zo_basics::Command cmd(backend.ffmpeg());
  cmd.add("-hide_banner", "-nostdin", "-v", "info", "-copyts");
  if (hardware) cmd.add("-hwaccel", "videotoolbox");
  ZO_TRY(detail::add_input(cmd, fs::path(asset.source_path)));
  cmd.add("-an", "-vf", std::string(chain), "-f", "null", "-");
  if (!progress) return backend.run_stoppable(cmd, kAnalysisLabel, asset.info.duration_us, {});
  // Standard output may carry the chain's metadata, so the report goes to a file.
  const auto dir = ZO_TRY(TempFolder::make("zo-analysis"));
  return run_ffmpeg_reporting_to_file(cmd, kAnalysisLabel, asset.info.duration_us, progress, backend.stop().get(),
                                      dir.path() / "progress.txt", backend.limits().pass_limit(asset.info.duration_us));
}

Result<zo_basics::ToolOutput> analysis_with_fallback(const FfmpegBackend& backend,
                                                     const zo_contracts::MediaAsset& asset, std::string_view chain,
                                                     const zo_contracts::ProgressSink& progress) {
  return run_video_analysis(backend, asset, chain, false, progress);
}

Result<VideoMetadata> video_metadata(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                     std::string_view filter, const zo_contracts::ProgressSink& progress) {
  // A video's frames as they are on screen: the shared pass's graph with this one chain.
  if (asset.info.kind == zo_contracts::MediaKind::video) {
    const std::string_view chains[] = {filter};
    auto pass = ZO_TRY(shared_video_pass(backend, asset, chains, nullptr, std::nullopt, progress));
    return std::move(pass.chains.front());
  }
  // A still is measured as it is shown: in sRGB, converted from the colour its file states, and a
  // HEIF still read from the picture libheif decodes it into where this ffmpeg cannot read HEIF.
  const fs::path source(asset.source_path);
  const detail::StillColourStage colour = ZO_TRY(detail::StillColourStage::of(source));
  std::optional<detail::HeifPicture> heif;
  zo_contracts::MediaAsset read = asset;
  if (detail::is_heif_path(source) && !backend.features().heif_demuxer) {
    heif.emplace(ZO_TRY(detail::HeifPicture::decode(source, kAnalysisLabel)));
    read.source_path = heif->path().string();
  }
  std::string chain =
      fmt::format("{}{},{},metadata=mode=print:file=-", colour.filter, normalising_chain(asset.info), filter);
  auto out = ZO_TRY(analysis_with_fallback(backend, read, chain, progress));
  return VideoMetadata{metric_points(zo_basics::lossy_utf8(out.stdout_bytes), asset.info.time_base),
                       zo_basics::lossy_utf8(out.stderr_bytes)};
}

Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata(const FfmpegBackend& backend,
                                                                      const zo_contracts::MediaAsset& asset,
                                                                      std::string_view first, std::string_view second) {
  const std::string_view chains[] = {first, second};
  auto pass = ZO_TRY(shared_video_pass(backend, asset, chains, nullptr, std::nullopt));
  return std::pair{std::move(pass.chains[0]), std::move(pass.chains[1])};
}

Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata_with_frames(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, std::string_view first,
    std::string_view second, const FrameTap& tap) {
  const std::string_view chains[] = {first, second};
  auto pass = ZO_TRY(shared_video_pass(backend, asset, chains, &tap, std::nullopt));
  return std::pair{std::move(pass.chains[0]), std::move(pass.chains[1])};
}

namespace {

constexpr std::string_view kChainFiles[] = {"first", "second"};

// The filter graph of a shared pass: the decoded picture (through its leading filters `leading`
// first, deinterlacer and colour chain, as frame_at shows it) on the source axis, its frames as
// they are on screen (`shown`: frames_on_screen), normalised and split into the metadata chains,
// the tap and, for the pictures, shrunk as frame_at shrinks it for gray_frame_at (gray_picture),
// one for each frame the chains see.
std::string shared_graph(const zo_contracts::MediaInfo& info, std::span<const std::string_view> chains,
                         const FrameTap* tap, std::optional<std::uint32_t> picture_width, std::string_view leading,
                         const ShownFrames& shown) {
  std::string graph = fmt::format("[0:v:0]{}{}setpts={},{}{}", held_size(info), leading, start_shift(info),
                                  shown.filters, fitted_picture(info));
  const std::size_t branches = chains.size() + (tap ? 1 : 0) + (picture_width ? 1 : 0);
  constexpr std::string_view labels[] = {"[a]", "[b]", "[c]", "[d]"};
  if (branches > 1) {
    graph += branches == 2 ? ",split" : fmt::format(",split={}", branches);
    for (std::size_t i = 0; i < branches; ++i) graph += labels[i];
  }
  std::size_t branch = 0;
  auto next_branch = [&] { return branches > 1 ? fmt::format(";{}", labels[branch++]) : std::string(","); };
  for (std::size_t i = 0; i < chains.size(); ++i)
    graph += fmt::format("{}{},metadata=mode=print:file={}.txt[{}]", next_branch(), chains[i], kChainFiles[i],
                         kChainFiles[i]);
  if (tap) {
    graph += fmt::format("{}fps={},{}scale={}:{}{},format=gray[tap]", next_branch(), tap->fps, shown.until,
                         tap->width, tap->height, detail::kAreaShrink);
  }
  if (picture_width) graph += fmt::format("{}{}[pictures]", next_branch(), gray_picture(*picture_width));
  return graph;
}

}  // namespace

FramePictures FramePictures::split(std::string stream) {
  FramePictures out;
  const auto* b = reinterpret_cast<const unsigned char*>(stream.data());
  const std::size_t n = stream.size();
  std::size_t p = 0;
  while (p + 4 <= n && b[p] == 0xFF && b[p + 1] == 0xD8) {
    const std::size_t start = p;
    p += 2;
    bool ended = false;
    while (p + 2 <= n) {
      if (b[p] != 0xFF) break;
      const unsigned char m = b[p + 1];
      if (m == 0xFF) {  // fill byte
        ++p;
        continue;
      }
      p += 2;
      if (m == 0xD9) {
        ended = true;
        break;
      }
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
      if (p + 2 > n) break;
      const std::size_t length = (static_cast<std::size_t>(b[p]) << 8) | b[p + 1];
      if (length < 2 || p + length > n) break;
      p += length;
      if (m == 0xDA) {
        // Entropy-coded data runs to the next marker other than a stuffed zero or a restart.
        while (p + 1 < n && !(b[p] == 0xFF && b[p + 1] != 0x00 && !(b[p + 1] >= 0xD0 && b[p + 1] <= 0xD7))) ++p;
      }
    }
    if (!ended) break;
    out.spans_.emplace_back(start, p - start);
  }
  out.bytes_ = std::move(stream);
  return out;
}

std::string_view FramePictures::jpeg(std::size_t index) const {
  const auto& [offset, length] = spans_.at(index);
  return std::string_view(bytes_).substr(offset, length);
}

void FramePictures::stand_for(std::vector<std::int64_t> frame_times_us, const zo_contracts::MediaInfo& info,
                              const zo_render::timing::SourceGrid& grid, std::uint32_t width) {
  // The seek's time is rounded to the stream's time base: without one the checks seek.
  const auto& tb = info.time_base;
  const bool timed = tb && tb->num != 0 && tb->den != 0;
  const bool one_for_one = spans_.size() == std::min(frame_times_us.size(), kMaxFramePictures);
  frame_times_us_ = std::move(frame_times_us);
  rate_ = info.frame_rate;
  grid_ = grid;
  width_ = timed && one_for_one ? width : 0;
}

std::optional<std::string_view> FramePictures::standing_at(std::int64_t time_us, std::uint32_t width) const {
  if (width_ == 0 || width != width_) return std::nullopt;
  const auto k = zo_render::timing::standing_frames(frame_times_us_, {time_us}, rate_, grid_).front();
  if (!k || *k >= spans_.size()) return std::nullopt;
  return jpeg(*k);
}

namespace {

// The frame pictures a pass wrote to `file`, tied to the frames behind the first chain's `points`.
// They only spare seeks: without their file the checks seek as before.
std::optional<FramePictures> pass_pictures(const fs::path& file,
                                           const std::vector<zo_contracts::analysis::MetricPoint>& points,
                                           const zo_contracts::MediaInfo& info,
                                           const zo_render::timing::SourceGrid& grid, std::uint32_t width) {
  auto stream = zo_basics::read_file(file);
  if (!stream) return std::nullopt;
  FramePictures pictures = FramePictures::split(std::move(*stream));
  std::vector<std::int64_t> frames;
  frames.reserve(points.size());
  for (const auto& p : points) frames.push_back(p.source_time_us);
  pictures.stand_for(std::move(frames), info, grid, width);
  return pictures;
}

}  // namespace

Result<SharedPass> shared_video_pass(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                     std::span<const std::string_view> chains, const FrameTap* tap,
                                     std::optional<std::uint32_t> picture_width,
                                     const zo_contracts::ProgressSink& progress) {
  ZO_TRY(backend.check_stopped());
  if (chains.empty() || chains.size() > 2) return std::unexpected(ToolError("internal_error", "内部错误"));
  // The branch's numbers go into the graph: only sizes and a rate that make sense.
  if (tap && (tap->width == 0 || tap->height == 0 || tap->width > 16384 || tap->height > 16384 ||
              !std::isfinite(tap->fps) || tap->fps <= 0 || tap->fps > 1000 || !tap->sink)) {
    return std::unexpected(ToolError("invalid_sampling", "抽帧间隔和缩放尺寸必须为正"));
  }
  if (picture_width && (*picture_width == 0 || *picture_width > 16384))
    return std::unexpected(ToolError("invalid_sampling", "抽帧间隔和缩放尺寸必须为正"));
  // A single chain fails under the name of the plain analysis pass it stands for.
  const std::string_view label = chains.size() == 1 ? kAnalysisLabel : kPairedLabel;
  auto setup = ZO_TRY(pass_setup(backend, asset, "info"));
  // The graph's filters take ffmpeg's own count of slice threads, as a bare pass does: the graph
  // runs on one thread, and its scales of the full-size frames are its work (one thread left the
  // pass at three times a bare one's wall time on many cores, and gained nothing on two).
  setup.cmd.add("-an", "-filter_complex",
                shared_graph(asset.info, chains, tap, picture_width, ZO_TRY(leading_filters_for(backend, asset)).filter,
                             ZO_TRY(frames_on_screen(backend, asset))));
  for (std::size_t i = 0; i < chains.size(); ++i) setup.cmd.add("-map", fmt::format("[{}]", kChainFiles[i]));
  setup.cmd.add("-f", "null", "-");
  const fs::path pictures_file = setup.dir.path() / "pictures.mjpeg";
  if (picture_width) {
    // Every frame as it comes (no rate conversion), each picture encoded as frame_at encodes it.
    setup.cmd.add("-map", "[pictures]", "-fps_mode", "passthrough", "-c:v", "mjpeg", "-q:v", "4", "-frames:v",
                  std::to_string(kMaxFramePictures), "-f", "mjpeg");
    setup.cmd.arg(ZO_TRY(detail::ff_path(pictures_file)));
  }

  std::string log;
  if (tap) {
    setup.cmd.add("-map", "[tap]", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1");
    // Standard output carries the frames, so the report goes to a file read between them.
    const fs::path report_file = setup.dir.path() / "progress.txt";
    std::optional<FfmpegProgressFile> report;
    if (progress) {
      report_progress_to(setup.cmd, ZO_TRY(detail::ff_path(report_file)));
      report.emplace(report_file, asset.info.duration_us, progress);
    }
    auto next_poll = std::chrono::steady_clock::now();
    auto started = zo_basics::StreamingChild::start(setup.cmd);
    if (!started) return std::unexpected(run_failure(label, started.error()));
    auto& child = *started;
    std::vector<std::uint8_t> frame(tap->width * tap->height, 0);
    std::optional<std::error_code> read_error;
    for (;;) {
      if (backend.stop()->load(std::memory_order_acquire)) {
        child.kill();
        (void)child.finish();
        return std::unexpected(cancelled());
      }
      auto got = child.read_exact(reinterpret_cast<char*>(frame.data()), frame.size());
      if (!got) {
        read_error = got.error();
        break;
      }
      if (!*got) break;
      tap->sink(std::span<const std::uint8_t>(frame.data(), frame.size()));
      if (report && std::chrono::steady_clock::now() >= next_poll) {
        report->poll();
        next_poll = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      }
    }
    auto finished = child.finish();
    if (!finished && zo_contracts::resource_shortage(finished.error()))
      return std::unexpected(zo_contracts::resource_error(fmt::format("the error output of {}", label), finished.error()));
    if (!finished) return std::unexpected(zo_contracts::io_error(finished.error()));
    auto& out = *finished;
    if (auto failed = child_failure(setup.cmd, label, out)) return std::unexpected(std::move(*failed));
    // finish() reaped the child, and one that failed is named above by how it ended.
    if (read_error) {
      const zo_basics::PipeEnd end{zo_basics::ExitStatus{out.exit_code, out.signaled, out.signal}};
      return std::unexpected(pipe_failure(nullptr, end, out.stderr_bytes, tool_failure(label, ""),
                                          zo_contracts::io_error_text(*read_error)));
    }
    if (report) report->poll();
    log = zo_basics::lossy_utf8(out.stderr_bytes);
  } else {
    auto out = ZO_TRY(backend.run_stoppable(setup.cmd, label, asset.info.duration_us, progress));
    log = zo_basics::lossy_utf8(out.stderr_bytes);
  }

  SharedPass pass;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    auto text = ZO_TRY(zo_basics::read_file(setup.dir.path() / fmt::format("{}.txt", kChainFiles[i])));
    pass.chains.push_back(VideoMetadata{metric_points(zo_basics::lossy_utf8(text), kShownTimeBase), log});
  }
  // The frames the decoder gave, not those held after them, tell how far it got.
  ZO_TRY(check_decoded_span(backend, asset, ZO_TRY(decoded_end_by_marks_us(asset, setup.dir.path()))));
  if (picture_width)
    pass.pictures = pass_pictures(pictures_file, pass.chains.front().points, asset.info,
                                  ZO_TRY(source_grid(backend, asset)), *picture_width);
  return pass;
}

}  // namespace zo_media::analysis
