// The repairer's three tools and their registry.

#include "zo_creative_agent/repair/tools.hpp"

#include <memory>
#include <string>
#include <utility>

#include "zo_creative_agent/repair/submit.hpp"
#include "zo_creative_agent/search_tools.hpp"
#include "zo_creative_agent/window_tools.hpp"

namespace zo_creative_agent::repair {

using zo_contracts::Result;

namespace {

// A fixed parameter schema written as JSON text.
json::Value fixed_schema(std::string_view text) { return json::parse_value(text).value(); }

}  // namespace

namespace tools {

std::string_view SearchMedia::name() const { return "search_media"; }
// The schema text is a literal, and `fixed_schema` unwraps the parse result with `.value()`, so
// the text has to stay valid JSON. Only "query" is required; "kind" may be left out.
std::optional<json::Value> SearchMedia::parameters(const Repairer&) const {
  return fixed_schema(
      R"({"type":"object","properties":{"query":{"type":"string"},"kind":{"type":"string","enum":["video","image"]}},)"
      R"("required":["query"]})");
}
Result<json::Value> SearchMedia::call(Repairer& agent, json::Value arguments) const {
  // The search answer or its error passes through unchanged. Nothing goes into `looked_at` here:
  // finding a window by search does not record it as looked at, only `GetWindow::call` does that.
  return search_media(agent.tools, arguments);
}

std::string_view GetWindow::name() const { return "get_window"; }
std::optional<json::Value> GetWindow::parameters(const Repairer&) const {
  return fixed_schema(
      R"({"type":"object","properties":{"asset_id":{"type":"string"},"window_id":{"type":"string"}},)"
      R"("required":["asset_id","window_id"]})");
}
Result<json::Value> GetWindow::call(Repairer& agent, json::Value arguments) const {
  // A failed lookup returns here, before anything is recorded, so `looked_at` gains entries from
  // successful answers only.
  json::Value out = ZO_TRY(get_window(agent.tools, arguments));
  // The ids as the window reports them: a shortened id in the arguments names the same window.
  const json::Value& asset_id = out["asset_id"];
  const json::Value& window_id = out["window"]["id"];
  // Both ids must be strings, since `as_string` is called on them next. An answer without them is
  // still returned, just not recorded.
  if (asset_id.is_string() && window_id.is_string())
    agent.looked_at.emplace(asset_id.as_string(), window_id.as_string());
  return out;
}

std::string_view SubmitRepair::name() const { return "submit_repair"; }
// Unlike the other two tools, the schema depends on the agent: it is the one carried in its
// bundle.
std::optional<json::Value> SubmitRepair::parameters(const Repairer& agent) const {
  return agent.bundle.submit_schema;
}
Result<json::Value> SubmitRepair::call(Repairer& agent, json::Value arguments) const {
  // `looked_at`, filled by earlier `get_window` calls, goes into the submission here. On an error
  // the function returns at once and `agent.result` keeps what it held.
  Submitted submitted = ZO_TRY(submit_repair(agent.input, agent.targets, agent.tools, agent.looked_at, arguments));
  agent.result = std::move(submitted.repair);
  // The explicit move is needed because `submitted.result` is a member, which a plain return would
  // copy.
  return std::move(submitted.result);
}

}  // namespace tools

Result<RepairRegistry> tool_registry() {
  RepairRegistry registry;
  auto add = [&registry](std::string key, std::unique_ptr<RepairTool> tool) {
    return zo_agent_runtime::tool::register_(registry, std::move(key), std::move(tool));
  };
  // The keys repeat what each tool's `name()` returns, so keep the two in step. The first
  // registration that fails ends the function with its error and no registry is returned.
  ZO_TRY(add("search_media", std::make_unique<tools::SearchMedia>()));
  ZO_TRY(add("get_window", std::make_unique<tools::GetWindow>()));
  ZO_TRY(add("submit_repair", std::make_unique<tools::SubmitRepair>()));
  return registry;
}

}  // namespace zo_creative_agent::repair
