// Face detection: the frame as the detector's tensor, its twelve outputs decoded into candidates,
// duplicates suppressed, the kept faces drawn on an annotated copy.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "frame_path.hpp"
#include "image.hpp"
#include "session.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_person/engine.hpp"

namespace zo_person::engine {

namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::FaceObservation;

namespace {

// Each stride is the side, in tensor pixels, of one grid cell. The order here is also the decoding
// order that settles equal scores in suppress_duplicates().
constexpr int kStrides[] = {8, 16, 32};

// Rounds up to a multiple of the largest stride, so that every stride divides the tensor's sides
// exactly: 720 becomes 736, 640 stays 640.
std::uint32_t round_up_32(std::uint32_t v) { return (v + 31) / 32 * 32; }

// One-pixel outline of the rectangle with corner (x, y) and size (w, h), clipped to the image.
void outline(detail::RgbImage& img, float x, float y, float w, float h, std::array<std::uint8_t, 3> colour) {
  // Clamps a coordinate to a valid column or row. The size must not be zero, since size - 1 would
  // wrap; read_image() refuses empty pictures.
  auto edge = [](float v, std::uint32_t size) -> std::uint32_t {
    if (!(v >= 0)) v = 0;  // negative or NaN
    return std::min(zo_contracts::saturating_cast<std::uint32_t>(v), size - 1);
  };
  // The far edge is x + w itself and is drawn too, so a box at 10 of width 3 covers columns 10 to
  // 13.
  const float right_f = x + w, bottom_f = y + h;
  const std::uint32_t left = edge(x, img.width), top = edge(y, img.height);
  const std::uint32_t right = edge(right_f, img.width), bottom = edge(bottom_f, img.height);
  auto put = [&](std::uint32_t px, std::uint32_t py) { std::copy(colour.begin(), colour.end(), img.at(px, py)); };
  // The unclamped far edge decides whether a side is drawn at all (a box wholly left of or above
  // the image draws nothing along its edge).
  if (!(right_f < static_cast<float>(left)) && left <= right)
    for (std::uint32_t px = left; px <= right; ++px) {
      put(px, top);
      put(px, bottom);
    }
  if (!(bottom_f < static_cast<float>(top)) && top <= bottom)
    for (std::uint32_t py = top; py <= bottom; ++py) {
      put(left, py);
      put(right, py);
    }
}

}  // namespace

// Decodes one stride's grid, stored row by row, and appends to the candidates of the strides
// before it. Results are in pixels of the unpadded frame. Lists of the wrong length are refused
// before anything is appended, because the loop indexes them unchecked.
Result<void> decode_stride(int stride, std::uint32_t cols, std::uint32_t rows, const StrideOutputs& out,
                           std::uint32_t frame_w, std::uint32_t frame_h, float score_threshold,
                           std::vector<FaceCandidate>& candidates) {
  const std::size_t n = std::size_t{cols} * rows;
  if (out.cls.size() != n || out.obj.size() != n || out.bbox.size() != 4 * n || out.kps.size() != 10 * n)
    return std::unexpected(model_error("YuNet output dimensions do not match input"));
  const auto s = static_cast<float>(stride);
  for (std::size_t i = 0; i < n; ++i) {
    // The score is the geometric mean of the two outputs, each first held to 0 to 1: 0.9 and 0.4
    // give 0.6.
    const float score = std::sqrt(std::clamp(out.cls[i], 0.0f, 1.0f) * std::clamp(out.obj[i], 0.0f, 1.0f));
    // Written as a negation so that a NaN score is dropped as well.
    if (!(score >= score_threshold)) continue;
    const auto col = static_cast<float>(i % cols), row = static_cast<float>(i / cols);
    // The centre is an offset in cells from the cell's own column and row, the size a logarithm in
    // cells. At stride 16, column 5 with offset 0.5 gives cx = 88; a width value of ln 4 gives w =
    // 64, hence x = 56.
    const float cx = (out.bbox[4 * i] + col) * s, cy = (out.bbox[4 * i + 1] + row) * s;
    const float w = std::exp(out.bbox[4 * i + 2]) * s, h = std::exp(out.bbox[4 * i + 3]) * s;
    const float x = cx - w / 2, y = cy - h / 2;
    // The exponential can overflow to infinity, and such a box could be neither drawn nor
    // compared.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || !std::isfinite(score))
      continue;
    // Keeps a box that overlaps the real frame at least partly; one lying wholly in the padding is
    // dropped. A box may still reach past the frame's edges.
    if (!(w > 0 && h > 0 && x + w > 0 && y + h > 0 && x < static_cast<float>(frame_w) &&
          y < static_cast<float>(frame_h)))
      continue;
    FaceCandidate c{{x, y, w, h}, {}, score};
    for (std::size_t k = 0; k < 5; ++k)
      c.landmarks[k] = {(out.kps[10 * i + 2 * k] + col) * s, (out.kps[10 * i + 2 * k + 1] + row) * s};
    candidates.push_back(c);
  }
  return {};
}

// Intersection over union of two boxes given as x, y, width, height. Two 10 × 10 boxes shifted by
// 5 along one axis share 50 of 150, giving 0.33. The epsilon keeps two boxes without area from
// dividing by zero.
float iou(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  const float iw = std::max(0.0f, std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]));
  const float ih = std::max(0.0f, std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]));
  const float inter = iw * ih;
  const float uni = a[2] * a[3] + b[2] * b[3] - inter;
  return inter / std::max(uni, std::numeric_limits<float>::epsilon());
}

// Greedy suppression: a candidate is compared only with those already kept, so a dropped box
// suppresses nothing. If A beats B and B overlaps C, C survives unless it overlaps A or another
// kept box too much. An overlap equal to the threshold is no duplicate.
std::vector<FaceCandidate> suppress_duplicates(std::vector<FaceCandidate> candidates, float nms_threshold) {
  // Highest first under the total order of floats; equal scores keep their decoding order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const FaceCandidate& a, const FaceCandidate& b) {
    return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
  });
  std::vector<FaceCandidate> kept;
  for (const auto& c : candidates) {
    bool duplicate = std::any_of(kept.begin(), kept.end(),
                                 [&](const FaceCandidate& k) { return iou(c.box, k.box) > nms_threshold; });
    if (!duplicate) kept.push_back(c);
  }
  return kept;
}

// The faces come back highest score first. A frame without faces gives an empty list and still
// gets its annotated copy.
Result<std::vector<FaceObservation>> PersonEngine::detect(const zo_contracts::MediaAsset& asset,
                                                          const zo_contracts::FrameSample& frame,
                                                          const fs::path& data_root,
                                                          const zo_contracts::analysis::PersonOptions& options,
                                                          const fs::path& face_dir) const {
  ZO_TRY(options.validate());
  const fs::path image_file = ZO_TRY(detail::frame_image(data_root, frame.image_path));
  detail::RgbImage rgb = ZO_TRY(detail::read_image(image_file));

  // Blue, green, red planes of W32 × H32, the channel values unscaled, zero padding right and below.
  const std::uint32_t w32 = round_up_32(rgb.width), h32 = round_up_32(rgb.height);
  // With padding only right and below, tensor coordinates equal frame coordinates and decoding
  // needs no offset.
  std::vector<float> tensor = detail::channel_planes(rgb.pixels.data(), rgb.width, rgb.height, w32, h32, true);
  // Height comes before width, matching the row-by-row layout of each plane.
  const std::array<std::int64_t, 4> shape{1, 3, h32, w32};
  const detail::RunOutputs outputs = ZO_TRY(detail::run(detector, shape, tensor));

  std::vector<FaceCandidate> candidates;
  for (int s : kStrides) {
    std::array<std::span<const float>, 4> lists;
    const char* keys[] = {"cls", "obj", "bbox", "kps"};
    for (std::size_t k = 0; k < 4; ++k) {
      // Outputs are looked up by name, such as "cls_8", so their order in the model does not
      // matter.
      const std::string name = fmt::format("{}_{}", keys[k], s);
      const OrtValue* v = outputs.find(name);
      if (!v) return std::unexpected(model_error(fmt::format("YuNet missing output {}", name)));
      lists[k] = ZO_TRY(outputs.floats(v));
    }
    // For a 1280 × 720 frame the tensor is 1280 × 736, and stride 8 gives 160 × 92 cells. The
    // unpadded size goes along for the overlap test.
    ZO_TRY(decode_stride(s, w32 / s, h32 / s, {lists[0], lists[1], lists[2], lists[3]}, rgb.width, rgb.height,
                         options.score_threshold, candidates));
  }
  const std::vector<FaceCandidate> faces = suppress_duplicates(std::move(candidates), options.nms_threshold);
  // Counted after suppression; too many faces fail the frame instead of being cut short, before
  // any folder or file is made.
  if (faces.size() > kMaxFacesPerFrame)
    return std::unexpected(model_error(fmt::format("more than {} faces in one frame", kMaxFacesPerFrame)));

  ZO_TRY(zo_basics::create_folders(face_dir));
  const fs::path annotated = face_dir / fmt::format("annotated-{}.jpg", zo_basics::new_id());
  const std::string annotated_text = ZO_TRY(zo_contracts::analysis::path_text(annotated));

  detail::RgbImage copy = rgb;
  for (const auto& f : faces) {
    outline(copy, f.box[0], f.box[1], f.box[2], f.box[3], {30, 230, 120});
    // Landmarks are marked in frame pixels, like the boxes; scaling to the source comes
    // afterwards.
    for (const auto& p : f.landmarks) outline(copy, p[0] - 1, p[1] - 1, 3, 3, {255, 80, 40});
  }

  // Boxes in the source's pixels as displayed: a frame of a source of non-square pixels is sampled
  // at its display shape, so its boxes are scaled to that size, not to the stored one.
  const zo_contracts::DisplaySize source = zo_contracts::display_size(asset.info);
  // A source 1920 wide over a frame 1280 wide gives 1.5, so x = 100 is stored as 150. align()
  // undoes this with the stored source size, so the two must stay in step.
  const float sx = static_cast<float>(source.width) / static_cast<float>(rgb.width);
  const float sy = static_cast<float>(source.height) / static_cast<float>(rgb.height);
  std::vector<FaceObservation> observations;
  observations.reserve(faces.size());
  for (const auto& f : faces) {
    FaceObservation o;
    o.id = zo_basics::new_id();
    o.asset_id = asset.id;
    o.source_time_us = frame.source_time_us;
    o.image_path = frame.image_path;
    o.image_width = rgb.width;
    o.image_height = rgb.height;
    o.source_width = source.width;
    o.source_height = source.height;
    o.bbox = {f.box[0] * sx, f.box[1] * sy, f.box[2] * sx, f.box[3] * sy};
    for (std::size_t k = 0; k < 5; ++k) o.landmarks[k] = {f.landmarks[k][0] * sx, f.landmarks[k][1] * sy};
    o.score = f.score;
    o.annotated_path = annotated_text;
    observations.push_back(std::move(o));
  }
  // If this write fails, no observations are returned, so none names an annotated picture that was
  // not written.
  ZO_TRY(detail::write_image(annotated, copy));
  return observations;
}

}  // namespace zo_person::engine
