#pragma once
// The account of one asset's window descriptions, written into an analysis summary (never read
// back by the system). Every key is always written: an absent context reference as null, empty
// lists as [].

#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_contracts::visual {

// One window whose description failed, with the error that stopped it.
struct VisualWindowFailure {
  std::string window_id;
  ToolError error;

  friend bool operator==(const VisualWindowFailure&, const VisualWindowFailure&) = default;
};
ZO_RECORD(VisualWindowFailure, ZO_F(window_id), ZO_F(error))

// One asset: where its contexts were kept, the result file of each window described (in window
// order) and the windows that failed.
struct VisualAttempt {
  std::string asset_id;
  std::optional<std::string> context_reference;
  std::vector<std::string> window_results;
  std::vector<VisualWindowFailure> failures;

  friend bool operator==(const VisualAttempt&, const VisualAttempt&) = default;
};
ZO_RECORD(VisualAttempt, ZO_F(asset_id), ZO_F(context_reference), ZO_F(window_results), ZO_F(failures))

}  // namespace zo_contracts::visual
