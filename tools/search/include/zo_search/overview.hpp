#pragma once
// The trip overview: the understood footage of a project by shooting day and session, computed
// from the material catalog and the assets' capture times. Pure; never fails.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/overview.hpp"
#include "zo_media/capture.hpp"

namespace zo_search::overview {

// Asset id → capture time as wall-clock seconds (the local date and time counted from 1970-01-01).
using CaptureTimes = std::map<std::string, std::int64_t>;

// The capture times of the entries that have one.
CaptureTimes capture_times(const std::map<std::string, zo_media::CaptureEntry>& captures);

// An understood asset and its capture time, if it has one.
struct Entry {
  const zo_contracts::creative::CatalogAsset* asset = nullptr;
  std::optional<std::int64_t> at;
};

// Days in time order (the undated assets last, in a day "unknown"), totals and notes for the reader.
zo_contracts::overview::TripOverview build_overview(const zo_contracts::creative::PlanCatalog& catalog,
                                                    const CaptureTimes& capture_times);

// One session of `entries`, taken in their order.
zo_contracts::overview::OverviewSession session(std::string id, std::span<const Entry> entries);

}  // namespace zo_search::overview
