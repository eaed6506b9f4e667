#pragma once
// Stored vectors kept in memory for the exhaustive scan: rows of one dimension in blocks of `lanes`
// rows, each block component-major (the first component of its eight rows, then the second ...),
// so that one SIMD lane follows one row. Every lane sums its own row in component order, exactly
// as `fused::dot` does, so the products are bit-identical to the scalar ones.

#include <cstddef>
#include <span>
#include <vector>

namespace zo_search::index::vectors {

inline constexpr std::size_t lanes = 8;

class BlockedRows {
 public:
  explicit BlockedRows(std::size_t dimension = 0) : dimension_(dimension) {}

  std::size_t dimension() const { return dimension_; }
  std::size_t size() const { return rows_; }
  std::size_t bytes() const { return data_.capacity() * sizeof(float); }

  void reserve(std::size_t rows);
  // Appends one row of `dimension` consecutive little-endian floats.
  void append(const std::byte* row);

  // out[i] = the dot product of `query` (of the rows' dimension) with row i, for every row, as
  // `fused::dot` computes it. Spread over the cores; `out` holds size() floats.
  void dots(std::span<const float> query, float* out) const;

 private:
  std::size_t dimension_ = 0;
  std::size_t rows_ = 0;
  std::vector<float> data_;  // whole blocks; the lanes past the last row are zero
};

}  // namespace zo_search::index::vectors
