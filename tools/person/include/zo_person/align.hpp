#pragma once
// Five-point face alignment: the similarity (rotation, uniform scale, translation, never a mirror)
// that carries a face's landmarks onto the fixed template of the recogniser's 112 × 112 input,
// and the frame resampled through it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "zo_contracts/analysis/faces.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_person {

inline constexpr std::uint32_t kAlignedSide = 112;

// Frame pixel (x, y) goes to template pixel (a·x − b·y + cx, b·x + a·y + cy).
struct Similarity {
  double a = 0;
  double b = 0;
  double cx = 0;
  double cy = 0;
};

// The least-squares similarity for five points in frame pixels, landmark i onto template point i.
// Points that collapse to one or are not finite: invalid_face "人脸关键点无法对齐"; a scale that
// collapses or overflows: invalid_face "人脸对齐变换退化".
zo_contracts::Result<Similarity> fit_similarity(const std::array<std::array<double, 2>, 5>& points);

// The 112 × 112 RGB face (rows top to bottom, 3 bytes a pixel) sampled bilinearly from the
// width × height RGB frame at the inverse transform of each output pixel; neighbours outside the
// frame add nothing, so the face fades to black at and beyond the frame edge.
std::vector<std::uint8_t> warp_face(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                    const Similarity& m);

// Aligns the observation's face into a PNG at `output` (parent folders made). The landmarks are in
// source pixels and are scaled to the decoded frame first; the frame image is opened only once
// the data-path check has placed it inside `data_root`. Nothing is written on a failed fit.
zo_contracts::Result<void> align(const zo_contracts::analysis::FaceObservation& face,
                                 const std::filesystem::path& data_root, const std::filesystem::path& output);

}  // namespace zo_person
