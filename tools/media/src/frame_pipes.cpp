#include "zo_media/frame_pipes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "backend_util.hpp"
#include "colour.hpp"
#include "heif_still.hpp"
#include "picture_filter.hpp"
#include "still_colour.hpp"
#include "text_num.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/render_media.hpp"
#include "zo_media/seek.hpp"
#include "zo_render/gpu.hpp"
#include "zo_render/timing.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace fs = std::filesystem;

namespace render {

namespace {

constexpr std::size_t kPipeBuffer = 8192;

// Frames cross the pipes in far fewer reads and writes when each pipe holds 1 MiB (the system's
// limit for unprivileged pipes) instead of 64 KiB; a refusal only costs speed.
constexpr int kFramePipeBytes = 1 << 20;
void widen_pipe(const zo_basics::Fd& fd) { (void)::fcntl(fd.get(), F_SETPIPE_SZ, kFramePipeBytes); }

// The standard-error reader of a child that ended (`gone`: reaped), whose pipe has then ended, is
// joined; one of a child the kernel still holds after its kill reads on by itself (it owns what it
// touches) and ends with the child.
void end_reader(std::thread& reader, bool gone) {
  if (!reader.joinable()) return;
  if (gone) {
    reader.join();
  } else {
    reader.detach();
  }
}

ToolError file_error(std::string_view details) {
  return ToolError("io_error", "文件读取或写入失败").with_details(details);
}

// A pipe read through an 8 KiB buffer; requests at least as large as the buffer bypass it when it
// is empty.
class PipeReader {
 public:
  // Without a descriptor for the interrupt (none left), a read waits for the pipe alone.
  explicit PipeReader(zo_basics::Fd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // From any thread: the read under way, and every one after it, ends with ECANCELED, so that a
  // reading side that goes on without the child is not held by a pipe the child keeps open (a child
  // the kernel holds past its kill).
  void interrupt() {
    interrupted_.store(true, std::memory_order_release);
    if (wake_) (void)!::eventfd_write(wake_.get(), 1);
  }
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // Bytes read into dst (at most n), 0 at the end of the stream.
  std::expected<std::size_t, std::error_code> read(std::uint8_t* dst, std::size_t n) {
    if (n == 0) return 0;
    if (pos_ == len_) {
      if (n >= buf_.size()) return raw_read(dst, n);
      auto got = raw_read(reinterpret_cast<std::uint8_t*>(buf_.data()), buf_.size());
      if (!got) return got;
      pos_ = 0;
      len_ = *got;
      if (len_ == 0) return 0;
    }
    std::size_t k = std::min(n, len_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // Fills dst completely; an end of the stream before that is an error of its own.
  std::expected<void, std::string> read_exact(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      auto got = read(dst, n);
      if (!got) return std::unexpected(zo_contracts::io_error_text(got.error()));
      if (*got == 0) return std::unexpected(std::string("failed to fill whole buffer"));
      dst += *got;
      n -= *got;
    }
    return {};
  }

  void close() { fd_.reset(); }

 private:
  std::expected<std::size_t, std::error_code> raw_read(std::uint8_t* dst, std::size_t n) {
    for (;;) {
      if (interrupted()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      if (wake_) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(std::error_code(errno, std::system_category()));
        }
        if (fds[0].revents == 0) continue;  // woken: looked at above
      }
      ssize_t r = ::read(fd_.get(), dst, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }

  zo_basics::Fd fd_;
  zo_basics::Fd wake_;
  std::atomic<bool> interrupted_{false};
  std::array<char, kPipeBuffer> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Calls on_line for every line of the stream (without "\n" and one "\r" before it; a last line
// without "\n" counts) until it returns false, the stream ends or a read fails. A line that is not
// valid UTF-8 is handed on with its bad bytes replaced, so the reading always goes on to the end.
template <class F>
void read_lines(int fd, F&& on_line) {
  std::array<char, kPipeBuffer> buf;
  std::string line;
  auto deliver = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool go_on = zo_contracts::json::valid_utf8(line) ? on_line(std::string_view(line))
                                                      : on_line(std::string_view(zo_basics::lossy_utf8(line)));
    line.clear();
    return go_on;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!deliver()) return;
    }
  }
  if (!line.empty()) deliver();
}

ToolError thread_error(const std::system_error& e) {
  return zo_contracts::thread_start_error("a thread reading ffmpeg's error output", e);
}

// read_lines on a reader thread of a child's standard error: memory short for a line ends the
// keeping, not the reading (the log is marked lost and the rest read and dropped), so the child
// never blocks on a full pipe and the thread never ends the process.
template <class F>
void read_error_lines(int fd, ErrorLog& log, F&& on_line) {
  try {
    read_lines(fd, on_line);
    return;
  } catch (...) {
  }
  {
    std::lock_guard lock(log.mutex);
    log.lost = true;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;)
    if (n < 0 && errno != EINTR) break;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error log, time channel

void append_log_line(ErrorLog& log, std::string_view line) {
  std::lock_guard lock(log.mutex);
  log.text.append(line);
  log.text.push_back('\n');
  if (log.text.size() <= kLogLimit) return;
  std::size_t cut = log.text.size() - kLogKeep;
  while (cut < log.text.size() && (static_cast<unsigned char>(log.text[cut]) & 0xC0) == 0x80) ++cut;
  log.text.erase(0, cut);
}

bool TimeChannel::send(std::int64_t t) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return false;
    queue_.push_back(t);
  }
  ready_.notify_one();
  return true;
}

void TimeChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_open_ = false;
  }
  ready_.notify_all();
}

std::optional<std::int64_t> TimeChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || !sender_open_; });
  if (queue_.empty()) return std::nullopt;
  std::int64_t t = queue_.front();
  queue_.pop_front();
  return t;
}

void TimeChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  queue_.clear();
}

// ---------------------------------------------------------------------------------------------
// Decoder

namespace {

// w × h fitted inside W × H with its shape kept, the other side rounded (at least 1); as it is when
// it already fits.
FrameSize fitted_within(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H) {
  if (w == 0 || h == 0 || (w <= W && h <= H)) return {w, h};
  using u128 = unsigned __int128;
  auto side = [](u128 n, u128 d) { return static_cast<std::uint32_t>(std::max<u128>(1, (2 * n + d) / (2 * d))); };
  // The wider of the two shapes meets the output's width.
  if (u128{w} * H >= u128{h} * W) return {W, std::min(H, side(u128{h} * W, w))};
  return {std::min(W, side(u128{w} * H, h)), H};
}

}  // namespace

FrameSize drawn_size(const zo_contracts::MediaInfo& info, const zo_contracts::RenderProfile& profile) {
  if (info.kind == zo_contracts::MediaKind::image)
    return fitted_within(info.width, info.height, profile.width, profile.height);
  constexpr std::uint32_t kMost = zo_render::gpu::kMaxTextureDimension;
  const zo_contracts::DisplaySize shown = zo_contracts::display_size(info);
  return fitted_within(shown.width, shown.height, kMost, kMost);
}

namespace {

// The size a video's frames are decoded at by default: its display size (a still's own size).
FrameSize shown_size(const zo_contracts::MediaInfo& info) {
  if (info.kind == zo_contracts::MediaKind::image) return {info.width, info.height};
  const zo_contracts::DisplaySize shown = zo_contracts::display_size(info);
  return {shown.width, shown.height};
}

}  // namespace

Result<std::vector<std::string>> decoder_args(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset,
                                              const fs::path& input, std::int64_t in_us, std::int64_t out_us,
                                              std::optional<std::int64_t> seek_us, std::optional<FrameSize> size,
                                              const std::optional<LeadingFilters>& leading,
                                              std::string_view still_colour) {
  const auto& info = asset.info;
  const FrameSize to = size.value_or(shown_size(info));
  bool still = info.kind == zo_contracts::MediaKind::image;
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-v", "info", "-copyts"};
  const std::int64_t seek = seek_us.value_or(in_us);
  if (!still && seek >= 1) {
    // Frames wanted from before the seek: every frame from where it lands.
    if (in_us < seek) args.push_back("-noaccurate_seek");
    args.push_back("-ss");
    args.push_back(detail::secs6(seek));
  }
  for (auto& a : ZO_TRY(detail::input_args(input))) args.push_back(std::move(a));
  args.push_back("-an");
  // The frames in RGB as a player shows them: read with the source's own matrix.
  const std::string colour = ZO_TRY(detail::source_colour(backend, input, still));
  std::string filter =
      still ? fmt::format("scale={}:{}{},{}format=rgba,showinfo", to.width, to.height, colour, still_colour)
            : fmt::format("{}setpts={},{}trim=start={}:end={},scale={}:{}{},format=rgba,showinfo",
                          leading ? leading->filter : ZO_TRY(leading_filters_for(backend, asset)).filter,
                          zo_media::start_shift(info), kReadFrames, detail::secs6(in_us), detail::secs6(out_us), to.width, to.height,
                          colour);
  for (auto& a : ZO_TRY(detail::picture_filter_args(backend, input, still, filter))) args.push_back(std::move(a));
  args.insert(args.end(), {"-fps_mode", "passthrough"});
  if (still) args.insert(args.end(), {"-frames:v", "1"});
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
  return args;
}

struct Decoder::State {
  // Declared first, so that the picture and its colour table stay until the child is gone.
  std::optional<detail::HeifPicture> heif;
  detail::StillColourStage colour;
  std::shared_ptr<TimeChannel> times = std::make_shared<TimeChannel>();
  zo_basics::Command cmd;
  zo_basics::Process process;
  PipeReader output;
  std::shared_ptr<ErrorLog> log = std::make_shared<ErrorLog>();
  // The latest kReadFrames time, INT64_MIN before any; set by the reader.
  std::shared_ptr<std::atomic<std::int64_t>> read_until = std::make_shared<std::atomic<std::int64_t>>(INT64_MIN);
  std::thread reader;
  FrameSize size;
  std::uint64_t frame_size = 0;
  // Held while the child is reaped or killed, so that a kill from another thread never reaches a
  // reaped (and perhaps reused) pid.
  std::mutex reap;

  State(zo_basics::Process p, zo_basics::Fd out) : process(std::move(p)), output(std::move(out)) {}
  ~State() {
    const bool gone = process.kill_and_leave();
    output.close();
    times->close_receiver();
    end_reader(reader, gone);
  }
};

Decoder::Decoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::uint64_t Decoder::frame_size() const { return s_->frame_size; }
pid_t Decoder::pid() const { return s_->process.pid(); }
std::string Decoder::log_text() const { return s_->log->snapshot(); }
std::optional<std::int64_t> Decoder::read_until_us() const {
  const std::int64_t t = s_->read_until->load();
  return t == INT64_MIN ? std::nullopt : std::optional<std::int64_t>(t);
}

void Decoder::interrupt() {
  std::lock_guard lock(s_->reap);
  s_->process.kill();
  s_->output.interrupt();
}

Result<Decoder> Decoder::open(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, std::int64_t in_us,
                              std::int64_t out_us, std::optional<std::int64_t> seek_us, std::optional<FrameSize> size,
                              const std::optional<LeadingFilters>& leading) {
  const auto& info = asset.info;
  const FrameSize to = size.value_or(shown_size(info));
  std::uint64_t frame_size = std::uint64_t(to.width) * to.height * 4;
  if (frame_size == 0) {
    return std::unexpected(
        ToolError("media_error", "FFmpeg 解码失败")
            .with_details(fmt::format("the picture size {}x{} holds no pixels", to.width, to.height)));
  }
  fs::path source(asset.source_path);
  std::optional<detail::HeifPicture> heif;
  fs::path input = source;
  if (info.kind == zo_contracts::MediaKind::image && detail::is_heif_path(source) && !backend.features().heif_demuxer) {
    auto picture = detail::HeifPicture::decode(source, "ffmpeg");
    if (!picture)
      return std::unexpected(ToolError("media_error", "FFmpeg 解码失败").with_details(picture.error().details.value_or("")));
    heif.emplace(std::move(*picture));
    input = heif->path();
  }
  detail::StillColourStage colour;
  if (info.kind == zo_contracts::MediaKind::image) colour = ZO_TRY(detail::StillColourStage::of(source));
  // One reading for the seek and the filter.
  const LeadingFilters reading = leading ? *leading : ZO_TRY(leading_filters_for(backend, asset));
  if (!seek_us) seek_us = ZO_TRY(detail::seek_for(backend, asset, reading.seek_time(in_us)));
  zo_basics::Command cmd(backend.ffmpeg(), ZO_TRY(decoder_args(backend, asset, input, in_us, out_us, seek_us, to,
                                                               reading, colour.filter)));
  auto child = zo_basics::Process::spawn(cmd, zo_basics::Stdio::null, zo_basics::Stdio::pipe, zo_basics::Stdio::pipe);
  if (!child) return std::unexpected(start_error("ffmpeg decoder", child.error()));
  zo_basics::Fd out = child->take_stdout();
  zo_basics::Fd err = child->take_stderr();
  widen_pipe(out);
  auto s = std::make_unique<State>(std::move(*child), std::move(out));
  s->cmd = std::move(cmd);
  if (heif) s->heif.emplace(std::move(*heif));
  s->colour = std::move(colour);
  s->size = to;
  s->frame_size = frame_size;
  try {
    s->reader = std::thread([err = std::move(err), times = s->times, log = s->log, read_until = s->read_until,
                             tb = info.time_base]() mutable {
      read_error_lines(err.get(), *log, [&](std::string_view line) {
        if (is_read_frame_line(line)) {
          if (auto t = showinfo_time_us(line, tb); t && *t > read_until->load()) read_until->store(*t);
          return true;
        }
        if (auto t = showinfo_time_us(line, tb)) {
          if (!times->send(*t)) return false;
        }
        append_log_line(*log, line);
        return true;
      });
      times->close_sender();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(thread_error(e));
  }
  return Decoder(std::move(s));
}

// A read of the frames that failed (`why`): the decoder is reaped, and how it ended and its last
// words name the failure, the read's own error only when it did not fail.
ToolError Decoder::broken_read(std::string_view why) {
  s_->output.close();
  std::unique_lock reap(s_->reap);
  auto end = s_->process.reap_after_pipe_failure();
  reap.unlock();
  if (!end) return zo_contracts::io_error(end.error());
  // The child is gone, so its reader reaches the end of standard error: the log is complete.
  end_reader(s_->reader, !end->left);
  return pipe_failure(nullptr, *end, s_->log->snapshot(), file_error(""), why);
}

Result<std::optional<Frame>> Decoder::next_frame() {
  Frame frame;
  try {
    frame.pixels.assign(s_->frame_size, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(zo_contracts::out_of_memory(
        fmt::format("a decoded frame of {}x{} ({} bytes)", s_->size.width, s_->size.height, s_->frame_size)));
  }
  auto first = s_->output.read(frame.pixels.data(), 1);
  // Interrupted: its owner goes on without it, and the child is ended with the decoder.
  if (s_->output.interrupted()) return std::unexpected(cancelled());
  if (!first) return std::unexpected(broken_read(zo_contracts::io_error_text(first.error())));
  if (*first == 0) {
    std::unique_lock reap(s_->reap);
    auto status = s_->process.wait();
    reap.unlock();
    if (!status) return std::unexpected(zo_contracts::io_error(status.error()));
    // The child is gone, so its reader reaches the end of standard error: the log is complete.
    if (s_->reader.joinable()) s_->reader.join();
    const std::string log = s_->log->snapshot();
    // Judged as every failed child is: a shortage it names, the limit it ran under.
    if (!status->success())
      return std::unexpected(judged_failure(s_->cmd, log, ToolError("media_error", "FFmpeg 解码失败").with_details(log),
                                            status->signaled ? status->signal : 0));
    // A read of the source that failed ended the frames as the stream's end would: judged as a
    // failed child, so that a shortage it names comes first.
    if (read_error_file(s_->cmd, log))
      return std::unexpected(
          judged_failure(s_->cmd, log, ToolError("media_error", "FFmpeg 解码失败").with_details(log)));
    return std::optional<Frame>();
  }
  if (auto r = s_->output.read_exact(frame.pixels.data() + 1, frame.pixels.size() - 1); !r) {
    if (s_->output.interrupted()) return std::unexpected(cancelled());
    return std::unexpected(broken_read(r.error()));
  }
  auto t = s_->times->receive();
  if (!t) {
    if (std::lock_guard lock(s_->log->mutex); s_->log->lost)
      return std::unexpected(zo_contracts::out_of_memory("the frame times in ffmpeg's error output"));
    return std::unexpected(ToolError("media_error", "解码帧缺少源时间戳").with_details("receiving on a closed channel"));
  }
  frame.time_us = *t;
  frame.width = s_->size.width;
  frame.height = s_->size.height;
  return std::optional<Frame>(std::move(frame));
}

// ---------------------------------------------------------------------------------------------
// Encoder

Result<void> add_sound_input(zo_basics::Command& cmd, const EncodeJob& job) {
  if (job.audio == EncoderAudio::silent) {
    cmd.add("-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000");
    return {};
  }
  return detail::add_sound_input(cmd, job.placed_sound);
}

std::string sound_chain(const EncodeJob& job) {
  if (job.audio == EncoderAudio::silent)
    return fmt::format("atrim=duration={},asetpts=PTS-STARTPTS", detail::secs6(job.duration_us));
  return fmt::format("atrim=start=0:end={},{}aresample=48000,apad",
                     detail::secs6(zo_contracts::saturating_sub(job.out_us, job.in_us)), job.speed_chain);
}

Result<std::vector<std::string>> encoder_args(const EncodeJob& job, const fs::path& output_path) {
  const auto& p = job.profile;
  zo_basics::Command cmd;
  cmd.add("-hide_banner", "-nostdin", "-y", "-v", "error", "-copyts");
  cmd.add("-f", "rawvideo", "-pix_fmt", "rgba", "-s", fmt::format("{}x{}", p.width, p.height), "-framerate",
          fmt::format("{}/{}", p.frame_rate.num, p.frame_rate.den), "-i", "pipe:0");
  ZO_TRY(add_sound_input(cmd, job));
  cmd.add("-map", "0:v:0", "-map", "1:a:0", "-t", detail::secs6(job.duration_us), "-af", sound_chain(job));
  // The drawn RGB converted with the output's matrix (h264_output_args names it).
  std::string picture =
      fmt::format("scale={},format=yuv420p", detail::to_output(detail::output_colour(p.width, p.height)));
  if (job.still_frames > 1) picture += fmt::format(",loop=loop={}:size=1", job.still_frames - 1);
  cmd.add("-vf", picture);
  h264_output_args(cmd, p);
  cmd.arg(ZO_TRY(detail::ff_path(output_path)));
  return std::move(cmd.args);
}

struct Encoder::State {
  // Declared first, so that ffmpeg is gone before an unfinished file is removed.
  std::unique_ptr<detail::StagedOutput> staged;
  // The sound the encoder reads, when the job did not bring it placed.
  std::optional<detail::PlacedSound> sound;
  zo_basics::Command cmd;
  zo_basics::Process process;
  zo_basics::Fd input;
  std::shared_ptr<ErrorLog> log = std::make_shared<ErrorLog>();
  // The latest kReadFrames time, INT64_MIN before any; set by the reader.
  std::shared_ptr<std::atomic<std::int64_t>> read_until = std::make_shared<std::atomic<std::int64_t>>(INT64_MIN);
  std::thread reader;

  explicit State(zo_basics::Process p) : process(std::move(p)) {}
  ~State() {
    const bool gone = process.kill_and_leave();
    input.reset();
    end_reader(reader, gone);
  }
};

Encoder::Encoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

pid_t Encoder::pid() const { return s_->process.pid(); }

Result<Encoder> Encoder::start(const FfmpegBackend& backend, const EncodeJob& job) {
  auto staged = std::make_unique<detail::StagedOutput>(job.output);
  std::optional<detail::PlacedSound> sound;
  EncodeJob placed = job;
  if (job.audio == EncoderAudio::source && job.placed_sound.empty()) {
    sound.emplace(ZO_TRY(detail::place_sound(backend, job)));
    placed.placed_sound = sound->file();
  }
  zo_basics::Command cmd(backend.ffmpeg(), ZO_TRY(encoder_args(placed, staged->temp())));
  auto child = zo_basics::Process::spawn(cmd, zo_basics::Stdio::pipe, zo_basics::Stdio::null, zo_basics::Stdio::pipe);
  if (!child) return std::unexpected(start_error("ffmpeg encoder", child.error()));
  zo_basics::Fd in = child->take_stdin();
  zo_basics::Fd err = child->take_stderr();
  widen_pipe(in);
  auto s = std::make_unique<State>(std::move(*child));
  s->staged = std::move(staged);
  if (sound) s->sound.emplace(std::move(*sound));
  s->cmd = std::move(cmd);
  s->input = std::move(in);
  try {
    s->reader = std::thread([err = std::move(err), log = s->log] {
      read_error_lines(err.get(), *log, [&](std::string_view line) {
        append_log_line(*log, line);
        return true;
      });
    });
  } catch (const std::system_error& e) {
    return std::unexpected(thread_error(e));
  }
  return Encoder(std::move(s));
}

Result<void> Encoder::write_frame(std::span<const std::uint8_t> pixels) {
  if (!s_->input) {
    return std::unexpected(ToolError("media_error", "无法向 FFmpeg 写入渲染画面").with_details("the encoder's input is closed"));
  }
  if (auto e = zo_basics::write_to_pipe(s_->input.get(), pixels)) {
    // A refused write means ffmpeg has given up on its input: how it ended (a signal, its exit
    // code) and its own last words (a full disk, an output it cannot write) name the cause. It is
    // reaped first, so that its log is complete.
    s_->input.reset();
    auto end = s_->process.reap_after_pipe_failure();
    if (!end) return std::unexpected(zo_contracts::io_error(end.error()));
    end_reader(s_->reader, !end->left);
    return std::unexpected(pipe_failure(&s_->cmd, *end, s_->log->snapshot(),
                                        ToolError("media_error", "无法向 FFmpeg 写入渲染画面"),
                                        zo_contracts::io_error_text(*e)));
  }
  return {};
}

Result<void> Encoder::finish() {
  s_->input.reset();
  auto status = s_->process.wait();
  if (!status) return std::unexpected(zo_contracts::io_error(status.error()));
  if (s_->reader.joinable()) s_->reader.join();
  // An exit of 0 is not enough: ffmpeg says only in its log that the file's last write failed.
  if (const std::string log = s_->log->snapshot();
      !status->success() || names_write_error(log) || read_error_file(s_->cmd, log)) {
    return std::unexpected(judged_failure(
        s_->cmd, log, ToolError("media_error", "FFmpeg 视频编码失败").with_details(log), status->signal));
  }
  if (!s_->staged) return std::unexpected(file_error("the encoder has already finished"));
  auto done = s_->staged->commit();
  s_->staged.reset();
  return done;
}

}  // namespace render
}  // namespace zo_media

namespace zo_media::detail {

zo_contracts::Result<PlacedSound> place_sound(const FfmpegBackend& backend, const render::EncodeJob& job) {
  return PlacedSound::make(backend, job.source,
                           job.source_named.empty() ? zo_basics::lossy_utf8(job.source.native()) : job.source_named,
                           job.output, zo_contracts::saturating_add(job.start_us, job.in_us),
                           job.seek_us.value_or(job.in_us), zo_contracts::saturating_sub(job.out_us, job.in_us));
}

}  // namespace zo_media::detail
