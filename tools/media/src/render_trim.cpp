#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "zo_contracts/numeric.hpp"
#include "zo_basics/render_profile_ext.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_pipes.hpp"
#include "zo_media/render.hpp"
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

}  // namespace

Result<void> trim(const FfmpegBackend& backend, const zo_contracts::MediaAsset& asset, const zo_contracts::Clip& clip,
                  const zo_contracts::RenderProfile& profile, const fs::path& output) {
  ZO_TRY(zo_basics::validate(profile));
  ZO_TRY(backend.check_stopped());
  if (output.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) return std::unexpected(zo_contracts::io_error(ec));
  }
  const std::int64_t frames = ZO_TRY(zo_render::timing::clip_frames(clip, profile));
  const std::int64_t duration_us = total_duration_us(frames, profile.frame_rate);

  RendererSlot& slot = *backend.renderer();
  std::lock_guard lock(slot.mutex);
  Renderer& renderer = *ZO_TRY(renderer_for(slot, profile.width, profile.height));

  Decoder decoder = ZO_TRY(Decoder::open(backend, asset, clip.source_in_us, clip.source_out_us));
  std::optional<Frame> current = ZO_TRY(decoder.next_frame());
  if (!current) return std::unexpected(ToolError("media_error", "源区间内没有可解码画面"));
  std::optional<Frame> ahead = ZO_TRY(decoder.next_frame());

  EncodeJob job;
  job.profile = profile;
  job.source = asset.source_path;
  job.in_us = clip.source_in_us;
  job.out_us = clip.source_out_us;
  job.start_us = asset.info.start_time_us;
  job.duration_us = duration_us;
  job.output = output;
  const bool slow_motion = clip.retime && clip.retime->slow_motion;
  if (!slow_motion && asset.info.has_audio) {
    job.audio = EncoderAudio::source;
    if (clip.retime && clip.retime->duration_us >= 1 && !clip.image_duration_us) {
      double speed = static_cast<double>(clip.source_out_us - clip.source_in_us) /
                     static_cast<double>(clip.retime->duration_us);
      job.speed_chain = atempo_chain(speed);
    }
  }
  Encoder encoder = ZO_TRY(Encoder::start(backend, job));

  const auto& rate = profile.frame_rate;
  for (std::int64_t i = 0; i < frames; ++i) {
    ZO_TRY(backend.check_stopped());
    const std::int64_t t = zo_render::timing::source_time(clip, i, rate.num, rate.den);
    while (ahead && ahead->time_us <= t) {
      current = std::move(ahead);
      ahead = ZO_TRY(decoder.next_frame());
    }
    ZO_TRY(renderer.render_frame(zo_render::gpu::SourceFrame{current->pixels, current->time_us, asset.info.width,
                                                             asset.info.height}));
    std::span<const std::uint8_t> drawn = ZO_TRY(renderer.read_frame_view());
    ZO_TRY(encoder.write_frame(drawn));
  }
  return encoder.finish();
}

}  // namespace zo_media::render
