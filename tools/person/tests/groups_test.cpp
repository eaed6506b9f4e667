/*
 * Checks the cosine similarity of two face features and the sorting of faces into persons. The
 * tables pin down the grouping rule: faces are taken in input order and tried against the groups
 * in creation order. A face joins the first group that holds no face of its frame and whose
 * members all reach the threshold with it, or else starts a new one. A frame is an asset id
 * together with a source time. Many features are unit vectors in a plane, so their expected
 * similarity is the cosine of the angle between them.
 */
#include "zo_person/groups.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using zo_contracts::analysis::FaceObservation;

// NaN compares false with every number, so a range check that only asks "below -1 or above 1"
// would let it pass as a threshold.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Both refusals carry the code invalid_features. This one covers features of different or zero
// length and values that are NaN or infinite; the next covers finite values whose norm comes out
// as 0 or overflows.
constexpr const char* kBadValues = "人脸特征维度或数值无效";
constexpr const char* kBadNorm = "人脸特征范数无效";

// A unit feature in the plane at `degrees`.
std::vector<float> at_angle(double degrees) {
  // Computed in double and rounded at the end, so the results are only nearly exact: 90 degrees
  // gives a cosine of about 6e-17, not 0. Cases that need an exact similarity write their vectors
  // out instead.
  const double r = degrees * std::numbers::pi / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

struct SimilarityCase {
  const char* name;
  std::vector<float> a, b;
  std::optional<float> expected;  // none: the error below
  // Left out in rows that expect a value, which is why it has a default.
  const char* message = nullptr;
};

TEST(Similarity, CosineOrRefusal) {
  // The result is a cosine and not a bare dot product: {3, 4} and {4, 3} give 24 / (5 · 5) = 0.96.
  // The norm rows rest on the range of float. 1e-30 squared is 1e-60, which rounds to 0; 1e20
  // squared is 1e40, above the largest float of about 3.4e38; 1e19 squared is 1e38 and still fits,
  // but 1e38 · 1e38 does not.
  const SimilarityCase cases[] = {
      {"itself", {0.6f, 0.8f}, {0.6f, 0.8f}, 1.0f},
      {"its negation", {0.6f, 0.8f}, {-0.6f, -0.8f}, -1.0f},
      {"orthogonal", {1, 0}, {0, 1}, 0.0f},
      {"not of unit length", {3, 4}, {4, 3}, 0.96f},
      {"a multiple", {2, 0, 0}, {0.5f, 0, 0}, 1.0f},
      // These round to 1.0000001 and -1.0000001 before clamping.
      {"a multiple rounding above 1", {5.4f, 8.4f}, {22.6800003f, 35.279995f}, 1.0f},
      {"a negative multiple rounding below -1", {5.4f, 8.4f}, {-22.6800003f, -35.279995f}, -1.0f},
      {"lengths differ", std::vector<float>(128, 0.1f), std::vector<float>(512, 0.1f), std::nullopt, kBadValues},
      {"both empty", {}, {}, std::nullopt, kBadValues},
      {"NaN in the first", {kNaN, 1}, {1, 0}, std::nullopt, kBadValues},
      {"infinite in the second", {1, 0}, {0, -kInf}, std::nullopt, kBadValues},
      {"all zeros", {0, 0}, {0, 0}, std::nullopt, kBadNorm},
      {"one of them zero", {1, 0}, {0, 0}, std::nullopt, kBadNorm},
      {"squares that vanish", {1e-30f}, {1e-30f}, std::nullopt, kBadNorm},
      {"a sum of squares that overflows", {1e20f, 1}, {1, 0}, std::nullopt, kBadNorm},
      // Each squared norm is finite; only their product overflows.
      {"a product of norms that overflows", {1e19f}, {1e19f}, std::nullopt, kBadNorm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = zo_person::similarity(c.a, c.b);
    if (c.expected) {
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      EXPECT_NEAR(*s, *c.expected, 1e-6f);
      // The tolerance above would accept 1.0000001, so only these two bounds show that the result
      // is clamped.
      EXPECT_GE(*s, -1.0f);
      EXPECT_LE(*s, 1.0f);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().code, "invalid_features");
      EXPECT_EQ(s.error().message, c.message);
      EXPECT_EQ(s.error().details, std::nullopt);
    }
  }
}

// Just the fields that grouping depends on. Two faces with equal asset and time_us belong to one
// frame and must never share a group.
struct Face {
  const char* id;
  const char* asset;
  std::int64_t time_us;
  std::vector<float> feature;
};

// The other fields keep their defaults; MembersKeepEveryFieldButTheFeature fills them in itself.
FaceObservation observation(const Face& f) {
  FaceObservation o;
  o.id = f.id;
  o.asset_id = f.asset;
  o.source_time_us = f.time_us;
  o.embedding = f.feature;
  return o;
}

struct ExpectedGroup {
  std::vector<std::string> members;  // observation ids in joining order
  // The lowest similarity over all pairs of members, so a group of one has none.
  std::optional<float> minimum;
};

struct GroupCase {
  const char* name;
  float threshold;
  std::vector<Face> faces;
  std::vector<ExpectedGroup> groups;
  std::vector<std::string> assets;
};

// At threshold -1 every similarity passes, so only the frame rule separates faces. In that row f2
// shares the frame of f1 and starts group 2, and f3 joins f1 although they are opposite (-1). Then
// f4, of the same frame as f1 and f2, fits neither group and starts group 3.
TEST(Group, GreedyFirstFitInCreationOrder) {
  // Three unit features with pairwise similarities 0.8 (a, b), 0.6 (a, c) and 0.7 (b, c).
  const float cy = (0.7f - 0.48f) / 0.6f;
  // cy solves 0.8 · 0.6 + 0.6 · cy = 0.7, so it is about 0.367, and the third coordinate, about
  // 0.711, brings fc to unit length. The three similarities do not fit in a plane, hence three
  // dimensions. The lowest one, 0.6, lies between the first and the third face, so a minimum taken
  // only against the newest member would wrongly give 0.7.
  const std::vector<float> fa{1, 0, 0}, fb{0.8f, 0.6f, 0}, fc{0.6f, cy, std::sqrt(1 - 0.36f - cy * cy)};
  // In "every member must pass", f2 is 52.621 degrees from f1 (0.607) and joins it. f4 is close to
  // f1 (0.811) but 88.463 degrees from f2 (0.027), so it starts group 2. f3 fails at f2 and joins
  // f4, 10 degrees away (0.985).
  const GroupCase cases[] = {
      {"no faces", 0.363f, {}, {}, {}},
      {"one face has no minimum", 0.363f, {{"f1", "a", 0, at_angle(0)}}, {{{"f1"}, std::nullopt}}, {"a"}},
      {"one frame never shares a group, even with equal features", -1.0f,
       {{"f1", "a", 0, at_angle(0)}, {"f2", "a", 0, at_angle(0)}},
       {{{"f1"}, std::nullopt}, {{"f2"}, std::nullopt}},
       {"a"}},
      {"another time of the same asset joins", 0.363f,
       {{"f1", "a", 0, at_angle(0)}, {"f2", "a", 1, at_angle(0)}},
       {{{"f1", "f2"}, 1.0f}},
       {"a"}},
      {"the same time of another asset joins", 0.363f,
       {{"f1", "a", 0, at_angle(0)}, {"f2", "b", 0, at_angle(0)}},
       {{{"f1", "f2"}, 1.0f}},
       {"a", "b"}},
      {"threshold -1 passes a face on past groups holding its frame", -1.0f,
       {{"f1", "a", 0, at_angle(0)},
        {"f2", "a", 0, at_angle(180)},
        {"f3", "b", 5, at_angle(180)},
        {"f4", "a", 0, at_angle(90)}},
       {{{"f1", "f3"}, -1.0f}, {{"f2"}, std::nullopt}, {{"f4"}, std::nullopt}},
       {"a", "b"}},
      {"threshold 1 joins a similarity clamped to 1", 1.0f,
       {{"f1", "a", 0, {5.4f, 8.4f}}, {"f2", "b", 0, {22.6800003f, 35.279995f}}, {"f3", "c", 0, at_angle(1)}},
       {{{"f1", "f2"}, 1.0f}, {{"f3"}, std::nullopt}},
       {"a", "b", "c"}},
      {"a similarity equal to the threshold passes", 0.0f,
       {{"f1", "a", 0, {1, 0}}, {"f2", "b", 0, {0, 1}}},
       {{{"f1", "f2"}, 0.0f}},
       {"a", "b"}},
      {"a similarity just below the threshold fails", 0.0f,
       {{"f1", "a", 0, {1, 0}}, {"f2", "b", 0, {-1e-6f, 1}}},
       {{{"f1"}, std::nullopt}, {{"f2"}, std::nullopt}},
       {"a", "b"}},
      // f3 is 0.9 like f1 but 0.2 like f2, so it goes on to the group of f4.
      {"every member must pass", 0.363f,
       {{"f1", "a", 0, at_angle(0)},
        {"f2", "b", 0, at_angle(25.842 - 78.463)},
        {"f4", "c", 0, at_angle(35.842)},
        {"f3", "d", 0, at_angle(25.842)}},
       {{{"f1", "f2"}, std::cos(52.621f * std::numbers::pi_v<float> / 180)}, {{"f4", "f3"}, std::cos(0.174533f)}},
       {"a", "b", "c", "d"}},
      {"the first group that fits wins over a closer one", 0.363f,
       {{"f1", "a", 0, at_angle(0)}, {"f2", "b", 0, at_angle(80)}, {"f3", "c", 0, at_angle(50)}},
       {{{"f1", "f3"}, std::cos(50.0f * std::numbers::pi_v<float> / 180)}, {{"f2"}, std::nullopt}},
       {"a", "b", "c"}},
      {"the minimum covers every pair", 0.363f,
       {{"f1", "a", 0, fa}, {"f2", "b", 0, fb}, {"f3", "c", 0, fc}},
       {{{"f1", "f2", "f3"}, 0.6f}},
       {"a", "b", "c"}},
      {"assets once each, in order of first appearance, as exact text", 0.99f,
       {{"f1", "b", 0, at_angle(0)},
        {"f2", "a", 0, at_angle(90)},
        {"f3", "b", 1, at_angle(180)},
        {"f4", "B", 0, at_angle(270)}},
       {{{"f1"}, std::nullopt}, {{"f2"}, std::nullopt}, {{"f3"}, std::nullopt}, {{"f4"}, std::nullopt}},
       {"b", "a", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FaceObservation> input;
    for (const auto& f : c.faces) input.push_back(observation(f));
    // The members come back without features, so these must be dropped from copies and never from
    // the caller's faces.
    const auto before = input;
    auto r = zo_person::group(input, c.threshold);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(input, before);
    EXPECT_EQ(r->similarity_threshold, c.threshold);
    EXPECT_EQ(r->participating_assets, c.assets);
    // Stops here on a wrong count, because the loop indexes both lists by the expected one.
    ASSERT_EQ(r->groups.size(), c.groups.size());
    for (std::size_t g = 0; g < c.groups.size(); ++g) {
      SCOPED_TRACE(fmt::format("group {}", g + 1));
      const auto& got = r->groups[g];
      // The number is the group's place in creation order counted from 1: g = 0 gives person-001.
      EXPECT_EQ(got.id, fmt::format("person-{:03}", g + 1));
      std::vector<std::string> ids;
      for (const auto& m : got.members) {
        ids.push_back(m.id);
        EXPECT_EQ(m.embedding, std::nullopt);
      }
      EXPECT_EQ(ids, c.groups[g].members);
      // Both must be set or both absent, since the comparison below dereferences the two of them.
      ASSERT_EQ(got.minimum_similarity.has_value(), c.groups[g].minimum.has_value());
      if (got.minimum_similarity) {
        EXPECT_NEAR(*got.minimum_similarity, *c.groups[g].minimum, 1e-5f);
        EXPECT_LE(*got.minimum_similarity, 1.0f);
      }
    }
  }
}

// Holds ready observations instead of Face, because a Face has a feature in every case and some
// rows need one without.
struct FailureCase {
  const char* name;
  float threshold;
  std::vector<FaceObservation> faces;
  const char* code;
  const char* message;
};

// When a call has several faults, one is reported: threshold 2 with a featureless face is refused
// for the threshold, and a featureless face followed by one of zeros for the missing feature.
TEST(Group, FirstFailureEndsTheCall) {
  FaceObservation good = observation({"f1", "a", 0, at_angle(0)});
  FaceObservation bare = good;
  bare.id = "f2";
  // No feature at all gives missing_features, while a feature that is present but has length 0
  // gives invalid_features.
  bare.embedding.reset();
  // Time 7 keeps the new face out of the frame of `good`, which is at 0. Two faces made here for
  // one row need different times, as f4 has with 8: faces of one frame cannot share a group, so
  // their lengths might never be compared.
  auto with = [&](const char* id, std::vector<float> feature, std::int64_t time_us = 7) {
    FaceObservation o = good;
    o.id = id;
    o.source_time_us = time_us;
    o.embedding = std::move(feature);
    return o;
  };
  const char* bad_threshold = "人物相似度阈值无效";
  // A lone face has nothing to be compared with, so the row with a single feature of zeros shows
  // that a feature is checked by itself too.
  const FailureCase cases[] = {
      {"threshold NaN", kNaN, {}, "invalid_analysis", bad_threshold},
      {"threshold infinite", kInf, {}, "invalid_analysis", bad_threshold},
      {"threshold above 1", 1.0001f, {}, "invalid_analysis", bad_threshold},
      {"threshold below -1", -1.0001f, {}, "invalid_analysis", bad_threshold},
      {"threshold checked before the faces", 2.0f, {bare}, "invalid_analysis", bad_threshold},
      {"a face without features", 0.363f, {good, bare}, "missing_features", "分组需要已提取的人脸特征"},
      {"a face without features comes first", 0.363f, {bare, with("f3", {0, 0})}, "missing_features",
       "分组需要已提取的人脸特征"},
      {"a feature of zeros, checked even alone", 0.363f, {with("f3", {0, 0})}, "invalid_features", kBadNorm},
      {"an empty feature", 0.363f, {with("f3", {})}, "invalid_features", kBadValues},
      {"a NaN value", 0.363f, {good, with("f3", {kNaN, 1})}, "invalid_features", kBadValues},
      {"features of lengths 128 and 512", 0.363f,
       {with("f3", std::vector<float>(128, 0.1f)), with("f4", std::vector<float>(512, 0.1f), 8)}, "invalid_features",
       kBadValues},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zo_person::group(c.faces, c.threshold);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().details, std::nullopt);
  }
}

TEST(Group, MembersKeepEveryFieldButTheFeature) {
  FaceObservation o;
  o.id = "face-1";
  o.asset_id = "asset-1";
  o.source_time_us = 1'500'000;
  o.image_path = "/data/frames/1.jpg";
  o.image_width = 640;
  o.image_height = 360;
  o.source_width = 1920;
  o.source_height = 1080;
  o.bbox = {10.5f, 20, 30, 40};
  o.landmarks = {{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}};
  o.score = 0.97f;
  o.aligned_path = "/data/aligned-0.png";
  o.annotated_path = "/data/annotated-0.jpg";
  o.embedding = at_angle(0);
  FaceObservation second = o;
  second.id = "face-2";
  // A different time makes this another frame. With the time of `o`, the two equal features would
  // end up in two groups.
  second.source_time_us = 2'000'000;

  auto r = zo_person::group(std::vector{o, second}, 0.363f);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->groups.size(), 1u);
  FaceObservation want = o, want_second = second;
  want.embedding.reset();
  want_second.embedding.reset();
  // Compares whole observations, so any field lost or altered on the way fails, not just the ones
  // a test thinks to list.
  EXPECT_EQ(r->groups[0].members, (std::vector{want, want_second}));
}

TEST(Group, IdsGrowPastThreeDigits) {
  // Faces of one frame each start a group of their own.
  std::vector<FaceObservation> faces(1000, observation({"f", "a", 0, at_angle(0)}));
  auto r = zo_person::group(faces, 0.363f);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->groups.size(), 1000u);
  // Three digits are a minimum width, not a limit: index 98 is the 99th group, person-099, and
  // index 999 becomes person-1000 uncut. As text, person-1000 sorts before person-101, so beyond
  // 999 groups the order of the ids is no longer the order of creation.
  const std::pair<std::size_t, const char*> names[] = {
      {0, "person-001"}, {9, "person-010"}, {98, "person-099"}, {998, "person-999"}, {999, "person-1000"}};
  for (const auto& [index, id] : names) {
    SCOPED_TRACE(id);
    EXPECT_EQ(r->groups[index].id, id);
  }
}

}  // namespace
