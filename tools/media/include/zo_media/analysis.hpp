#pragma once
// Analysis decode passes: ffmpeg decodes a video once, runs the analyses' filter chains and prints
// per-frame metadata, which is read back here into time-stamped points.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/progress.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_media/temp_folder.hpp"
#include "zo_render/timing.hpp"

namespace zo_media {

class FfmpegBackend;

namespace analysis {

// The result of one metadata chain: one point per frame, and ffmpeg's log at level info.
struct VideoMetadata {
  std::vector<zo_contracts::analysis::MetricPoint> points;
  std::string log;
};

// The grey-frame branch of the pass with frames: each frame is width × height luma bytes.
struct FrameTap {
  std::function<void(std::span<const std::uint8_t>)> sink;
  std::size_t width = 0;
  std::size_t height = 0;
  float fps = 0;
};

// The picture every analysis chain starts from: timed on the source axis (zo_media::start_shift, as
// the clip decoder times it, so that a time an analysis reports is the time at which a clip shows
// that frame), scaled to fit a 640 × 640 box with its aspect ratio kept, 8-bit 4:2:0. A source of
// non-square pixels is fitted by its display size (zo_contracts::display_size) into square pixels,
// at the size its square-pixel equivalent gets, so that every measure sees the picture as shown.
std::string normalising_chain(const zo_contracts::MediaInfo& info);
// The normalising chain after its setpts: the scale into the box (square pixels), 8-bit 4:2:0.
std::string fitted_picture(const zo_contracts::MediaInfo& info);
// The small grey-compared picture of a normalised frame (fitted_picture's): shrunk by area to at
// most `width` wide (an even height of at least two lines), in a JPEG's colour. The shared pass's
// frame pictures and FfmpegBackend::frame_at's Shrink::area both end with it, so the two give the
// same picture of a frame. Ends without a comma.
std::string gray_picture(std::uint32_t width);

// The frames an analysis of a video sees, as ffmpeg's fps filter places them: after the frames are
// put on the source axis, each decoded frame is marked in kDecodedMarksFile (in the pass's working
// folder: metadata lines, one a frame, as decoded_end_by_marks_us reads them), then the frames go on
// a grid at the rate the stream states for its frames (its r_frame_rate; the probed rate when that
// is none or above 480 a second), so a frame stays on screen, and is seen again at each step, until
// the next one (a pause); the last is held until the stream's own end (held_to_stream_end), and the
// times are in µs (kShownTimeBase). So a still screen without frames is measured as long as it
// lasts. `filters` ends with a comma. A branch that changes the rate again (an fps filter of its
// own) puts `until` (a trim at the stream's end, ending with a comma; empty for none) straight after
// it: at its end that filter would show the last frame once more at the stream's end. A reading of
// the stream that fails is the error.
inline constexpr std::string_view kDecodedMarksFile = "decoded.txt";
inline constexpr zo_contracts::Rational kShownTimeBase{1, 1'000'000};
struct ShownFrames {
  std::string filters;
  std::string until;
};
zo_contracts::Result<ShownFrames> frames_on_screen(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset);

// The start of an analysis pass's command: ffmpeg (its path made absolute) at log `level` in a
// working folder of its own, which holds the marks file and the pass's other files and goes with
// it, on the source's own times (-copyts), the source (made absolute) as its input.
struct PassSetup {
  TempFolder dir;
  zo_basics::Command cmd;
};
zo_contracts::Result<PassSetup> pass_setup(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                           std::string_view level);

// Where the decoder's own frames end, from the marks file in a pass's working `folder`: the latest
// mark plus one frame at the probed rate; 0 without a mark, or without the file (no frame went
// through the graph). A file that cannot be read is the error.
zo_contracts::Result<std::int64_t> decoded_end_by_marks_us(const zo_contracts::MediaAsset& asset,
                                                           const std::filesystem::path& folder);

// A decode that ends clearly before the probed duration did not see the whole video (a cut-off
// file: ffmpeg reports the missing data and still exits 0). "Clearly" leaves room for what a
// complete video does: the last point of a chain that samples one frame a second, a long last
// frame of variable-rate footage, the rounding of a resampled rate. The end of what was decoded,
// plus one nominal frame, must fall short by more than kShortDecodeUs and by more than
// kShortDecodeFraction of the duration; the probe's duration may be the container's (which counts
// an audio track that runs longer), so a shortfall is confirmed against the video stream's own
// duration, and without one (or when ffprobe refuses the file) the decode is taken as complete; a
// reading of it that fails otherwise (a stop, a shortage, its time limit) is the error.
inline constexpr std::int64_t kShortDecodeUs = 2'000'000;
inline constexpr double kShortDecodeFraction = 0.1;

// Whether a decode that reached `decoded_end_us` of a span `duration_us` long (both counted from
// the span's start) fell clearly short of it, as above.
bool clearly_short(std::int64_t decoded_end_us, std::int64_t duration_us);


// For a video, media_error "视频没有完整解码，文件可能不完整" when a decode that reached
// `decoded_end_us` fell clearly short, as above; the details name both spans. Photos always pass.
zo_contracts::Result<void> check_decoded_span(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                              std::int64_t decoded_end_us);

inline constexpr std::string_view kAnalysisLabel = "ffmpeg video analysis";

// One stoppable decode of the whole video through `chain`, the picture thrown away; `hardware`
// asks for VideoToolbox decoding. Both outputs in full.
zo_contracts::Result<zo_basics::ToolOutput> run_video_analysis(const FfmpegBackend& backend,
                                                               const zo_contracts::MediaAsset& asset,
                                                               std::string_view chain, bool hardware,
                                                               const zo_contracts::ProgressSink& progress = {});

// The decode of the analyses. This platform has no hardware decoder, so the software decode runs
// directly instead of a hardware attempt that could only fail first.
zo_contracts::Result<zo_basics::ToolOutput> analysis_with_fallback(const FfmpegBackend& backend,
                                                                   const zo_contracts::MediaAsset& asset,
                                                                   std::string_view chain,
                                                                   const zo_contracts::ProgressSink& progress = {});

// One decode running `filter` on the normalised picture: a video's frames as frames_on_screen shows
// them (the shared pass with this one chain), a still's metadata printed to standard output.
// A decode that fell clearly short of the duration fails (check_decoded_span). `progress` hears the
// share of the duration decoded, from ffmpeg's report in a file of its own.
zo_contracts::Result<VideoMetadata> video_metadata(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                                   std::string_view filter,
                                                   const zo_contracts::ProgressSink& progress = {});

// One decode split into two chains; the results belong to `first` and `second` in that order and
// carry the same log. A decode that fell clearly short of the duration fails (check_decoded_span).
zo_contracts::Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, std::string_view first, std::string_view second);

// As paired_video_metadata, with a third branch of small grey frames handed to `tap.sink` on the
// calling thread, in order, while the video decodes.
zo_contracts::Result<std::pair<VideoMetadata, VideoMetadata>> paired_video_metadata_with_frames(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, std::string_view first,
    std::string_view second, const FrameTap& tap);

// Small grey pictures of the decoded frames, made from the pass the way gray_frame_at takes one
// through FfmpegBackend::frame_at (gray_picture of the normalised frame at `width`, a JPEG at
// quality 4): decoded to grey, a picture gives exactly the grey of frame_at's. One per frame in
// decode order, so a check that would seek to a frame can take it from here. At most kMaxFramePictures
// frames are kept (about 20 MB of JPEG); later frames are not.
inline constexpr std::size_t kMaxFramePictures = 8'000;

class FramePictures {
 public:
  FramePictures() = default;
  // The JPEG pictures of a raw MJPEG stream, in stream order; a damaged tail is dropped.
  static FramePictures split(std::string stream);
  std::size_t size() const { return spans_.size(); }
  // The bytes of picture `index` (below size()).
  std::string_view jpeg(std::size_t index) const;

  // Ties the pictures, each gray_picture at `width`, to the frames they were made of: the frames a
  // chain of the pass saw, at `frame_times_us` on the source axis in decode order, in the stream
  // of `info` whose frames stand on `grid`.
  void stand_for(std::vector<std::int64_t> frame_times_us, const zo_contracts::MediaInfo& info,
                 const zo_render::timing::SourceGrid& grid, std::uint32_t width);
  // The picture FfmpegBackend::frame_at takes at `time_us` with Shrink::area at `width`: the frame
  // standing at that time in a source of the stream's rate (zo_render::timing::standing_frames over
  // the frames' times). None where a seek is to find it: pictures of another width, a stream
  // without a time base, pictures that do not stand one for one for the frames (up to
  // kMaxFramePictures), or a time whose frame they do not hold.
  std::optional<std::string_view> standing_at(std::int64_t time_us, std::uint32_t width) const;

 private:
  std::string bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset, length
  std::vector<std::int64_t> frame_times_us_;
  std::optional<zo_contracts::Rational> rate_;
  zo_render::timing::SourceGrid grid_;
  std::uint32_t width_ = 0;  // 0: tied to no frames
};

// What a shared pass leaves: the metadata of each chain and, when asked for, the frame pictures.
struct SharedPass {
  std::vector<VideoMetadata> chains;
  std::optional<FramePictures> pictures;
};

// One decode through one or two metadata chains (results in chain order, all with the same log),
// with the grey-frame branch of `tap` when given and the frame pictures at `picture_width` when
// given. A decode that fell clearly short of the duration fails (check_decoded_span). `progress`
// hears the share of the asset's duration decoded, from ffmpeg's own report, rising as it goes.
zo_contracts::Result<SharedPass> shared_video_pass(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                                   std::span<const std::string_view> chains, const FrameTap* tap,
                                                   std::optional<std::uint32_t> picture_width,
                                                   const zo_contracts::ProgressSink& progress = {});

}  // namespace analysis
}  // namespace zo_media
