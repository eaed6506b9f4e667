#include "fused.hpp"

#include <algorithm>
#include <map>
#include <numeric>

namespace zo_search::index::fused {

void dot_many(std::span<const float> query, const std::byte* stored, std::size_t count, float* out) {
  constexpr std::size_t lanes = 8;
  const std::size_t dim = query.size();
  const std::size_t stride = dim * sizeof(float);
  std::size_t k = 0;
  for (; k + lanes <= count; k += lanes) {
    float sum[lanes];
    std::fill(std::begin(sum), std::end(sum), -0.0f);
    const std::byte* base = stored + k * stride;
    for (std::size_t c = 0; c < dim; ++c) {
      const float q = query[c];
      for (std::size_t j = 0; j < lanes; ++j) {
        float v;
        std::memcpy(&v, base + j * stride + c * sizeof(float), sizeof v);
        sum[j] += v * q;
      }
    }
    std::copy(std::begin(sum), std::end(sum), out + k);
  }
  for (; k < count; ++k) out[k] = dot(query, stored + k * stride);
}

std::vector<std::size_t> vector_ranking(const std::vector<Candidate>& candidates, std::size_t n) {
  // The order is total (it ends on the unique window id), so keeping the best n while scanning
  // gives exactly the head of the full stable sort; most windows cost one comparison.
  auto before = [&](std::size_t a, std::size_t b) {
    const Candidate& x = candidates[a];
    const Candidate& y = candidates[b];
    const auto c = std::strong_order(x.similarity, y.similarity);
    if (c != std::strong_ordering::equal) return c == std::strong_ordering::greater;
    return x.id < y.id;
  };
  std::vector<std::size_t> top;
  if (n == 0) return top;
  top.reserve(n + 1);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (top.size() == n && !before(i, top.back())) continue;
    top.insert(std::upper_bound(top.begin(), top.end(), i, before), i);
    if (top.size() > n) top.pop_back();
  }
  return top;
}

std::vector<Fused> fuse(const std::vector<Candidate>& candidates, std::span<const std::size_t> vector_top,
                        std::span<const std::size_t> full_text) {
  std::map<std::size_t, double> scores;
  auto add = [&](std::span<const std::size_t> ranking) {
    for (std::size_t r = 0; r < ranking.size() && r < fused_depth; ++r)
      scores[ranking[r]] += 1.0 / (static_cast<double>(r) + rank_offset);
  };
  add(vector_top);
  add(full_text);
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].name_match) scores.try_emplace(i, 0.0);
  std::vector<Fused> out;
  out.reserve(scores.size());
  for (const auto& [candidate, score] : scores) out.push_back({candidate, score});
  std::stable_sort(out.begin(), out.end(), [&](const Fused& a, const Fused& b) {
    const Candidate& x = candidates[a.candidate];
    const Candidate& y = candidates[b.candidate];
    if (x.name_match != y.name_match) return x.name_match;
    const auto c = std::strong_order(a.score, b.score);
    if (c != std::strong_ordering::equal) return c == std::strong_ordering::greater;
    return x.id < y.id;
  });
  return out;
}

}  // namespace zo_search::index::fused
