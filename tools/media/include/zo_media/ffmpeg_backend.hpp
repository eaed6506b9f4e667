#pragma once
// FfmpegBackend: the media backend on ffmpeg and ffprobe child processes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/media_backend.hpp"
#include "zo_media/capture.hpp"
#include "zo_media/probe.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media {

namespace files {
class MediaFiles;
}

// The cached frame renderer of the clip trims and the output size it was built for. The renderer
// is owned by the render module, which knows its type.
struct RendererSlot {
  std::mutex mutex;
  std::shared_ptr<void> renderer;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the installed ffmpeg understands, read once per program from its version text.
struct ToolFeatures {
  // ffmpeg 7: "-/vf FILE" reads an option from a file and ffprobe knows "-show_stream_groups"
  // (HEIF tile grids). Older builds use "-filter_script:v FILE", have no stream groups, and HEIF
  // stills are decoded through libheif.
  bool option_files = false;
  bool stream_groups = false;
  bool heif_demuxer = false;
};

// How long one child of the backend may run before it is killed: a read of a file (a probe, a
// thumbnail, a frame) `read`; a pass over a media's length (a sample, a proxy, an export, an
// analysis) `pass` and `per_media_second` for each second of the media. Only a child that hangs
// (a file that never ends, a read that blocks) reaches them.
struct ToolLimits {
  std::chrono::milliseconds read = std::chrono::minutes(5);
  std::chrono::milliseconds pass = std::chrono::minutes(10);
  std::chrono::milliseconds per_media_second = std::chrono::seconds(20);

  // `pass` with `per_media_second` for each second of `duration_us` (none counts as 0), saturating.
  std::chrono::milliseconds pass_limit(std::int64_t duration_us) const;
};

class FfmpegBackend final : public zo_contracts::MediaBackend, public ProbeRunner {
 public:
  // ffmpeg = $ZORVANE_FFMPEG or "ffmpeg", ffprobe = $ZORVANE_FFPROBE or "ffprobe", an empty
  // renderer slot and a clear stop flag.
  FfmpegBackend();
  // The same tools under other limits.
  explicit FfmpegBackend(ToolLimits limits);
  FfmpegBackend(std::filesystem::path ffmpeg, std::filesystem::path ffprobe, ToolLimits limits = {});
  FfmpegBackend(const FfmpegBackend&) = delete;
  FfmpegBackend& operator=(const FfmpegBackend&) = delete;

  const std::filesystem::path& ffmpeg() const { return ffmpeg_; }
  const std::filesystem::path& ffprobe() const override { return ffprobe_; }
  // A second reference to the stop flag, for registration under a run id. It only goes to true.
  std::shared_ptr<std::atomic<bool>> stop() const { return stop_; }
  const std::shared_ptr<RendererSlot>& renderer() const { return renderer_; }
  const ToolLimits& limits() const { return limits_; }

  // The first line of `ffmpeg -version` ("unknown" for empty output).
  zo_contracts::Result<std::string> version() const;
  // cancelled "已停止" once the stop flag is set.
  zo_contracts::Result<void> check_stopped() const;
  // The switches of this ffmpeg: the version is read once per program and process.
  ToolFeatures features() const;

  // Both runners kill the child when the stop flag is set (cancelled) and at the read limit; one
  // killed at its limit is media_error naming the file it read (run_tool.hpp, child_failure).
  zo_contracts::Result<zo_basics::ToolOutput> run(const zo_basics::Command& cmd, std::string_view label) const override;
  zo_contracts::Result<zo_basics::ToolOutput> run_stoppable(const zo_basics::Command& cmd, std::string_view label) const;
  // The watch of run and run_stoppable: the stop flag and the read limit.
  zo_basics::RunWatch read_watch() const override;
  // run and run_stoppable of an ffmpeg pass over `duration_us` of media, bounded by the pass limit
  // of that length, whose progress report goes to `progress` as shares of it
  // (zo_media/ffmpeg_progress.hpp).
  zo_contracts::Result<zo_basics::ToolOutput> run(const zo_basics::Command& cmd, std::string_view label,
                                                  std::int64_t duration_us,
                                                  const zo_contracts::ProgressSink& progress) const;
  zo_contracts::Result<zo_basics::ToolOutput> run_stoppable(const zo_basics::Command& cmd, std::string_view label,
                                                            std::int64_t duration_us,
                                                            const zo_contracts::ProgressSink& progress) const;

  // MediaBackend
  zo_contracts::Result<zo_contracts::MediaInfo> probe(const std::filesystem::path& file) const override;
  zo_contracts::Result<zo_contracts::CaptureProbe> probe_capture(const std::filesystem::path& file) const override;
  zo_contracts::Result<void> thumbnail(const std::filesystem::path& source,
                                       const std::filesystem::path& target) const override;
  zo_contracts::Result<std::vector<zo_contracts::FrameSample>> sample_frames(
      const zo_contracts::MediaAsset& asset, const zo_contracts::SampleRequest& request,
      const std::filesystem::path& folder, const zo_contracts::ProgressSink& progress = {}) const override;
  zo_contracts::Result<zo_contracts::ProxyReference> create_proxy(
      const zo_contracts::MediaAsset& asset, const std::filesystem::path& target,
      const zo_contracts::ProgressSink& progress = {}) const override;
  zo_contracts::Result<void> trim(const zo_contracts::MediaAsset& asset, const zo_contracts::Clip& clip,
                                  const zo_contracts::RenderProfile& output, const std::filesystem::path& target,
                                  const zo_contracts::ProgressSink& progress = {}) const override;
  zo_contracts::Result<void> assemble_video(const std::vector<zo_contracts::VideoSegment>& segments,
                                            const zo_contracts::RenderProfile& output,
                                            const std::filesystem::path& target,
                                            const zo_contracts::ProgressSink& progress = {}) const override;
  zo_contracts::Result<void> mix_bgm(const std::filesystem::path& video, const std::filesystem::path& song,
                                     const zo_contracts::bgm::BgmClip& bgm, bool original_audio_muted,
                                     const std::filesystem::path& target,
                                     const zo_contracts::ProgressSink& progress = {}) const override;
  zo_contracts::Result<void> render_bgm(const std::filesystem::path& song, const zo_contracts::bgm::BgmClip& bgm,
                                        std::int64_t duration_us, const std::filesystem::path& target) const override;
  zo_contracts::Result<void> check_bgm_format(const std::filesystem::path& song) const override;
  // A trim keeps about three cores busy (decoder, renderer, encoder): a third of the machine's
  // cores, at least 1 and at most 4.
  std::size_t concurrent_trims() const override;

  // The probe with the capture reading of a video (none for a still image).
  zo_contracts::Result<ProbeResult> probe_media(const std::filesystem::path& file) const;
  // The HEIF tile grid of a still, when this ffprobe can list stream groups and the file has one.
  zo_contracts::Result<std::optional<TileGrid>> tile_grid(const std::filesystem::path& file) const;

  // Capture records: from the container's tags, the name's alone for a file ffprobe refuses. A
  // reading that fails otherwise (a stop, a shortage, its time limit: side_reading) is the error;
  // captures keeps in the project's cache what was read and is then that error.
  zo_contracts::Result<CaptureEntry> read_capture(const zo_contracts::MediaAsset& asset) const;
  zo_contracts::Result<std::map<std::string, CaptureEntry>> captures(
      const files::MediaFiles& files, const std::string& project_id,
      const std::vector<zo_contracts::MediaAsset>& assets) const;
  zo_contracts::Result<std::optional<zo_contracts::visual::VisualLocation>> video_location(
      const std::filesystem::path& file) const;

  // How frame_at shrinks a frame: swscale's default for a picture someone looks at, by area
  // averaging for the grey pictures analyses compare (a video's from its normalised frame, at most
  // its width: analysis::gray_picture, as the shared pass makes its frame pictures).
  enum class Shrink { standard, area };
  // The frame shown at `time_us` (a picture: its one frame), at most `width` wide, into `output`.
  zo_contracts::Result<void> frame_at(const zo_contracts::MediaAsset& asset, std::int64_t time_us,
                                      std::uint32_t width, const std::filesystem::path& output,
                                      Shrink shrink = Shrink::standard) const;

 private:
  std::filesystem::path ffmpeg_;
  std::filesystem::path ffprobe_;
  std::shared_ptr<RendererSlot> renderer_;
  std::shared_ptr<std::atomic<bool>> stop_;
  ToolLimits limits_;
};

}  // namespace zo_media
