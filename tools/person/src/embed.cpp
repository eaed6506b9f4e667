// Face embedding: an aligned 112 × 112 face through the recogniser, its output made unit length.
#include <cmath>

#include "image.hpp"
#include "session.hpp"
#include "zo_person/engine.hpp"

namespace zo_person::engine {

using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {
constexpr std::uint32_t kFaceSide = 112;
}

// Divides by the Euclidean length: {3, 4} becomes {0.6, 0.8}. An empty or all-zero list has sum 0
// and is refused, as is one holding NaN or whose sum overflows.
Result<std::vector<float>> normalize_feature(std::vector<float> raw) {
  float sum = 0;
  for (float v : raw) sum += v * v;
  const float norm = std::sqrt(sum);
  if (sum == 0 || !std::isfinite(norm)) return std::unexpected(model_error("invalid SFace feature"));
  for (float& v : raw) v /= norm;
  return raw;
}

Result<std::vector<float>> PersonEngine::embed(const std::filesystem::path& aligned) const {
  const detail::RgbImage face = ZO_TRY(detail::read_image(aligned));
  // Must come before the tensor is built: channel_planes() is given kFaceSide, not the picture's
  // own size, and would read past the end of a smaller one.
  if (face.width != kFaceSide || face.height != kFaceSide)
    return std::unexpected(ToolError("invalid_face", "SFace 输入必须是五点对齐后的 112×112 图片"));
  // Red, green, blue planes, the channel values unscaled.
  std::vector<float> tensor =
      detail::channel_planes(face.pixels.data(), kFaceSide, kFaceSide, kFaceSide, kFaceSide, false);
  const std::array<std::int64_t, 4> shape{1, 3, kFaceSide, kFaceSide};
  const detail::RunOutputs outputs = ZO_TRY(detail::run(recognizer, shape, tensor));
  const OrtValue* first = outputs.at(0);
  if (!first) return std::unexpected(model_error("SFace gave no output"));
  const std::span<const float> values = ZO_TRY(outputs.floats(first));
  // The span only views the run's outputs, so the values are copied into a vector of their own.
  return normalize_feature(std::vector<float>(values.begin(), values.end()));
}

}  // namespace zo_person::engine
