#pragma once
// Camera-shake analysis of one asset: the option check and analysis size, the intake of gray
// frames (from its own ffmpeg pipe or from a shared decode) and the run that writes the document.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/analysis.hpp"
#include "zo_shake/frame.hpp"
#include "zo_shake/motion.hpp"
#include "zo_shake/motion/lk.hpp"

namespace zo_media {
class FfmpegBackend;
}

namespace zo_shake::analysis {

// The most video time analysed per asset. Frames past it are not estimated (the own pipe stops
// its ffmpeg there), so the motions, the seconds and the result file of a very long or oddly timed
// video stay bounded (at 60 fps: 432,000 motions of 12 bytes, 7,200 seconds in the document); the
// result then covers the first two hours and is otherwise a normal result.
inline constexpr std::uint32_t kMaxAnalysedSeconds = 2 * 60 * 60;

// Standard error of the own ffmpeg pipe kept for a failure message: its last 64 KiB.
inline constexpr std::size_t kMaxStderrBytes = 64 * 1024;

inline constexpr std::string_view kAlgorithm = "lucas-kanade-translation";

// The gray frame size of the analysis: the picture as displayed, its longer side scaled to
// `long_side`, each side rounded to an even number (halves away from zero) and at least 16.
// The displayed size is MediaInfo's width and height (the probe exchanges them at 90 and 270
// degrees) in square pixels (zo_contracts::display_size), so that a source of non-square pixels is
// measured as its square-pixel equivalent: motion and swing as fractions of the picture seen.
std::pair<std::uint64_t, std::uint64_t> analysis_size(const zo_contracts::MediaInfo& info, std::uint32_t long_side);

// The ffmpeg filter that turns a video into the analysis frames; the same text as the gray tap of
// the media backend's shared decode, so both roads see identical frames. `until` goes straight after
// the rate change (the end of the frames on screen: zo_media::analysis::ShownFrames::until).
std::string frame_filter(double fps, std::uint64_t width, std::uint64_t height, std::string_view until = {});

class Collector {
 public:
  // invalid_analysis "抖动检测参数无效" for options out of range; otherwise an empty collector of
  // the asset's analysis size.
  static zo_contracts::Result<Collector> make(const zo_contracts::MediaAsset& asset,
                                              const zo_contracts::analysis::ShakeOptions& options);

  // One 8-bit gray frame of exactly width × height bytes, rows top to bottom. A block of any
  // other size is not a frame of this analysis and is ignored.
  void push(std::span<const std::uint8_t> frame);
  // One frame of the analysis size (others are ignored): with a previous frame, the motion from
  // it to this one is appended; this frame becomes the previous one. Ignored once `full()`.
  void push_gray(frame::Gray frame);
  // Whether kMaxAnalysedSeconds of frames have arrived; later frames change nothing.
  bool full() const { return frames_ >= max_frames_; }

  // The gray branch of a shared decode, feeding this collector; it must outlive the decode.
  zo_media::analysis::FrameTap frame_tap();

  // The result (not applicable for a photo), the parameters, the document with the ffmpeg
  // version, written as out_dir/"result.json". Consumes the collector.
  zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> finish(const zo_contracts::MediaAsset& asset,
                                                                        const zo_media::FfmpegBackend& backend,
                                                                        std::string_view run_id,
                                                                        const std::filesystem::path& out_dir) &&;

  std::vector<motion::Motion> motions;
  std::optional<frame::Gray> previous;
  zo_contracts::analysis::ShakeOptions options;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  motion::lk::GlobalLk estimator{3, 8, 14.0f};

 private:
  Collector() = default;
  std::uint64_t frames_ = 0;
  std::uint64_t max_frames_ = 0;
  frame::Gray spare_;  // the buffer of the frame before `previous`, reused by push
};

// The collector, its own ffmpeg frame pipe (videos only), then finish. `progress` hears the share of
// the pipe's decode.
zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> analyze(
    const zo_contracts::MediaAsset& asset, const zo_media::FfmpegBackend& backend,
    const zo_contracts::analysis::ShakeOptions& options, std::string_view run_id, const std::filesystem::path& out_dir,
    const zo_contracts::ProgressSink& progress = {});

}  // namespace zo_shake::analysis
