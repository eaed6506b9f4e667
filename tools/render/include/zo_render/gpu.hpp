#pragma once
// The frame renderer: one decoded source frame in, one output frame of a fixed size out. The whole
// source picture is scaled to fit inside the output and centred; where it does not reach the edges,
// a blurred copy of the same frame, scaled to cover the output and darkened, fills the rest. Runs on
// the CPU, the rows split over oneTBB's pool (zo_basics::parallel_for), serially when no worker can
// be started.
//
// A renderer is used by one thread at a time (its user keeps it behind a mutex with its size); only
// report_error may be called from other threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_render::gpu {

// The largest output or source side, in pixels.
inline constexpr std::uint32_t kMaxTextureDimension = 8192;

// One decoded frame: RGBA bytes, 4 a pixel, rows top to bottom without padding. The bytes are only
// read during render_frame.
struct SourceFrame {
  std::span<const std::uint8_t> rgba{};
  std::int64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Where the fitted picture lies in the output, in output texture coordinates ((0, 0) top left,
// (1, 1) bottom right): its size as a fraction of the output, and its top-left corner.
struct Fit {
  float scale_x = 1;
  float scale_y = 1;
  float offset_x = 0;
  float offset_y = 0;

  friend bool operator==(const Fit&, const Fit&) = default;
};

// The fit of a w x h source inside a W x H output, in 32-bit floats: s = min(W / w, H / h),
// scale = (w s / W, h s / H), offset = ((1 - scale) / 2). A side of 0 gives the identity fit.
Fit fit(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t output_width,
        std::uint32_t output_height);

// Errors are render_error "无法执行 GPU 画面渲染" with the case in the details, but for memory the
// system did not give: resource_exhausted (zo_contracts::out_of_memory) naming the frame, which
// fails that call alone and leaves the renderer as it was.
class Renderer {
 public:
  // A renderer for a width x height output; both sides in 1..kMaxTextureDimension, else details
  // "画面尺寸超出当前 GPU 支持的范围".
  static zo_contracts::Result<Renderer> native(std::uint32_t width, std::uint32_t height);

  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  ~Renderer();

  std::uint32_t width() const;
  std::uint32_t height() const;

  // Fails while the error slot holds a text, with that text as details; the slot is never cleared.
  zo_contracts::Result<void> check() const;

  // Composes the output from w x h RGBA bytes. A byte count other than w x h x 4 (or a zero side)
  // gives "RGBA 帧尺寸与缓冲区长度不匹配", a side beyond kMaxTextureDimension
  // "源画面尺寸超出 GPU 支持的范围"; either leaves the renderer as it was.
  zo_contracts::Result<void> render(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h);
  // render with the frame's pixels and size; on success the frame's time stamp becomes the last
  // frame time.
  zo_contracts::Result<void> render_frame(const SourceFrame& frame);

  // The last composed output: width x height x 4 bytes, rows without padding.
  zo_contracts::Result<std::vector<std::uint8_t>> read_frame() const;
  // The same bytes without a copy, valid until the next render or the renderer's end.
  zo_contracts::Result<std::span<const std::uint8_t>> read_frame_view() const;

  std::optional<std::int64_t> last_frame_time() const;
  // The fit of the last rendered frame (1, 1, 0, 0 before any).
  Fit current_fit() const;
  // The source size the per-size tables were last built for; rebuilt only when the size changes.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size() const;

  // Puts a failure text into the error slot, replacing an earlier one; every later render,
  // render_frame, read_frame and check fails with it. Safe from any thread.
  void report_error(std::string text) const;

 private:
  struct State;
  explicit Renderer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zo_render::gpu
