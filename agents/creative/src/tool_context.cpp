#include "zo_creative_agent/tool_context.hpp"

namespace zo_creative_agent {

std::string_view text_argument(const zo_contracts::json::Value& arguments, std::string_view key) {
  const auto* v = arguments.find(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace zo_creative_agent
