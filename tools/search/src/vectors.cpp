#include "vectors.hpp"

#include <algorithm>
#include <cstring>

#include "zo_basics/parallel.hpp"

namespace zo_search::index::vectors {

namespace {

typedef float Lanes __attribute__((vector_size(lanes * sizeof(float))));

// The sums of blocks [first, last) into out (lanes floats a block). Four blocks go side by side so
// that their additions overlap; each lane still adds its own products one after the other, from
// -0.0, in component order. Multiplications and additions stay separate (no fused multiply-add:
// neither target has one, and the component is built without contraction).
__attribute__((target_clones("avx", "default"))) void sum_blocks(const float* data, std::size_t dim,
                                                                 const float* query, std::size_t first,
                                                                 std::size_t last, float* out) {
  const std::size_t block = dim * lanes;
  Lanes start;
  for (std::size_t j = 0; j < lanes; ++j) start[j] = -0.0f;
  std::size_t b = first;
  for (; b + 4 <= last; b += 4) {
    const float* p = data + b * block;
    Lanes s0 = start, s1 = start, s2 = start, s3 = start;
    for (std::size_t c = 0; c < dim; ++c) {
      const float q = query[c];
      Lanes v0, v1, v2, v3;
      std::memcpy(&v0, p + c * lanes, sizeof v0);
      std::memcpy(&v1, p + block + c * lanes, sizeof v1);
      std::memcpy(&v2, p + 2 * block + c * lanes, sizeof v2);
      std::memcpy(&v3, p + 3 * block + c * lanes, sizeof v3);
      s0 = s0 + v0 * q;
      s1 = s1 + v1 * q;
      s2 = s2 + v2 * q;
      s3 = s3 + v3 * q;
    }
    std::memcpy(out + (b - first) * lanes, &s0, sizeof s0);
    std::memcpy(out + (b + 1 - first) * lanes, &s1, sizeof s1);
    std::memcpy(out + (b + 2 - first) * lanes, &s2, sizeof s2);
    std::memcpy(out + (b + 3 - first) * lanes, &s3, sizeof s3);
  }
  for (; b < last; ++b) {
    const float* p = data + b * block;
    Lanes s = start;
    for (std::size_t c = 0; c < dim; ++c) {
      Lanes v;
      std::memcpy(&v, p + c * lanes, sizeof v);
      s = s + v * query[c];
    }
    std::memcpy(out + (b - first) * lanes, &s, sizeof s);
  }
}

}  // namespace

void BlockedRows::reserve(std::size_t rows) { data_.reserve((rows + lanes - 1) / lanes * lanes * dimension_); }

void BlockedRows::append(const std::byte* row) {
  const std::size_t lane = rows_ % lanes;
  if (lane == 0) data_.resize(data_.size() + lanes * dimension_, 0.0f);
  float* block = data_.data() + rows_ / lanes * lanes * dimension_;
  for (std::size_t c = 0; c < dimension_; ++c) std::memcpy(block + c * lanes + lane, row + c * sizeof(float), sizeof(float));
  ++rows_;
}

void BlockedRows::dots(std::span<const float> query, float* out) const {
  const std::size_t blocks = (rows_ + lanes - 1) / lanes;
  if (blocks == 0) return;
  // About 1 MB of vectors per task.
  const std::size_t grain = std::max<std::size_t>(4, (1u << 20) / (lanes * sizeof(float) * std::max<std::size_t>(dimension_, 1)));
  auto run = [&](std::size_t first, std::size_t last) {
    const std::size_t whole = std::min(last, rows_ / lanes);
    if (first < whole) sum_blocks(data_.data(), dimension_, query.data(), first, whole, out + first * lanes);
    if (whole < last) {
      // The last block, partly filled.
      float tail[lanes];
      sum_blocks(data_.data(), dimension_, query.data(), whole, last, tail);
      std::copy(tail, tail + (rows_ - whole * lanes), out + whole * lanes);
    }
  };
  if (blocks <= grain) {
    run(0, blocks);
    return;
  }
  zo_basics::parallel_for(blocks, grain, run);
}

}  // namespace zo_search::index::vectors
