#pragma once
// The refusals an agent run remembers for its give-up message: the last few refused submissions,
// each as "{tool}：{message}" with the message cut to a readable length.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zo_creative_agent {

// Refusal texts kept, and the characters (code points) kept of each message before "…".
inline constexpr std::size_t kKeptRefusals = 4;
inline constexpr std::size_t kRefusalChars = 400;

// Appends the note of a refused `tool` call; drops the oldest note beyond kKeptRefusals.
void note_refusal(std::vector<std::string>& notes, std::string_view tool, std::string_view message);

}  // namespace zo_creative_agent
