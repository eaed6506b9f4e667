/*
 * Turns the arguments of a question call into one to three trimmed questions, or into one fixed
 * refusal. Entries that are blank or not text are passed over without counting, so "A", 5, " " and
 * "B" give two questions.
 */
#include "zo_creative_agent/questions.hpp"

#include "zo_contracts/text.hpp"

namespace zo_creative_agent {

namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;

Result<std::vector<std::string>> ask_user_questions(const json::Value& arguments) {
  const ToolError refused("invalid_questions", "请提出 1–3 个问题");
  const json::Value* list = arguments.find("questions");
  if (!list || !list->is_array()) return std::unexpected(refused);
  std::vector<std::string> questions;
  for (const json::Value& q : list->as_array()) {
    if (!q.is_string()) continue;
    const std::string_view text = zo_contracts::text::trim_white_space(q.as_string());
    if (text.empty()) continue;
    // More than three is refused whatever follows; no need to keep reading.
    if (questions.size() == 3) return std::unexpected(refused);
    questions.emplace_back(text);
  }
  // Reached with an empty list, or with one whose entries were all passed over.
  if (questions.empty()) return std::unexpected(refused);
  return questions;
}

}  // namespace zo_creative_agent
