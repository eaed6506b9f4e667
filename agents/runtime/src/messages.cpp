#include "zo_agent_runtime/messages.hpp"

#include <utility>

namespace zo_agent_runtime::model {

json::Value user_message(std::string text) {
  json::Value m = json::Value::object();
  m.set("role", "user");
  m.set("text", std::move(text));
  return m;
}

json::Value assistant_message(json::Value message) {
  json::Value m = json::Value::object();
  m.set("message", std::move(message));
  m.set("role", "assistant");
  return m;
}

json::Value tool_message(json::Value call_id, std::string name, std::string text, bool is_error) {
  json::Value m = json::Value::object();
  m.set("call_id", std::move(call_id));
  m.set("is_error", is_error);
  m.set("name", std::move(name));
  m.set("role", "tool");
  m.set("text", std::move(text));
  return m;
}

json::Value tool_definition(std::string name, std::string description, json::Value parameters) {
  json::Value d = json::Value::object();
  d.set("description", std::move(description));
  d.set("name", std::move(name));
  d.set("parameters", std::move(parameters));
  return d;
}

json::Value chat_request(std::string provider, std::string model, std::string system, json::Array messages,
                         json::Array tools) {
  json::Value r = json::Value::object();
  r.set("messages", std::move(messages));
  r.set("model", std::move(model));
  r.set("provider", std::move(provider));
  r.set("system", std::move(system));
  r.set("tools", std::move(tools));
  return r;
}

const json::Array* reply_tool_calls(const json::Value& reply) {
  const json::Value* calls = reply.find("tool_calls");
  return calls && calls->is_array() ? &calls->as_array() : nullptr;
}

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

std::optional<std::string_view> call_arguments_error(const json::Value& call) {
  const json::Value* v = call.find("arguments_error");
  if (v && v->is_string()) return std::string_view(v->as_string());
  return std::nullopt;
}

}  // namespace zo_agent_runtime::model
