#pragma once
// The operations on media files that the media workflows need, and the lookup of an asset's
// source file. Both are shared through std::shared_ptr; a backend must allow every operation to be
// called from several threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "zo_contracts/bgm/clip.hpp"
#include "zo_contracts/clip.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/progress.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/location.hpp"

namespace zo_contracts {

// A probe with the capture facts found in the file's metadata.
struct CaptureProbe {
  MediaInfo info{};
  std::optional<std::int64_t> capture_time{};  // wall-clock seconds, no time zone
  std::optional<visual::VisualLocation> location{};
  // The file's bytes end before the length its header states (a copy cut short, or one still
  // being written); `info` holds the length its pictures reach.
  bool cut_short = false;
  // The identifier a phone gives both halves of a Live Photo, where the video's metadata states one.
  std::optional<std::string> content_identifier{};

  friend bool operator==(const CaptureProbe&, const CaptureProbe&) = default;
};

// One cut piece of a video to assemble, in playing order.
struct VideoSegment {
  std::filesystem::path path{};
  std::int64_t duration_us = 0;

  friend bool operator==(const VideoSegment&, const VideoSegment&) = default;
};

// "Writes" below: on success a complete file lies at the target path. The long operations tell
// `progress` the share of their work done as it moves (a backend that cannot tell says nothing).
class MediaBackend {
 public:
  virtual ~MediaBackend() = default;

  virtual Result<MediaInfo> probe(const std::filesystem::path& file) const = 0;
  virtual Result<CaptureProbe> probe_capture(const std::filesystem::path& file) const = 0;
  // Writes a scaled-down still of the source, creating the target's folder when missing.
  virtual Result<void> thumbnail(const std::filesystem::path& source, const std::filesystem::path& target) const = 0;
  // One picture per sampled time into `folder`; each sample's image_path is its full path.
  virtual Result<std::vector<FrameSample>> sample_frames(const MediaAsset& asset, const SampleRequest& request,
                                                         const std::filesystem::path& folder,
                                                         const ProgressSink& progress = {}) const = 0;
  // A playback copy of the whole asset; the reference carries the full path and the copy's own length.
  virtual Result<ProxyReference> create_proxy(const MediaAsset& asset, const std::filesystem::path& target,
                                              const ProgressSink& progress = {}) const = 0;
  // The clip's part of the source at the profile's size and frame rate, retimed as the clip says.
  virtual Result<void> trim(const MediaAsset& asset, const Clip& clip, const RenderProfile& output,
                            const std::filesystem::path& target, const ProgressSink& progress = {}) const = 0;
  // The segments one after the other; no segments is `empty_timeline`.
  virtual Result<void> assemble_video(const std::vector<VideoSegment>& segments, const RenderProfile& output,
                                      const std::filesystem::path& target, const ProgressSink& progress = {}) const = 0;
  // The song placed by `bgm` under the video's own sound, or in its place when muted.
  virtual Result<void> mix_bgm(const std::filesystem::path& video, const std::filesystem::path& song,
                               const bgm::BgmClip& bgm, bool original_audio_muted, const std::filesystem::path& target,
                               const ProgressSink& progress = {}) const = 0;
  // The placed song alone, `duration_us` long; a length that is not positive is `invalid_duration`.
  virtual Result<void> render_bgm(const std::filesystem::path& song, const bgm::BgmClip& bgm, std::int64_t duration_us,
                                  const std::filesystem::path& target) const = 0;
  // Whether render_bgm can keep the song's format: the error it would give for the song's format
  // (`unsupported_audio` …), found without writing anything.
  virtual Result<void> check_bgm_format(const std::filesystem::path& song) const = 0;
  // How many trims of independent clips may run at once on this backend, from different threads.
  virtual std::size_t concurrent_trims() const { return 1; }

 protected:
  MediaBackend() = default;
  MediaBackend(const MediaBackend&) = default;
  MediaBackend& operator=(const MediaBackend&) = default;
};

// Finds the source file of an asset.
class MediaLocator {
 public:
  virtual ~MediaLocator() = default;

  // The asset's source_path when a regular file lies there, else `source_missing`.
  virtual Result<std::filesystem::path> locate(const MediaAsset& asset) const = 0;

  // What of the asset's source a copy that keeps its times cannot restore (the file's identity,
  // its change time), taken when a run starts reading it; empty where this locator cannot tell.
  virtual std::string reading_mark(const MediaAsset& asset) const {
    (void)asset;
    return {};
  }

  // The asset's source located again once a run has read it, and, with `mark` (reading_mark when
  // the reading began), still the file it read then: else `source_changed`.
  virtual Result<void> check_kept(const MediaAsset& asset, const std::string& mark) const {
    (void)mark;
    if (auto again = locate(asset); !again) return std::unexpected(std::move(again).error());
    return {};
  }

 protected:
  MediaLocator() = default;
  MediaLocator(const MediaLocator&) = default;
  MediaLocator& operator=(const MediaLocator&) = default;
};

// What a run that reads the asset's source gives once its reading is done: the source is located
// again, as before the run, and when it is gone or no longer the file the asset recorded (copied
// over, even with the same file again; cut short; replaced), or no longer the file the reading
// began on (the same bytes put back with their old times, as `cp -p` does), that is the run's
// failure whatever the run gave, for what it read may not be the asset's. `read` is the reading
// itself, called once. A stop passes as it is.
template <class Read>
std::invoke_result_t<Read&> after_reading(const MediaLocator& locator, const MediaAsset& asset, Read&& read) {
  const std::string mark = locator.reading_mark(asset);
  auto out = read();
  if (!out && out.error().code == "cancelled") return out;
  if (auto kept = locator.check_kept(asset, mark); !kept) return std::unexpected(std::move(kept).error());
  return out;
}

}  // namespace zo_contracts
