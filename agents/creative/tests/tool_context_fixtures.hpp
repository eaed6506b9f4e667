#pragma once
// Small pieces for the tool-body tests: catalog windows and assets in one line, a context over a
// catalog and an overview, tool results and errors as one comparable text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/overview.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_test/forms.hpp"

namespace zo_creative_agent::testing {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;

inline constexpr std::int64_t kSecond = 1'000'000;

inline cr::CatalogWindow window(std::string id, std::int64_t start_us, std::int64_t end_us) {
  cr::CatalogWindow w;
  w.id = std::move(id);
  w.range = {start_us, end_us};
  return w;
}

inline cr::CatalogAsset video(std::string id, std::vector<cr::CatalogWindow> windows,
                              std::int64_t duration_us = 60 * kSecond) {
  std::string name = id + ".mp4";
  return zo_creative_tools::CatalogAssetExt::plain(std::move(id), std::move(name), zo_contracts::MediaKind::video,
                                                   duration_us, std::move(windows));
}

inline cr::CatalogAsset photo(std::string id) {
  std::string name = id + ".jpg";
  return zo_creative_tools::CatalogAssetExt::plain(std::move(id), std::move(name), zo_contracts::MediaKind::image, 0,
                                                   {window("w1", 0, 0)});
}

// A context over borrowed material; the callbacks are set by each test as it needs them.
struct Material {
  cr::PlanCatalog catalog;
  zo_contracts::overview::TripOverview overview;
  ToolContext context() const { return ToolContext{.catalog = catalog, .overview = overview}; }
};

inline json::Value parsed(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << "bad test input: " << text;
  return v ? std::move(*v) : json::Value();
}

// The compact text of a result, or "code message" of its error.
inline std::string shown(const zo_contracts::Result<json::Value>& r) {
  if (!r) return r.error().code + " " + r.error().message + (r.error().details ? " (with details)" : "");
  auto text = json::write_value(*r);
  return text ? *text : "write failed";
}

using zo_test::compact;

}  // namespace zo_creative_agent::testing
