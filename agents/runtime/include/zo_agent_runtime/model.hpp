#pragma once
// The one seam between an agent and a language model. Requests and replies are JSON values; the
// run loop builds the requests, the model answers with its reply object.

#include <string_view>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_agent_runtime::model {

class ChatModel {
 public:
  virtual ~ChatModel();

  // Sends one chat request and blocks until the model's reply (or its error) arrives.
  virtual zo_contracts::Result<zo_contracts::json::Value> chat(zo_contracts::json::Value request) = 0;

  // What the agent is busy with now, for a wrapper that shows progress. Never fails.
  virtual void doing(std::string_view /*text*/) {}
};

}  // namespace zo_agent_runtime::model
