#pragma once
// Identifiers: fresh random ids and the rule for ids that name folders.

#include <span>
#include <string>
#include <string_view>

#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// Fills `out` from the kernel's random source (getrandom, retried when interrupted); false when
// that source fails.
bool kernel_random(std::span<unsigned char> out);

// A fresh version 4 UUID as 36 lower-case hexadecimal characters in 8-4-4-4-12 groups. The 122
// random bits come from the kernel's random source; should that fail, from std::random_device, and
// as a last resort from the clock mixed with a process-wide counter, so two calls never repeat.
std::string new_id();

// Whether `id` may name a folder of the data root: non-empty, at most 128 characters (far above a
// new id's 36, well inside a file name's 255 bytes, so that no id makes a path the file system
// refuses as too long), only ASCII letters, digits, "-", "_". Project ids and run ids both follow
// this rule.
bool is_plain_id(std::string_view id);

// invalid_id "无效的项目或运行标识": the refusal of an id that breaks that rule.
zo_contracts::ToolError invalid_id();
// Nothing for a plain id, else invalid_id().
zo_contracts::Result<void> check_plain_id(std::string_view id);

}  // namespace zo_basics
