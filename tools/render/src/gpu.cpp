#include "zo_render/gpu.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "zo_basics/parallel.hpp"
#include "zo_contracts/numeric.hpp"

namespace zo_render::gpu {
namespace {

using zo_contracts::Result;
using zo_contracts::ToolError;

ToolError render_error(std::string_view details) {
  return ToolError("render_error", "无法执行 GPU 画面渲染").with_details(details);
}

// The blur: 9 x 9 taps, 0.012 of the source apart, Gaussian weights e^(-(i² + j²) / 12), which
// factor into one weight per axis; the result is darkened to 0.55.
constexpr int kTapRadius = 4;
constexpr int kTaps = 2 * kTapRadius + 1;
constexpr float kTapStep = 0.012f;
constexpr float kDarken = 0.55f;

std::array<float, kTaps> normalised_axis_weights() {
  std::array<float, kTaps> w{};
  double sum = 0;
  for (int i = -kTapRadius; i <= kTapRadius; ++i) sum += std::exp(-(i * i) / 12.0);
  for (int i = -kTapRadius; i <= kTapRadius; ++i) w[i + kTapRadius] = static_cast<float>(std::exp(-(i * i) / 12.0) / sum);
  return w;
}
const std::array<float, kTaps> kAxisWeights = normalised_axis_weights();

// One linear-filtered read along an axis of n texels, clamped to the edge: texels i0 and i1 mixed
// by f (0 gives i0).
struct Lerp {
  std::uint32_t i0 = 0;
  std::uint32_t i1 = 0;
  float f = 0;
};

// Mixing factors within 1/512 of a texel are snapped to it: below what an 8-bit filter resolves,
// and it turns reads at texel centres (a picture of the output's own size) into plain copies.
Lerp lerp_at(float u, std::uint32_t n) {
  const float t = u * static_cast<float>(n) - 0.5f;
  const float fl = std::floor(t);
  const auto last = static_cast<std::int64_t>(n) - 1;
  const std::int64_t x0 = zo_contracts::saturating_cast<std::int64_t>(fl);
  Lerp l{static_cast<std::uint32_t>(std::clamp<std::int64_t>(x0, 0, last)),
         static_cast<std::uint32_t>(std::clamp<std::int64_t>(x0 + 1, 0, last)), t - fl};
  constexpr float kSnap = 1.0f / 512;
  if (l.f < kSnap) {
    l.i1 = l.i0;
    l.f = 0;
  } else if (l.f > 1 - kSnap) {
    l.i0 = l.i1;
    l.f = 0;
  }
  return l;
}

// What one output column (or row) needs for a given source size: whether the fitted picture covers
// it and where it samples the picture, and the blur's nine reads of the cover copy.
struct Axis {
  bool inside = false;
  Lerp picture{};
  std::array<Lerp, kTaps> blur{};
};

std::vector<Axis> axis_table(std::uint32_t out, std::uint32_t src, float scale, float offset, float cover) {
  std::vector<Axis> table(out);
  for (std::uint32_t x = 0; x < out; ++x) {
    const float uv = (static_cast<float>(x) + 0.5f) / static_cast<float>(out);
    const float p = (uv - offset) / scale;
    Axis& a = table[x];
    a.inside = p >= 0.0f && p < 1.0f;
    if (a.inside) a.picture = lerp_at(p, src);
    const float base = (uv - (1.0f - cover) / 2.0f) / cover;
    for (int i = -kTapRadius; i <= kTapRadius; ++i) {
      a.blur[i + kTapRadius] = lerp_at(std::clamp(base + static_cast<float>(i) * kTapStep, 0.0f, 1.0f), src);
    }
  }
  return table;
}

struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

std::vector<Span> spans_of(const std::vector<Axis>& cols, bool all) {
  std::vector<Span> spans;
  for (std::uint32_t x = 0; x < cols.size(); ++x) {
    if (!all && cols[x].inside) continue;
    if (!spans.empty() && spans.back().end == x) ++spans.back().end;
    else spans.push_back({x, x + 1});
  }
  return spans;
}

// One texel of a row and its share in a blurred value.
struct Weight {
  std::uint32_t texel = 0;
  float weight = 0;
};

struct Tables {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  Fit fit{};
  std::vector<Axis> cols;
  std::vector<Axis> rows;
  bool any_background = false;
  // Output columns that show the cover copy in some row.
  std::vector<std::uint32_t> blur_cols;
  // The columns of the cover copy in a row the picture crosses, and in a row it does not.
  std::vector<Span> outside_spans;
  std::vector<Span> full_span;
  // For each blur column in order, its nine taps along the row as 18 texel weights.
  std::vector<Weight> blur_x;
  // Source rows the blur reads, and each one's slot in the row-blurred buffer (or -1).
  std::vector<std::uint32_t> blur_src_rows;
  std::vector<std::int32_t> blur_slot;
};

Tables make_tables(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H) {
  Tables t;
  t.w = w;
  t.h = h;
  t.fit = fit(w, h, W, H);
  const float m = std::min(t.fit.scale_x, t.fit.scale_y);
  t.cols = axis_table(W, w, t.fit.scale_x, t.fit.offset_x, t.fit.scale_x / m);
  t.rows = axis_table(H, h, t.fit.scale_y, t.fit.offset_y, t.fit.scale_y / m);
  const auto outside = [](const Axis& a) { return !a.inside; };
  const bool row_outside = std::any_of(t.rows.begin(), t.rows.end(), outside);
  const bool col_outside = std::any_of(t.cols.begin(), t.cols.end(), outside);
  for (std::uint32_t x = 0; x < W; ++x) {
    if (row_outside || !t.cols[x].inside) t.blur_cols.push_back(x);
  }
  t.any_background = !t.blur_cols.empty();
  for (std::uint32_t x : t.blur_cols) {
    for (int i = 0; i < kTaps; ++i) {
      const Lerp& l = t.cols[x].blur[i];
      t.blur_x.push_back({l.i0, kAxisWeights[i] * (1 - l.f)});
      t.blur_x.push_back({l.i1, kAxisWeights[i] * l.f});
    }
  }
  t.outside_spans = spans_of(t.cols, false);
  t.full_span = spans_of(t.cols, true);
  t.blur_slot.assign(h, -1);
  if (t.any_background) {
    for (const Axis& r : t.rows) {
      if (r.inside && !col_outside) continue;
      for (const Lerp& l : r.blur) t.blur_slot[l.i0] = t.blur_slot[l.i1] = 0;
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      if (t.blur_slot[y] < 0) continue;
      t.blur_slot[y] = static_cast<std::int32_t>(t.blur_src_rows.size());
      t.blur_src_rows.push_back(y);
    }
  }
  return t;
}

struct ErrorSlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

std::uint8_t to_byte(float v) { return zo_contracts::saturating_cast<std::uint8_t>(v + 0.5f); }

}  // namespace

Fit fit(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t output_width,
        std::uint32_t output_height) {
  if (source_width == 0 || source_height == 0 || output_width == 0 || output_height == 0) return Fit{};
  const auto w = static_cast<float>(source_width), h = static_cast<float>(source_height);
  const auto W = static_cast<float>(output_width), H = static_cast<float>(output_height);
  const float s = std::min(W / w, H / h);
  Fit f;
  f.scale_x = w * s / W;
  f.scale_y = h * s / H;
  f.offset_x = (1.0f - f.scale_x) / 2.0f;
  f.offset_y = (1.0f - f.scale_y) / 2.0f;
  return f;
}

struct Renderer::State {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> output;
  std::optional<Tables> tables;
  Fit current_fit{};
  // The source rows blurred across, 3 floats a pixel, one output-wide row per blurred source row.
  std::vector<float> row_blur;
  std::optional<std::int64_t> last_frame_time;
  std::shared_ptr<ErrorSlot> errors = std::make_shared<ErrorSlot>();

  void compose(const std::uint8_t* src, const Tables& t);
};

namespace {

// The picture sampled at (cols[x].picture, row.picture), its colour multiplied by its alpha.
inline void picture_pixel(const std::uint8_t* src, std::uint32_t w, const Lerp& lx, const Lerp& ly,
                          std::uint8_t* out) {
  if (lx.f == 0 && ly.f == 0) {
    const std::uint8_t* t = src + (static_cast<std::size_t>(ly.i0) * w + lx.i0) * 4;
    if (t[3] == 255) {
      out[0] = t[0], out[1] = t[1], out[2] = t[2];
    } else {
      const float a = t[3] / 255.0f;
      for (int k = 0; k < 3; ++k) out[k] = to_byte(t[k] * a);
    }
    out[3] = 255;
    return;
  }
  const std::uint8_t* r0 = src + static_cast<std::size_t>(ly.i0) * w * 4;
  const std::uint8_t* r1 = src + static_cast<std::size_t>(ly.i1) * w * 4;
  float c[4];
  for (int k = 0; k < 4; ++k) {
    const float top = r0[lx.i0 * 4 + k] + lx.f * (float(r0[lx.i1 * 4 + k]) - float(r0[lx.i0 * 4 + k]));
    const float bottom = r1[lx.i0 * 4 + k] + lx.f * (float(r1[lx.i1 * 4 + k]) - float(r1[lx.i0 * 4 + k]));
    c[k] = top + ly.f * (bottom - top);
  }
  const float a = c[3] / 255.0f;
  out[0] = to_byte(c[0] * a);
  out[1] = to_byte(c[1] * a);
  out[2] = to_byte(c[2] * a);
  out[3] = 255;
}

// The cover copy's blur at one output pixel read tap by tap: needed when alpha varies, as each
// tap's colour is multiplied by that tap's own alpha.
inline void blur_pixel_direct(const std::uint8_t* src, std::uint32_t w, const Axis& col, const Axis& row,
                              std::uint8_t* out) {
  float acc[3] = {0, 0, 0};
  for (int j = 0; j < kTaps; ++j) {
    const Lerp& ly = row.blur[j];
    const std::uint8_t* r0 = src + static_cast<std::size_t>(ly.i0) * w * 4;
    const std::uint8_t* r1 = src + static_cast<std::size_t>(ly.i1) * w * 4;
    for (int i = 0; i < kTaps; ++i) {
      const Lerp& lx = col.blur[i];
      float c[4];
      for (int k = 0; k < 4; ++k) {
        const float top = r0[lx.i0 * 4 + k] + lx.f * (float(r0[lx.i1 * 4 + k]) - float(r0[lx.i0 * 4 + k]));
        const float bottom = r1[lx.i0 * 4 + k] + lx.f * (float(r1[lx.i1 * 4 + k]) - float(r1[lx.i0 * 4 + k]));
        c[k] = top + ly.f * (bottom - top);
      }
      const float wa = kAxisWeights[i] * kAxisWeights[j] * c[3] / 255.0f;
      for (int k = 0; k < 3; ++k) acc[k] += c[k] * wa;
    }
  }
  for (int k = 0; k < 3; ++k) out[k] = to_byte(acc[k] * kDarken);
  out[3] = 255;
}

bool opaque(const std::uint8_t* src, const Tables& t) {
  const std::size_t row_bytes = static_cast<std::size_t>(t.w) * 4;
  std::atomic<bool> all{true};
  zo_basics::parallel_for(t.blur_src_rows.size(), 0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k != end && all.load(std::memory_order_relaxed); ++k) {
      const std::uint8_t* row = src + t.blur_src_rows[k] * row_bytes;
      for (std::size_t x = 3; x < row_bytes; x += 4) {
        if (row[x] != 255) {
          all.store(false, std::memory_order_relaxed);
          return;
        }
      }
    }
  });
  return all.load();
}

}  // namespace

void Renderer::State::compose(const std::uint8_t* src, const Tables& t) {
  const std::size_t W = width;
  const bool separable = t.any_background && opaque(src, t);
  if (separable) {
    // Opaque frames: every tap's alpha is 1, so the 9 x 9 blur splits into a pass along the
    // source rows and one down the columns.
    row_blur.resize(t.blur_src_rows.size() * W * 3);
    zo_basics::parallel_for(t.blur_src_rows.size(), 0, [&](std::size_t begin, std::size_t end) {
                        std::vector<float> texels(std::size_t{t.w} * 4);
                        for (std::size_t k = begin; k != end; ++k) {
                          const std::uint8_t* row = src + static_cast<std::size_t>(t.blur_src_rows[k]) * t.w * 4;
                          for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = row[i];
                          float* dst = row_blur.data() + k * W * 3;
                          const Weight* wt = t.blur_x.data();
                          for (std::uint32_t x : t.blur_cols) {
                            float acc[4] = {0, 0, 0, 0};
                            for (int i = 0; i < 2 * kTaps; ++i, ++wt) {
                              const float* tx = texels.data() + wt->texel * 4;
                              for (int c = 0; c < 4; ++c) acc[c] += wt->weight * tx[c];
                            }
                            dst[x * 3] = acc[0];
                            dst[x * 3 + 1] = acc[1];
                            dst[x * 3 + 2] = acc[2];
                          }
                        }
                      });
  }
  zo_basics::parallel_for(height, 0, [&](std::size_t begin, std::size_t end) {
    std::vector<float> acc;
    for (std::size_t y = begin; y != end; ++y) {
      const Axis& row = t.rows[y];
      std::uint8_t* out = output.data() + y * W * 4;
      if (row.inside) {
        for (std::uint32_t x = 0; x < width; ++x) {
          if (t.cols[x].inside) picture_pixel(src, t.w, t.cols[x].picture, row.picture, out + x * 4);
        }
      }
      const std::vector<Span>& spans = row.inside ? t.outside_spans : t.full_span;
      for (const Span& span : spans) {
        if (!separable) {
          for (std::uint32_t x = span.begin; x < span.end; ++x) blur_pixel_direct(src, t.w, t.cols[x], row, out + x * 4);
          continue;
        }
        // The nine taps down the column are the same for the whole row: a weighted sum of whole
        // rows of the row-blurred buffer.
        const std::size_t b = std::size_t{span.begin} * 3, e = std::size_t{span.end} * 3;
        acc.assign(e - b, 0.0f);
        for (int j = 0; j < kTaps; ++j) {
          const Lerp& l = row.blur[j];
          const float w0 = kAxisWeights[j] * (1 - l.f) * kDarken, w1 = kAxisWeights[j] * l.f * kDarken;
          const float* __restrict r0 = row_blur.data() + static_cast<std::size_t>(t.blur_slot[l.i0]) * W * 3 + b;
          const float* __restrict r1 = row_blur.data() + static_cast<std::size_t>(t.blur_slot[l.i1]) * W * 3 + b;
          float* __restrict a = acc.data();
          const std::size_t n = e - b;
          for (std::size_t k = 0; k < n; ++k) a[k] += w0 * r0[k] + w1 * r1[k];
        }
        for (std::uint32_t x = span.begin; x < span.end; ++x) {
          std::uint8_t* px = out + x * 4;
          const float* a = acc.data() + (x - span.begin) * 3;
          px[0] = to_byte(a[0]);
          px[1] = to_byte(a[1]);
          px[2] = to_byte(a[2]);
          px[3] = 255;
        }
      }
    }
  });
}

Renderer::Renderer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;
Renderer::~Renderer() = default;

Result<Renderer> Renderer::native(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxTextureDimension || height > kMaxTextureDimension) {
    return std::unexpected(render_error("画面尺寸超出当前 GPU 支持的范围"));
  }
  try {
    auto state = std::make_unique<State>();
    state->width = width;
    state->height = height;
    state->output.assign(static_cast<std::size_t>(width) * height * 4, 0);
    return Renderer(std::move(state));
  } catch (const std::bad_alloc&) {
    return std::unexpected(zo_contracts::out_of_memory(fmt::format("the renderer's {}x{} output frame", width, height)));
  } catch (const std::exception& e) {
    return std::unexpected(render_error(e.what()));
  }
}

std::uint32_t Renderer::width() const { return state_->width; }
std::uint32_t Renderer::height() const { return state_->height; }

Result<void> Renderer::check() const {
  std::lock_guard lock(state_->errors->mutex);
  if (state_->errors->text) return std::unexpected(render_error(*state_->errors->text));
  return {};
}

void Renderer::report_error(std::string text) const {
  std::lock_guard lock(state_->errors->mutex);
  state_->errors->text = std::move(text);
}

Result<void> Renderer::render(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
  if (auto ok = check(); !ok) return ok;
  using u128 = unsigned __int128;
  if (w == 0 || h == 0 || u128{rgba.size()} != u128{w} * h * 4) {
    return std::unexpected(render_error("RGBA 帧尺寸与缓冲区长度不匹配"));
  }
  if (w > kMaxTextureDimension || h > kMaxTextureDimension) {
    return std::unexpected(render_error("源画面尺寸超出 GPU 支持的范围"));
  }
  try {
    if (!state_->tables || state_->tables->w != w || state_->tables->h != h) {
      state_->tables = make_tables(w, h, state_->width, state_->height);
    }
    state_->current_fit = state_->tables->fit;
    state_->compose(rgba.data(), *state_->tables);
  } catch (const std::bad_alloc&) {
    // This frame is not drawn; the renderer draws the next one that memory allows.
    return std::unexpected(
        zo_contracts::out_of_memory(fmt::format("rendering a {}x{} frame into {}x{}", w, h, width(), height())));
  } catch (const std::exception& e) {
    // Like a lost device: this renderer stays failed.
    report_error(fmt::format("CPU renderer failed: {}", e.what()));
    return check();
  }
  return {};
}

Result<void> Renderer::render_frame(const SourceFrame& frame) {
  auto ok = render(frame.rgba, frame.width, frame.height);
  if (ok) state_->last_frame_time = frame.timestamp_us;
  return ok;
}

Result<std::span<const std::uint8_t>> Renderer::read_frame_view() const {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return std::span<const std::uint8_t>(state_->output);
}

Result<std::vector<std::uint8_t>> Renderer::read_frame() const {
  auto view = read_frame_view();
  if (!view) return std::unexpected(view.error());
  try {
    return std::vector<std::uint8_t>(view->begin(), view->end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(zo_contracts::out_of_memory(fmt::format("a copy of the {}x{} output frame", width(), height())));
  }
}

std::optional<std::int64_t> Renderer::last_frame_time() const { return state_->last_frame_time; }
Fit Renderer::current_fit() const { return state_->current_fit; }
std::optional<std::pair<std::uint32_t, std::uint32_t>> Renderer::source_size() const {
  if (!state_->tables) return std::nullopt;
  return std::pair{state_->tables->w, state_->tables->h};
}

}  // namespace zo_render::gpu
