#pragma once
// The JSON records that travel through a ChatModel: the chat request, the three kinds of message,
// the tool definitions, and read access to a reply and its tool calls. Objects are generic JSON
// values, so their keys are written in ascending order.

#include <optional>
#include <string>
#include <string_view>

#include "zo_contracts/json/value.hpp"

namespace zo_agent_runtime::model {

namespace json = zo_contracts::json;

// {"role": "user", "text"}: a text from the program to the model.
json::Value user_message(std::string text);
// {"role": "assistant", "message"}: the reply's own "message", sent back unchanged (null when absent).
json::Value assistant_message(json::Value message);
// {"role": "tool", "call_id", "name", "text", "is_error"}: the answer to one tool call.
json::Value tool_message(json::Value call_id, std::string name, std::string text, bool is_error);
// {"name", "description", "parameters"}: one tool offered to the model.
json::Value tool_definition(std::string name, std::string description, json::Value parameters);
// {"provider", "model", "system", "messages", "tools"}: one turn's request.
json::Value chat_request(std::string provider, std::string model, std::string system, json::Array messages,
                         json::Array tools);

// The reply's "tool_calls" when it is a list; nullptr when it is missing or anything else (no calls).
const json::Array* reply_tool_calls(const json::Value& reply);
// A copy of the reply's member `key`, null when the reply lacks it.
json::Value reply_member(const json::Value& reply, std::string_view key);

// A tool call's "id" (null when absent), "name" (empty unless text), "arguments" (null when
// absent) and "arguments_error" (only when it is text).
json::Value call_id(const json::Value& call);
std::string call_name(const json::Value& call);
json::Value call_arguments(const json::Value& call);
std::optional<std::string_view> call_arguments_error(const json::Value& call);

}  // namespace zo_agent_runtime::model
