#pragma once
// The capture record a probe gives an asset, before any fallback.

#include <optional>

#include "zo_contracts/media_asset.hpp"
#include "zo_media/capture.hpp"
#include "zo_media/probe.hpp"

namespace zo_media {

// The fallback-free capture record of a probe: the name's clock first, then the reading's.
CaptureEntry capture_entry_from_probe(const zo_contracts::MediaAsset& asset,
                                      const std::optional<CaptureReading>& reading);

}  // namespace zo_media
