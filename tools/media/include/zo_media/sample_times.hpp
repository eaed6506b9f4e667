#pragma once
// The times a sample request asks for, checked before anything is decoded or written.

#include <cstdint>
#include <vector>

#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_media {

// No request may ask for more times than this, whatever the source: a real sampling asks for a few
// hundred frames, while each time costs a picture file and a record in the project, so a runaway
// interval or time list is refused rather than grown into a project file of hundreds of megabytes.
inline constexpr std::uint64_t kMaxSampleTimes = 10'000;

// The requested times of `req` for `asset`, ascending and distinct, or the invalid_sampling
// refusal of the request. Besides the fixed ceiling, a video may not be asked for more times than
// it has frames in the requested range (one more is allowed for an interval that rounds a frame
// duration down). Nothing is touched on disk.
zo_contracts::Result<std::vector<std::int64_t>> sample_times(const zo_contracts::MediaAsset& asset,
                                                             const zo_contracts::SampleRequest& req);

}  // namespace zo_media
