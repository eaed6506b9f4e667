#pragma once
// The face engine: the YuNet face detector and the SFace face recogniser, two ONNX models run on
// the process-wide ONNX Runtime environment, found through the manifest of the models directory.

#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zo_contracts/analysis/faces.hpp"
#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/model_environment.hpp"

namespace zo_person::engine {

// One inference session with the names of its input and outputs, read once when it is created.
class Model {
 public:
  Model() = default;
  // Takes over `session`; failures reading the names: the model error with the runtime's text.
  static zo_contracts::Result<Model> make(const OrtApi& api, OrtSession* session);

  const OrtApi* api() const { return api_; }
  OrtSession* session() const { return session_.get(); }
  const std::string& input() const { return input_; }
  const std::vector<std::string>& outputs() const { return outputs_; }

 private:
  const OrtApi* api_ = nullptr;
  zo_media::Session session_{nullptr, zo_media::SessionRelease{}};
  std::string input_;
  std::vector<std::string> outputs_;
};

// The model error: model_error "本地人脸模型执行失败" with `details`.
zo_contracts::ToolError model_error(std::string_view details);

// A candidate face in frame pixels: box x, y (top left), width, height; five landmarks; score.
struct FaceCandidate {
  std::array<float, 4> box{};
  std::array<std::array<float, 2>, 5> landmarks{};
  float score = 0;

  friend bool operator==(const FaceCandidate&, const FaceCandidate&) = default;
};

// The four detector outputs of one stride, as flat float lists.
struct StrideOutputs {
  std::span<const float> cls;
  std::span<const float> obj;
  std::span<const float> bbox;
  std::span<const float> kps;
};

// No frame yields more faces than this: past it detection is refused rather than writing
// thousands of aligned files for one picture (a real frame holds a few dozen faces at most).
inline constexpr std::size_t kMaxFacesPerFrame = 1000;

// Appends the candidates of one stride over a cols × rows grid of a frame of frame_w × frame_h
// pixels: the cells scoring at least `score_threshold` whose box is finite, non-empty and overlaps
// the frame. Lists of the wrong length: the model error "YuNet output dimensions do not match input".
zo_contracts::Result<void> decode_stride(int stride, std::uint32_t cols, std::uint32_t rows, const StrideOutputs& out,
                                         std::uint32_t frame_w, std::uint32_t frame_h, float score_threshold,
                                         std::vector<FaceCandidate>& candidates);

// Intersection over union of two boxes (x, y, width, height); the union is at least 2^-23.
float iou(const std::array<float, 4>& a, const std::array<float, 4>& b);

// The candidates by score, highest first (stable, total order), without those overlapping a kept
// one by more than `nms_threshold`.
std::vector<FaceCandidate> suppress_duplicates(std::vector<FaceCandidate> candidates, float nms_threshold);

// The raw recogniser output divided by its Euclidean norm (sum of squares in 32-bit floats); a zero
// or non-finite norm is the model error "invalid SFace feature".
zo_contracts::Result<std::vector<float>> normalize_feature(std::vector<float> raw);

struct PersonEngine {
  Model detector;
  Model recognizer;
  // Every manifest name → "{file}:{sha256}", and "onnx_runtime" → the runtime's label.
  std::map<std::string, std::string> versions;
  std::uint64_t detect_ms = 0;
  std::uint64_t embed_ms = 0;
  std::uint64_t detected_frames = 0;
  std::uint64_t embedded_faces = 0;

  // Reads "manifest.json" of `models_dir`, verifies every listed file against its SHA-256 and
  // builds the "yunet" and "sface" sessions from the verified bytes themselves (each file is read
  // once, so what was checked is what runs).
  static zo_contracts::Result<PersonEngine> open(const std::filesystem::path& models_dir);

  // The faces of one sampled frame, highest score first, in source pixels; writes one annotated
  // copy "annotated-{id}.jpg" of the frame into `face_dir` (made with its parents). The frame's
  // image is opened only once the data-path check has placed it inside `data_root`.
  zo_contracts::Result<std::vector<zo_contracts::analysis::FaceObservation>> detect(
      const zo_contracts::MediaAsset& asset, const zo_contracts::FrameSample& frame,
      const std::filesystem::path& data_root, const zo_contracts::analysis::PersonOptions& options,
      const std::filesystem::path& face_dir) const;

  // The unit-length feature of an aligned 112 × 112 face image.
  zo_contracts::Result<std::vector<float>> embed(const std::filesystem::path& aligned) const;

};

}  // namespace zo_person::engine
