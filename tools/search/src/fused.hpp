#pragma once
// The ranking arithmetic of the fused search, apart from the database: dot products over stored
// vectors, the vector ranking, the reciprocal-rank fusion and the orders, all stable and with
// floats in the IEEE 754 total order.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zo_search::index::fused {

// Reciprocal-rank fusion: position r of a ranking adds 1 / (r + 61).
inline constexpr double rank_offset = 61.0;
// Hits of each ranking that take part in the fusion, and fused hits kept.
inline constexpr std::size_t fused_depth = 30;
inline constexpr std::size_t reranked_kept = 10;
inline constexpr float rerank_threshold = -4.8f;

// a before b when a is greater in the IEEE 754 total order.
inline bool greater_total(float a, float b) { return std::strong_order(a, b) == std::strong_ordering::greater; }
inline bool greater_total(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::greater; }

// The dot product of the query with one stored vector (little-endian floats), summed in 32-bit
// floats in component order from -0.0.
inline float dot(std::span<const float> query, const std::byte* stored) {
  float sum = -0.0f;
  for (std::size_t c = 0; c < query.size(); ++c) {
    float v;
    std::memcpy(&v, stored + c * sizeof(float), sizeof v);
    sum += v * query[c];
  }
  return sum;
}

// The same for `count` consecutive stored vectors, written to `out`. Several vectors are summed
// side by side; each sum keeps its own component order, so the results equal `dot`'s.
void dot_many(std::span<const float> query, const std::byte* stored, std::size_t count, float* out);

// One window of the requested kind.
struct Candidate {
  std::int64_t id = 0;
  float similarity = 0;
  bool name_match = false;
};

// The positions (into `candidates`) of the first `n` in vector order: similarity descending,
// then window id ascending.
std::vector<std::size_t> vector_ranking(const std::vector<Candidate>& candidates, std::size_t n);

struct Fused {
  std::size_t candidate = 0;
  double score = 0;
};

// The fused list: each of the first 30 of both rankings adds its reciprocal rank; name matches
// without a score join with 0. In fused order: name matches first, then score descending, then
// window id ascending. `full_text` holds candidate positions in bm25 order, other kinds already
// skipped.
std::vector<Fused> fuse(const std::vector<Candidate>& candidates, std::span<const std::size_t> vector_top,
                        std::span<const std::size_t> full_text);

}  // namespace zo_search::index::fused
