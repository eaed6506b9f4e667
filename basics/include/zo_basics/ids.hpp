#pragma once
// Identifiers: fresh random ids and the rule for ids that name folders.

#include <string>
#include <string_view>

namespace zo_basics {

// A fresh version 4 UUID as 36 lower-case hexadecimal characters in 8-4-4-4-12 groups. The 122
// random bits come from the kernel's random source; should that fail, from std::random_device, and
// as a last resort from the clock mixed with a process-wide counter, so two calls never repeat.
std::string new_id();

// Whether `id` may name a folder of the data root: non-empty, only ASCII letters, digits, "-", "_".
// Project ids and run ids both follow this rule.
bool is_plain_id(std::string_view id);

}  // namespace zo_basics
