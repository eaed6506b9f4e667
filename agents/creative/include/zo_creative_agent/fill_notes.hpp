#pragma once
// The marker phrases of the notes a tidied fill gets and of the unseen-window refusal: each text
// carries its marker word for word, and the effect report counts the texts by it.

#include <string_view>

namespace zo_creative_agent::fill_notes {

inline constexpr std::string_view kMovedIntoWindow = "已移进窗口";   // a range shifted into its window
inline constexpr std::string_view kIdsCompleted = "补全为";          // an id typed short, completed
inline constexpr std::string_view kOverlappingDropped = "区间重叠";  // a clashing candidate dropped
inline constexpr std::string_view kUnreadWindow = "还没用 get_window 看过";  // refused: window not looked at

}  // namespace zo_creative_agent::fill_notes
