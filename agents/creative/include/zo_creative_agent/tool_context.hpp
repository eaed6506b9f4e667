#pragma once
// What an agent run lends its tools: the run's catalog and trip overview, and the read-only services
// of the planning or repair run as callbacks. Borrowed for the whole run, used on the run's thread.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/results.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/overview.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/story_guide.hpp"
#include "zo_search/service.hpp"

namespace zo_creative_agent {

struct StyleDef;

// (query, kind or none for all media) → the coverage and the ranked hits. May keep state (opened
// models, the index) between calls.
using SearchFn = std::function<zo_contracts::Result<zo_search::SearchResult>(
    std::string_view query, std::optional<zo_contracts::MediaKind> kind)>;
// (asset id, range) → that asset's quality issues overlapping the range; none for an unknown asset.
using QualityFn = std::function<std::vector<zo_contracts::analysis::QualityIssue>(
    std::string_view asset_id, const zo_contracts::analysis::TimeRange& range)>;
// (story kind) → the guide for it.
using GuideSource = std::function<zo_contracts::Result<StoryGuide>(zo_contracts::creative::StoryKind kind)>;

// The guide of `kind` for a tool call: the one in `read` already, else loaded through `source` and
// appended. A failed load is the call's failure.
zo_contracts::Result<zo_contracts::json::Value> read_story_guide(const GuideSource& source,
                                                                 zo_contracts::creative::StoryKind kind,
                                                                 std::vector<StoryGuide>& read);

// Whether an error says a resource of the run is missing or cannot be used: a prompt, skill, style,
// contract, model or tool script (model_missing, resource_missing, tool_unavailable and their kin).
bool is_resource_failure(const zo_contracts::ToolError& error);

// The first resource failure that any tool of one run met, with the tool's name. Every tool call's
// failure of a run passes through `note`; the copies of a run's ToolContext share one.
class ResourceFailure {
 public:
  void note(std::string_view tool, const zo_contracts::ToolError& error);
  const std::optional<std::pair<std::string, zo_contracts::ToolError>>& first() const { return first_; }

 private:
  std::optional<std::pair<std::string, zo_contracts::ToolError>> first_;
};

// A run's give-up (an incomplete run, a refused plan or repair) after a tool met a resource failure
// names the first such failure in its details, so the error points at the missing file rather than
// at the model. Any other error is returned unchanged.
zo_contracts::ToolError with_resource_failure(zo_contracts::ToolError error, const ResourceFailure& failure);

// (label) → shown in the run's progress.
using ProgressSink = std::function<void(std::string_view label)>;

// `search` must be set; an unset `quality_issues` finds no issues.
struct ToolContext {
  const zo_contracts::creative::PlanCatalog& catalog;
  const zo_contracts::overview::TripOverview& overview;
  SearchFn search = {};
  QualityFn quality_issues = {};
  GuideSource guide_source = {};
  std::span<const StyleDef> styles = {};
  ProgressSink progress = {};
  std::shared_ptr<ResourceFailure> resource_failure = std::make_shared<ResourceFailure>();
};

// A text argument of a tool call; "" when it is missing or not a JSON string.
std::string_view text_argument(const zo_contracts::json::Value& arguments, std::string_view key);

}  // namespace zo_creative_agent
