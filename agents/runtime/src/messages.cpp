/*
 * Builds the JSON values sent to a chat model and reads members back out of its replies. Each
 * builder fills a record struct and passes it to json::value_of, with the fields to write listed
 * in ZO_RECORD. The readers report no errors: a missing member comes back as null, an empty
 * string, a null pointer or nullopt, and the caller decides what that means.
 */
#include "zo_agent_runtime/messages.hpp"

#include <utility>

#include "zo_contracts/json/record.hpp"

namespace zo_agent_runtime::model {

namespace {

struct UserMessage {
  std::string role = "user";
  std::string text;
};
ZO_RECORD(UserMessage, ZO_F(role), ZO_F(text))
ZO_RECORD_DEFINE(UserMessage)

struct AssistantMessage {
  json::Value message;
  // The builder names only `.message`, so the role keeps this default; the user and tool records
  // work the same way.
  std::string role = "assistant";
};
ZO_RECORD(AssistantMessage, ZO_F(message), ZO_F(role))
ZO_RECORD_DEFINE(AssistantMessage)

struct ToolMessage {
  json::Value call_id;
  bool is_error = false;
  std::string name;
  std::string role = "tool";
  std::string text;
};
ZO_RECORD(ToolMessage, ZO_F(call_id), ZO_F(is_error), ZO_F(name), ZO_F(role), ZO_F(text))
ZO_RECORD_DEFINE(ToolMessage)

struct ToolDefinition {
  // tool_definition fills these fields by position, so their order matters: swapping the two
  // strings here would still compile and exchange their contents.
  std::string description;
  std::string name;
  json::Value parameters;
};
ZO_RECORD(ToolDefinition, ZO_F(description), ZO_F(name), ZO_F(parameters))
ZO_RECORD_DEFINE(ToolDefinition)

struct ChatRequest {
  // Also filled by position, from chat_request, whose parameters come in a different order; keep
  // the two in step.
  json::Array messages;
  std::string model;
  std::string provider;
  std::string system;
  json::Array tools;
};
ZO_RECORD(ChatRequest, ZO_F(messages), ZO_F(model), ZO_F(provider), ZO_F(system), ZO_F(tools))
ZO_RECORD_DEFINE(ChatRequest)

}  // namespace

json::Value user_message(std::string text) { return json::value_of(UserMessage{.text = std::move(text)}); }

json::Value assistant_message(json::Value message) {
  return json::value_of(AssistantMessage{.message = std::move(message)});
}

json::Value tool_message(json::Value call_id, std::string name, std::string text, bool is_error) {
  return json::value_of(ToolMessage{
      .call_id = std::move(call_id), .is_error = is_error, .name = std::move(name), .text = std::move(text)});
}

json::Value tool_definition(std::string name, std::string description, json::Value parameters) {
  return json::value_of(ToolDefinition{std::move(description), std::move(name), std::move(parameters)});
}

json::Value chat_request(std::string provider, std::string model, std::string system, json::Array messages,
                         json::Array tools) {
  return json::value_of(
      ChatRequest{std::move(messages), std::move(model), std::move(provider), std::move(system), std::move(tools)});
}

const json::Array* reply_tool_calls(const json::Value& reply) {
  // The pointer leads into `reply` and is valid only as long as it is. An empty array gives a
  // non-null pointer, unlike a missing or non-array member.
  const json::Value* calls = reply.find("tool_calls");
  return calls && calls->is_array() ? &calls->as_array() : nullptr;
}

// Returns a copy, so it may outlive `reply`; a missing member and an explicit null look the same.
json::Value reply_member(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.find(key);
  return v ? *v : json::Value();
}

json::Value call_id(const json::Value& call) { return reply_member(call, "id"); }

std::string call_name(const json::Value& call) {
  const json::Value* v = call.find("name");
  return v && v->is_string() ? v->as_string() : std::string();
}

json::Value call_arguments(const json::Value& call) { return reply_member(call, "arguments"); }

// The view points into the string held by `call`, which must outlive it.
std::optional<std::string_view> call_arguments_error(const json::Value& call) {
  const json::Value* v = call.find("arguments_error");
  if (v && v->is_string()) return std::string_view(v->as_string());
  return std::nullopt;
}

}  // namespace zo_agent_runtime::model
