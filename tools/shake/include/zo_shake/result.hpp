#pragma once
// The result of a camera-shake analysis from the motions of its frames.

#include <cstdint>
#include <vector>

#include "zo_contracts/analysis/options.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/media_asset.hpp"
#include "zo_shake/motion.hpp"

namespace zo_shake::analysis {

// The ShakeResult of a video from its motions at the analysis size: per-second measures, the
// shaking flags over a window of seconds, and the runs of shaking seconds as segments. Only the
// asset's duration and frame rate are read: the motions are first retimed from the source's frame
// times to an even sampling (trajectory::retime).
zo_contracts::analysis::ShakeResult build_result(const zo_contracts::MediaAsset& asset,
                                                 const zo_contracts::analysis::ShakeOptions& options,
                                                 std::uint64_t width, std::uint64_t height,
                                                 const std::vector<motion::Motion>& motions);

}  // namespace zo_shake::analysis
