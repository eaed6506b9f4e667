#pragma once
// Unicode helpers for project names: scalar values of UTF-8 text and White_Space trimming.

#include <string>
#include <string_view>

namespace zo_editor::text {

// Scalar values of a UTF-8 text; an invalid sequence reads as U+FFFD.
std::u32string decode(std::string_view s);
std::string encode(const std::u32string& s);
// The Unicode White_Space property.
bool is_white(char32_t c);
void trim_white(std::u32string& s);
// The text with White_Space trimmed at both ends.
std::string trim_white(std::string_view s);

}  // namespace zo_editor::text
