#pragma once
// Faces found by the person analysis, and their grouping into persons across a project.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"

namespace zo_contracts::analysis {

// One detected face in one frame sample. Box (x, y, width, height) and the five landmarks
// (left eye, right eye, nose tip, left and right mouth corner, as seen in the image) are in
// source pixels as displayed: `source_width` × `source_height` is the source's display size
// (zo_contracts::display_size), its stored size for square pixels. The paths are text as the
// analysis formed them (see path_text); `embedding` is the unit-length feature vector of the face
// recognizer.
struct FaceObservation {
  std::string id;
  std::string asset_id;
  std::int64_t source_time_us = 0;
  std::string image_path;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::array<float, 4> bbox{};
  std::array<std::array<float, 2>, 5> landmarks{};
  float score = 0;
  std::optional<std::string> aligned_path;
  std::optional<std::string> annotated_path;
  std::optional<std::vector<float>> embedding;

  friend bool operator==(const FaceObservation&, const FaceObservation&) = default;
};
ZO_RECORD(FaceObservation, ZO_F(id), ZO_F(asset_id), ZO_F(source_time_us), ZO_F(image_path), ZO_F(image_width),
          ZO_F(image_height), ZO_F(source_width), ZO_F(source_height), ZO_F(bbox), ZO_F(landmarks), ZO_F(score),
          ZO_F(aligned_path), ZO_F(annotated_path), ZO_F(embedding))

// One person: the observations assigned to it in the order they joined. `minimum_similarity` is
// absent while the group has one member.
struct PersonGroup {
  std::string id;
  std::vector<FaceObservation> members;
  std::optional<float> minimum_similarity;

  friend bool operator==(const PersonGroup&, const PersonGroup&) = default;
};
ZO_RECORD(PersonGroup, ZO_F(id), ZO_F(members), ZO_F(minimum_similarity))

// One grouping run over a project.
struct PersonGroupsResult {
  std::vector<PersonGroup> groups;
  std::vector<std::string> participating_assets;
  float similarity_threshold = 0;

  friend bool operator==(const PersonGroupsResult&, const PersonGroupsResult&) = default;
};
ZO_RECORD(PersonGroupsResult, ZO_F(groups), ZO_F(participating_assets), ZO_F(similarity_threshold))

}  // namespace zo_contracts::analysis
