/*
 * Gathers face observations into persons in a single greedy pass over the input. group() puts each
 * face into the first group whose members are all similar enough, measured by similarity(), or
 * opens a new group. Faces are never moved afterwards, so the input order can change the result.
 * Each observation must already carry its embedding.
 */
#include "zo_person/groups.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zo_person {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::FaceObservation;
using zo_contracts::analysis::PersonGroup;
using zo_contracts::analysis::PersonGroupsResult;

namespace {

ToolError bad_features() { return ToolError("invalid_features", "人脸特征维度或数值无效"); }

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// Cosine similarity, which does not need unit-length input: {3, 4} and {4, 3} give 24 / 25 = 0.96.
// Rounding can carry the quotient slightly past 1, hence the final clamp.
Result<float> similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return std::unexpected(bad_features());
  if (!all_finite(a) || !all_finite(b)) return std::unexpected(bad_features());
  float na = 0, nb = 0, d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    na += a[i] * a[i];
    nb += b[i] * b[i];
    d += a[i] * b[i];
  }
  const float p = na * nb;
  const float root = std::sqrt(p);
  // An overflowing sum makes p infinite or NaN, and so its root.
  if (p == 0.0f || !std::isfinite(root)) return std::unexpected(ToolError("invalid_features", "人脸特征范数无效"));
  return std::clamp(d / root, -1.0f, 1.0f);
}

Result<PersonGroupsResult> group(std::span<const FaceObservation> observations, float threshold) {
  if (!std::isfinite(threshold) || threshold < -1.0f || threshold > 1.0f)
    return std::unexpected(ToolError("invalid_analysis", "人物相似度阈值无效"));

  PersonGroupsResult result;
  result.similarity_threshold = threshold;
  for (const FaceObservation& o : observations) {
    if (!o.embedding) return std::unexpected(ToolError("missing_features", "分组需要已提取的人脸特征"));
    const std::span<const float> feature = *o.embedding;
    // Comparing the feature with itself checks it even when there is no group yet to compare it
    // with.
    if (auto self = similarity(feature, feature); !self) return std::unexpected(std::move(self).error());
    if (std::find(result.participating_assets.begin(), result.participating_assets.end(), o.asset_id) ==
        result.participating_assets.end())
      result.participating_assets.push_back(o.asset_id);

    PersonGroup* joined = nullptr;
    float joined_min = 1.0f;
    for (PersonGroup& g : result.groups) {
      bool eligible = true;
      float least = 1.0f;
      for (const FaceObservation& m : g.members) {
        if (m.asset_id == o.asset_id && m.source_time_us == o.source_time_us) {
          eligible = false;  // two faces of one frame are two persons
          break;
        }
        if (!m.embedding) return std::unexpected(ToolError("missing_features", "分组特征缺失"));
        auto s = similarity(feature, *m.embedding);
        if (!s) return std::unexpected(std::move(s).error());
        // One member below the threshold rules the whole group out; a value equal to it still
        // passes.
        if (*s < threshold) {
          eligible = false;
          break;
        }
        least = std::min(least, *s);
      }
      // The first fitting group wins, even if a later one would match better.
      if (eligible) {
        joined = &g;
        joined_min = least;
        break;
      }
    }
    if (joined) {
      // Tracks the lowest similarity between any two members: a group at 0.8 joined with a least
      // value of 0.7 drops to 0.7.
      joined->minimum_similarity = std::min(joined->minimum_similarity.value_or(1.0f), joined_min);
      joined->members.push_back(o);
    } else {
      PersonGroup g;
      g.id = fmt::format("person-{:03}", result.groups.size() + 1);
      g.members.push_back(o);
      result.groups.push_back(std::move(g));
    }
  }
  // Cleared only now, because later faces are compared with these members. The caller's
  // observations keep their embeddings.
  for (PersonGroup& g : result.groups)
    for (FaceObservation& m : g.members) m.embedding.reset();
  return result;
}

}  // namespace zo_person
