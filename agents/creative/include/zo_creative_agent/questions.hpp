#pragma once
// The arguments of "ask_user": the questions the agent puts to the user.

#include <string>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_creative_agent {

// {"questions": [texts]}: the non-blank texts, trimmed, in order; non-texts are skipped. One to three
// of them, else invalid_questions.
zo_contracts::Result<std::vector<std::string>> ask_user_questions(const zo_contracts::json::Value& arguments);

}  // namespace zo_creative_agent
