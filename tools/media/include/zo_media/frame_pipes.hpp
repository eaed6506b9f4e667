#pragma once
// The raw-frame pipes of the clip renderer: a decoder child that turns a time range of one source
// file into RGBA frames on its standard output, and an encoder child that reads RGBA frames of the
// output size on its standard input and writes the MP4 file. Each keeps the tail of its child's
// standard error in a bounded error log, drained by a reader thread so that ffmpeg never blocks on
// a full pipe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zo_basics/process.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/render_profile.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/leading_filters.hpp"

namespace zo_media {

class FfmpegBackend;

namespace render {

// The bounded tail of a child's standard error, shared between the child's owner and its reader
// thread.
struct ErrorLog {
  mutable std::mutex mutex;
  std::string text;
  // The reader had no memory for a line: what follows it was read and dropped.
  bool lost = false;

  std::string snapshot() const {
    std::lock_guard lock(mutex);
    return text;
  }
};

inline constexpr std::size_t kLogLimit = 12000;
inline constexpr std::size_t kLogKeep = 8000;

// Appends `line` and "\n"; past 12,000 bytes only the last 8,000 remain, cut at the first character
// boundary at or after that point.
void append_log_line(ErrorLog& log, std::string_view line);

// Frame times from the reader thread to the decoder, first in first out, unbounded.
class TimeChannel {
 public:
  // False once the receiver is gone.
  bool send(std::int64_t t);
  void close_sender();
  // The next time, waiting for one; none when the sender has closed with nothing queued.
  std::optional<std::int64_t> receive();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::int64_t> queue_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

// One decoded frame: width × height × 4 bytes of RGBA, rows top to bottom without padding, and its
// source time (the file's presentation time less the stream's start time).
struct Frame {
  std::vector<std::uint8_t> pixels;
  std::int64_t time_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A picture's width and height in pixels.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The size the clip renderer decodes the asset's frames at for an output of `profile`'s size: a
// still no larger than the output fitted (its shape kept, sides rounded, at least 1), a video no
// larger than the renderer's largest side fitted; a picture already within that keeps the size of
// its info.
FrameSize drawn_size(const zo_contracts::MediaInfo& info, const zo_contracts::RenderProfile& profile);

class Decoder {
 public:
  // Starts ffmpeg on [in_us, out_us] of the asset's source file. The frames have the size `size`,
  // without it the display size of the asset's MediaInfo. `seek_us` is where the input seek goes (0: none);
  // without it, where a seek reaches the frame at the in-point in the asset's container. The
  // deinterlacing is `leading` (the caller's one reading of the source), read here without it.
  static zo_contracts::Result<Decoder> open(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                            std::int64_t in_us, std::int64_t out_us,
                                            std::optional<std::int64_t> seek_us = std::nullopt,
                                            std::optional<FrameSize> size = std::nullopt,
                                            const std::optional<LeadingFilters>& leading = std::nullopt);

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) = delete;
  Decoder(const Decoder&) = delete;
  // Kills the child, closes its pipes and the time channel.
  ~Decoder();

  // The next frame; none at the regular end of the stream.
  zo_contracts::Result<std::optional<Frame>> next_frame();
  // Kills the child, unless it has already been reaped, and ends the read of its frames, so that a
  // next_frame waiting on another thread returns (cancelled), also while the kernel holds the child
  // past its kill. Safe from any thread.
  void interrupt();

  std::uint64_t frame_size() const;
  pid_t pid() const;
  std::string log_text() const;
  // The latest frame the decoder gave before the range's cut (kReadFrames), past the range's end
  // when the file goes on; none before any. Complete once next_frame has given the stream's end.
  std::optional<std::int64_t> read_until_us() const;

 private:
  struct State;
  explicit Decoder(std::unique_ptr<State> s);
  zo_contracts::ToolError broken_read(std::string_view why);
  std::unique_ptr<State> s_;
};

// The decoder's command line after the program name; `input` is the file ffmpeg reads (the source,
// or the picture file a HEIF still was decoded into). The input seek goes to `seek_us` (0: none),
// to the in-point without it; the frames before the in-point are dropped after decoding (an in-point
// before the seek keeps every frame from where the seek lands). The frames
// are scaled to `size`, without it to the display size of the asset's info. A video goes through its
// leading filters `leading` (deinterlacer, colour chain), read here without them. A still's scaled picture goes through `still_colour`, the
// stage that converts the colour its file states to sRGB (empty: none).
zo_contracts::Result<std::vector<std::string>> decoder_args(
    const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, const std::filesystem::path& input,
    std::int64_t in_us, std::int64_t out_us, std::optional<std::int64_t> seek_us = std::nullopt,
    std::optional<FrameSize> size = std::nullopt, const std::optional<LeadingFilters>& leading = std::nullopt,
    std::string_view still_colour = {});

// Where the encoder's sound comes from.
enum class EncoderAudio { silent, source };

// Everything the encoder's command line is made of. in/out/start are the source range and the
// stream's start time; duration is the clip's total output duration; speed_chain is empty or a
// chain that puts the sound on the output's time and plays it at that rate ("atempo=" steps),
// ending in a comma.
struct EncodeJob {
  zo_contracts::RenderProfile profile;
  EncoderAudio audio = EncoderAudio::silent;
  std::filesystem::path source;
  // How a failure to read the source names it ("asset a (…)"); its path when empty.
  std::string source_named;
  std::int64_t in_us = 0;
  std::int64_t out_us = 0;
  std::int64_t start_us = 0;
  // Where the source's input seek goes (0: none), when not to in_us: before it in a container
  // without an index.
  std::optional<std::int64_t> seek_us;
  // The source's sound from the in-point on, every frame where its stamp puts it
  // (detail::PlacedSound): what the encoder reads of a job with the source's sound.
  std::filesystem::path placed_sound;
  std::int64_t duration_us = 0;
  std::string speed_chain;
  std::filesystem::path output;
  // Above 1: the clip is one picture of this many frames, sent once and repeated by the encoder
  // after its conversion to the output's pixel format.
  std::int64_t still_frames = 0;
};

// The job's sound as ffmpeg's next input: silence, or its placed sound with the in-point at 0.
zo_contracts::Result<void> add_sound_input(zo_basics::Command& cmd, const EncodeJob& job);

// The sound filter ("-af") of the input add_sound_input made: silence of the clip's duration, or
// the source's range from the in-point (at 0) played at the speed chain's rate.
std::string sound_chain(const EncodeJob& job);

// The encoder's command line after the program name, writing to `output_path`.
zo_contracts::Result<std::vector<std::string>> encoder_args(const EncodeJob& job,
                                                            const std::filesystem::path& output_path);

// The encoder child. The file is written under a temporary sibling name and only takes the output
// name when finish succeeds; an encoder dropped before that kills ffmpeg and leaves no file.
class Encoder {
 public:
  static zo_contracts::Result<Encoder> start(const FfmpegBackend& backend, const EncodeJob& job);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) = delete;
  Encoder(const Encoder&) = delete;
  ~Encoder();

  // Writes one frame's bytes (width × height × 4 of the profile). A refused write ends ffmpeg and
  // fails with its log, then the pipe's error, as details; the encoder is spent afterwards.
  zo_contracts::Result<void> write_frame(std::span<const std::uint8_t> pixels);
  // Closes the input, waits for ffmpeg, joins the log reader, checks the exit status and moves the
  // file to its name. The encoder is spent afterwards.
  zo_contracts::Result<void> finish();

  pid_t pid() const;

 private:
  struct State;
  explicit Encoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace render
}  // namespace zo_media
