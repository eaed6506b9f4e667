#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "backend_util.hpp"
#include "render_direct.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/render_profile_ext.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/analysis.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/render_still.hpp"
#include "zo_media/render_trim.hpp"
#include "zo_media/seek.hpp"
#include "zo_render/gpu.hpp"
#include "zo_render/timing.hpp"

namespace zo_media::render {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_render::gpu::Renderer;

std::string atempo_chain(double speed) {
  if (!std::isfinite(speed) || speed <= 0.0 || std::fabs(speed - 1.0) < 0.000001) return {};
  std::string chain;
  while (speed < 0.5) {
    chain += "atempo=0.5,";
    speed *= 2.0;
  }
  while (speed > 2.0) {
    chain += "atempo=2,";
    speed /= 2.0;
  }
  chain += fmt::format("atempo={:.6f},", speed);
  return chain;
}

namespace {

// The clip's whole output length for `frames` frames: frames × den / num seconds in µs, halves up.
std::int64_t total_duration_us(std::int64_t frames, const zo_contracts::Rational& rate) {
  __int128 num = rate.num;
  __int128 d = (static_cast<__int128>(frames) * rate.den * 1'000'000 + num / 2) / num;
  return static_cast<std::int64_t>(d);
}

// The renderer for the profile's size: the slot's own when it was made for that size, else a new
// one that replaces it. A failed creation leaves the slot as it was.
Result<Renderer*> renderer_for(RendererSlot& slot, std::uint32_t width, std::uint32_t height) {
  if (slot.renderer && slot.width == width && slot.height == height)
    return static_cast<Renderer*>(slot.renderer.get());
  Renderer made = ZO_TRY(Renderer::native(width, height));
  slot.renderer = std::make_shared<Renderer>(std::move(made));
  slot.width = width;
  slot.height = height;
  return static_cast<Renderer*>(slot.renderer.get());
}

// A bounded first-in-first-out hand-off between two threads of one trim. The producer ends it with
// finish (what is queued is still delivered); either side ends it at once with abandon. Waits end
// with either, and the consumer's wait also with `stopped`.
template <class T>
class Handoff {
 public:
  explicit Handoff(std::size_t capacity) : capacity_(capacity) {}

  // False once abandoned.
  bool push(T value) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return abandoned_ || queue_.size() < capacity_; });
    if (abandoned_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // The next value; none once finished and empty, once abandoned, or once `stopped` says so (checked
  // every 50 ms while waiting).
  template <class Stopped>
  std::optional<T> pop(Stopped&& stopped) {
    std::unique_lock lock(mutex_);
    while (!ready_.wait_for(lock, std::chrono::milliseconds(50),
                            [&] { return abandoned_ || finished_ || !queue_.empty(); })) {
      if (stopped()) return std::nullopt;
    }
    if (abandoned_ || queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    room_.notify_one();
    return value;
  }
  std::optional<T> pop() {
    return pop([] { return false; });
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ready_.notify_all();
  }

  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool finished_ = false;
  bool abandoned_ = false;
};

// Frames decoded ahead of the render: at most this many wait, and as many rendered frames wait for
// the encoder.
constexpr std::size_t kFramesAhead = 3;

using Decoded = Result<std::optional<Frame>>;

// What a thread of a trim that threw ends with: memory or a thread short named as such, anything
// else as the internal fault it is.
ToolError thrown_in(std::string_view what, const std::exception& e) {
  if (auto short_of = zo_contracts::resource_error_of(what, e)) return *std::move(short_of);
  return ToolError("internal_error", "内部错误").with_details(fmt::format("{}: {}", what, e.what()));
}

// The decoder's frames read on a thread of their own, a few ahead of the render. The thread ends
// after the end of the stream or a failure, or when the reading side is dropped. A throw on it
// (memory short for a frame) is the next result the render takes.
class ReadAhead {
 public:
  ReadAhead(Decoder decoder, const FfmpegBackend& backend) : decoder_(std::move(decoder)), backend_(backend) {}
  ReadAhead(const ReadAhead&) = delete;
  ~ReadAhead() {
    queue_.abandon();
    decoder_.interrupt();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> start() {
    try {
      thread_ = std::thread([this] {
        try {
          for (;;) {
            Decoded next = decoder_.next_frame();
            const bool last = !next || !*next;
            if (!queue_.push(std::move(next)) || last) break;
          }
        } catch (const std::exception& e) {
          // Kept before the queue ends, so the render's wait sees it.
          failure_ = thrown_in("reading the decoded frames", e);
        }
        queue_.finish();
      });
    } catch (const std::system_error& e) {
      return std::unexpected(zo_contracts::thread_start_error("a thread reading the decoded frames", e));
    }
    return {};
  }

  // The decoder's next result, in order; cancelled when the run is stopped while waiting.
  Decoded next_frame() {
    auto got = queue_.pop([&] { return !backend_.check_stopped(); });
    if (got) return std::move(*got);
    ZO_TRY(backend_.check_stopped());
    if (failure_) return std::unexpected(*failure_);
    return std::unexpected(ToolError("media_error", "FFmpeg 解码失败").with_details("the frame reader has ended"));
  }

  // How far the decoder read (Decoder::read_until_us), complete once the stream's end was given.
  std::optional<std::int64_t> read_until_us() const { return decoder_.read_until_us(); }

 private:
  Decoder decoder_;
  const FfmpegBackend& backend_;
  Handoff<Decoded> queue_{kFramesAhead};
  std::optional<ToolError> failure_;
  std::thread thread_;
};

// The rendered frames written to the encoder on a thread of their own. The first failed write ends
// the writing; `close` waits for what is queued and gives that failure.
class WriteBehind {
 public:
  explicit WriteBehind(Encoder& encoder) : encoder_(encoder) {}
  WriteBehind(const WriteBehind&) = delete;
  ~WriteBehind() {
    queue_.abandon();
    spare_.abandon();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> start() {
    try {
      thread_ = std::thread([this] {
        try {
          while (auto frame = queue_.pop()) {
            if (auto r = encoder_.write_frame(*frame); !r) {
              failure_ = std::move(r);
              break;
            }
            (void)spare_.push(std::move(*frame));
          }
        } catch (const std::exception& e) {
          failure_ = std::unexpected(thrown_in("writing the rendered frames", e));
        }
        if (failure_) return;
        queue_.abandon();
        spare_.abandon();
      });
    } catch (const std::system_error& e) {
      return std::unexpected(zo_contracts::thread_start_error("a thread writing the rendered frames", e));
    }
    return {};
  }

  // Queues a copy of `pixels`; false once the writing has failed, memory for the copy is short or
  // the run is stopped.
  bool write(std::span<const std::uint8_t> pixels, const FfmpegBackend& backend) {
    std::vector<std::uint8_t> buffer;
    if (made_ < kFramesAhead + 1) {
      ++made_;
    } else {
      auto back = spare_.pop([&] { return !backend.check_stopped(); });
      if (!back) return false;
      buffer = std::move(*back);
    }
    try {
      buffer.resize(pixels.size());
    } catch (const std::bad_alloc&) {
      short_ = zo_contracts::out_of_memory(fmt::format("a rendered frame of {} bytes for the encoder", pixels.size()));
      return false;
    }
    std::memcpy(buffer.data(), pixels.data(), pixels.size());
    return queue_.push(std::move(buffer));
  }

  // Every queued frame written, then the first failure, if any.
  Result<void> close() {
    queue_.finish();
    if (thread_.joinable()) thread_.join();
    if (!failure_) return failure_;
    if (short_) return std::unexpected(*short_);
    return {};
  }

 private:
  Encoder& encoder_;
  Handoff<std::vector<std::uint8_t>> queue_{kFramesAhead};
  Handoff<std::vector<std::uint8_t>> spare_{kFramesAhead + 1};
  std::size_t made_ = 0;
  Result<void> failure_;
  std::optional<ToolError> short_;
  std::thread thread_;
};

// The encoder's job for the clip: its sound from the source (at the retime's speed) unless it is
// slow motion or the source has none.
EncodeJob encode_job(const zo_contracts::MediaAsset& asset, const zo_contracts::Clip& clip,
                     const zo_contracts::RenderProfile& profile, std::int64_t duration_us, const fs::path& output) {
  EncodeJob job;
  job.profile = profile;
  job.source = asset.source_path;
  job.source_named = source_named(asset);
  job.in_us = clip.source_in_us;
  job.out_us = clip.source_out_us;
  job.start_us = asset.info.start_time_us;
  job.duration_us = duration_us;
  job.output = output;
  const bool slow_motion = clip.retime && clip.retime->slow_motion;
  if (!slow_motion && asset.info.has_audio) {
    job.audio = EncoderAudio::source;
    if (clip.retime && clip.retime->duration_us >= 1 && !clip.image_duration_us) {
      const std::int64_t range_us = clip.source_out_us - clip.source_in_us;
      double speed = static_cast<double>(range_us) / static_cast<double>(clip.retime->duration_us);
      // The steps keep the time of the first sound they are given: put on the output's time first,
      // a graph that ffmpeg sets up again part way goes on where the retimed sound is.
      if (std::string steps = atempo_chain(speed); !steps.empty())
        job.speed_chain = fmt::format("asetpts=PTS*{}/{},", clip.retime->duration_us, range_us) + steps;
    }
  }
  return job;
}

// The decoder of a clip's video, opened where its picture is decoded from, or again from where the
// seek lands.
struct ClipDecode {
  const FfmpegBackend& backend;
  const zo_contracts::MediaAsset& asset;
  const zo_contracts::Clip& clip;
  std::optional<std::int64_t> seek_us;
  FrameSize size;
  const LeadingFilters& leading;

  // `decoder` opened on the frames from `from_us` (0: from where the seek lands) and started; its
  // first frame, none when the range has none.
  Result<std::optional<Frame>> open(std::optional<ReadAhead>& decoder, std::int64_t from_us) const {
    decoder.emplace(ZO_TRY(Decoder::open(backend, asset, from_us, clip.source_out_us, seek_us, size, leading)),
                    backend);
    ZO_TRY(decoder->start());
    return decoder->next_frame();
  }

  // For a first frame `first` that is none, or that does not stand at the clip's first output
  // frame: the in-point lies inside a frame that came before where the picture is decoded from (a
  // pause, a held last frame), so the picture is decoded again from where the seek lands. The
  // frame and the decoder before go first.
  Result<std::optional<Frame>> reopen_from_seek(std::optional<ReadAhead>& decoder, std::optional<Frame>& first) const {
    first.reset();
    decoder.reset();
    return open(decoder, 0);
  }
};

// One trim's inputs, as its steps share them.
struct Trimming {
  const FfmpegBackend& backend;
  const zo_contracts::MediaAsset& asset;
  const zo_contracts::Clip& clip;
  const zo_contracts::RenderProfile& profile;
  const zo_contracts::ProgressSink& progress;
};

// What is settled before any frame is drawn: the clip's frame count, the encoder's job with its
// seek, where the picture is decoded from and the filters it is decoded through.
struct TrimPlan {
  std::int64_t frames;
  EncodeJob job;
  std::int64_t from_us;
  LeadingFilters leading;
  // Where the source's frames stand, for the frame on screen at each output frame.
  zo_render::timing::SourceGrid grid;
};

// The profile checked, the output's folder made and the trim's plan worked out.
Result<TrimPlan> plan_trim(const Trimming& t, const fs::path& output) {
  ZO_TRY(zo_basics::validate(t.profile));
  ZO_TRY(t.backend.check_stopped());
  if (output.has_parent_path()) ZO_TRY(zo_basics::create_folders(output.parent_path()));
  const std::int64_t frames = ZO_TRY(zo_render::timing::clip_frames(t.clip, t.profile));
  const std::int64_t duration_us = total_duration_us(frames, t.profile.frame_rate);
  EncodeJob job = encode_job(t.asset, t.clip, t.profile, duration_us, output);
  // One seek for the picture and the sound, at or before where the picture is decoded from (and
  // where a deinterlacer needs the frames before it). The one reading of the source's fields serves
  // the seek and both export paths.
  const std::int64_t from_us = decode_from_us(t.asset.info, t.clip.source_in_us);
  LeadingFilters leading = ZO_TRY(leading_filters_for(t.backend, t.asset));
  job.seek_us =
      ZO_TRY(detail::seek_for(t.backend, t.asset, clip_seek_time(t.asset.info, leading, t.clip.source_in_us)));
  const zo_render::timing::SourceGrid grid = ZO_TRY(source_grid(t.backend, t.asset));
  return TrimPlan{frames, std::move(job), from_us, std::move(leading), grid};
}

// The backend's renderer, or while another trim uses it one of this trim's own.
class RendererLease {
 public:
  Result<void> take(const FfmpegBackend& backend, const zo_contracts::RenderProfile& profile) {
    RendererSlot& slot = *backend.renderer();
    lock_ = std::unique_lock(slot.mutex, std::try_to_lock);
    if (lock_.owns_lock())
      shared_ = ZO_TRY(renderer_for(slot, profile.width, profile.height));
    else
      own_.emplace(ZO_TRY(Renderer::native(profile.width, profile.height)));
    return {};
  }

  Renderer& renderer() { return shared_ ? *shared_ : *own_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::optional<Renderer> own_;
  Renderer* shared_ = nullptr;
};

// The decoded frames as the render takes them: the one on screen and the next, read ahead. A
// decoded still has no decoder.
struct TrimFrames {
  std::optional<ReadAhead> decoder;
  std::optional<Frame> current;
  std::optional<Frame> ahead;
};

// The failure for a clip whose source range holds no picture.
ToolError no_picture_in(const zo_contracts::Clip& clip) {
  ToolError none("media_error", "源区间内没有可解码画面");
  none.details = fmt::format("clip {}: no picture in {}–{} s", clip.id, detail::secs6(clip.source_in_us),
                             detail::secs6(clip.source_out_us));
  return none;
}

// The frame on screen at the first output frame and the one after it, or a decoded still's one
// frame; a still's failures are left for the caller to name.
Result<void> first_frames(const Trimming& t, const TrimPlan& plan, FrameSize size, bool still, TrimFrames& f) {
  f.current = ZO_TRY(decoded_still(t.asset, size));
  if (f.current) return {};
  const ClipDecode decode{t.backend, t.asset, t.clip, plan.job.seek_us, size, plan.leading};
  f.current = ZO_TRY(decode.open(f.decoder, plan.from_us));
  const auto& rate = t.profile.frame_rate;
  if (plan.from_us > 0 &&
      (!f.current || !zo_render::timing::stands_by(t.clip, plan.grid, f.current->time_us, 0, rate.num, rate.den)))
    f.current = ZO_TRY(decode.reopen_from_seek(f.decoder, f.current));
  if (f.current) f.ahead = ZO_TRY(f.decoder->next_frame());
  // The frame on screen at the first output frame, as the render takes it; the last frame of the
  // stream is on screen only up to the stream's own end.
  while (f.current && f.ahead &&
         zo_render::timing::stands_by(t.clip, plan.grid, f.ahead->time_us, 0, rate.num, rate.den)) {
    f.current = std::move(f.ahead);
    f.ahead = ZO_TRY(f.decoder->next_frame());
  }
  if (!f.current ||
      (!f.ahead && ZO_TRY(decoded_until_us(t.backend, t.asset, t.clip.source_in_us, t.clip.source_out_us,
                                           fmt::format("clip {}", t.clip.id), f.current->time_us,
                                           f.decoder->read_until_us())) <= t.clip.source_in_us)) {
    if (still) return std::unexpected(no_picture_in(t.clip));
    return naming_source(t.asset, std::unexpected(no_picture_in(t.clip)));
  }
  if (!f.ahead) ZO_TRY(check_covered(t.backend, t.asset, t.clip, f.current->time_us, f.decoder->read_until_us()));
  return {};
}

// The first frames opened, a still's failures named after its source. A still is decoded no larger
// than the output needs, so a photo of any size is drawn; a JPEG still is decoded here: its one
// frame needs no decoder child.
Result<void> open_frames(const Trimming& t, const TrimPlan& plan, TrimFrames& f) {
  const FrameSize size = drawn_size(t.asset.info, t.profile);
  const bool still = t.asset.info.kind == zo_contracts::MediaKind::image;
  Result<void> r = first_frames(t, plan, size, still, f);
  return still ? naming_source(t.asset, std::move(r)) : std::move(r);
}

// Each of the `sent` output frames drawn from the frame on screen at its time and queued for the
// encoder. The frames go in order, so a failed write comes before any later failure here, as it
// would writing each frame in turn.
Result<void> render_frames(const Trimming& t, const TrimPlan& plan, std::int64_t sent, TrimFrames& f,
                           Renderer& renderer, WriteBehind& writer) {
  const auto& rate = t.profile.frame_rate;
  // The decoded frame shown and the one last drawn, by their place in the stream.
  std::int64_t shown = 0, drawn_of = -1;
  for (std::int64_t i = 0; i < sent; ++i) {
    ZO_TRY(t.backend.check_stopped());
    while (f.ahead && zo_render::timing::stands_by(t.clip, plan.grid, f.ahead->time_us, i, rate.num, rate.den)) {
      f.current = std::move(f.ahead);
      ++shown;
      f.ahead = ZO_TRY(f.decoder->next_frame());
      if (!f.ahead) ZO_TRY(check_covered(t.backend, t.asset, t.clip, f.current->time_us, f.decoder->read_until_us()));
    }
    // A frame shown again is not drawn again: the renderer still holds its picture.
    if (shown != drawn_of) {
      ZO_TRY(naming_source(t.asset, renderer.render_frame(zo_render::gpu::SourceFrame{
                                        f.current->pixels, f.current->time_us, f.current->width, f.current->height})));
      drawn_of = shown;
    }
    std::span<const std::uint8_t> drawn = ZO_TRY(renderer.read_frame_view());
    if (!writer.write(drawn, t.backend)) {
      ZO_TRY(t.backend.check_stopped());
      break;
    }
    t.progress.done(i + 1, plan.frames);
  }
  return {};
}

// The trim's end: a stop ends it at once; else every queued frame written, then the first failure
// of the writing, the render and the encoder, in that order.
Result<void> finish_trim(Result<void> rendered, WriteBehind& writer, Encoder& encoder) {
  if (!rendered && rendered.error().code == "cancelled") return rendered;
  ZO_TRY(writer.close());
  ZO_TRY(std::move(rendered));
  return encoder.finish();
}

}  // namespace

Result<void> trim(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, const zo_contracts::Clip& clip,
                  const zo_contracts::RenderProfile& profile, const fs::path& output,
                  const zo_contracts::ProgressSink& progress) {
  const Trimming t{backend, asset, clip, profile, progress};
  const TrimPlan plan = ZO_TRY(plan_trim(t, output));
  if (draws_as_is(asset, clip, profile) &&
      ZO_TRY(trim_as_is(backend, asset, clip, plan.job, plan.frames, plan.grid, plan.leading, progress)))
    return {};
  RendererLease lease;
  ZO_TRY(lease.take(backend, profile));

  // Decoding, rendering and encoding overlap: the decoder reads ahead and the encoder is fed behind,
  // each by a thread of its own, while this thread renders the frames in order.
  TrimFrames on_screen;
  ZO_TRY(open_frames(t, plan, on_screen));
  // A decoded still shows one picture throughout: it is drawn and sent once.
  EncodeJob encode = plan.job;
  const std::int64_t sent = on_screen.decoder ? plan.frames : std::min<std::int64_t>(plan.frames, 1);
  if (!on_screen.decoder) encode.still_frames = plan.frames;
  Encoder encoder = ZO_TRY(Encoder::start(backend, encode));
  WriteBehind writer(encoder);
  ZO_TRY(writer.start());
  return finish_trim(render_frames(t, plan, sent, on_screen, lease.renderer(), writer), writer, encoder);
}

}  // namespace zo_media::render

namespace zo_media {

zo_contracts::Result<void> FfmpegBackend::trim(const zo_contracts::MediaAsset& asset, const zo_contracts::Clip& clip,
                                               const zo_contracts::RenderProfile& output,
                                               const std::filesystem::path& target,
                                               const zo_contracts::ProgressSink& progress) const {
  return render::trim(*this, asset, clip, output, target, progress);
}

}  // namespace zo_media
