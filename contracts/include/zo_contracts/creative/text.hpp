#pragma once
// White space as Unicode defines it (the White_Space property), for texts the records test or trim.

#include <string_view>

namespace zo_contracts::creative {

// The text without white space at both ends. Bytes that are not valid UTF-8 count as non-space.
std::string_view trim_white_space(std::string_view text);

// Whether the text is empty or only white space.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace zo_contracts::creative
