#pragma once
// SHA-256 digests of byte strings, written as lower-case hexadecimal text.

#include <filesystem>
#include <string>
#include <string_view>

#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// Appends one byte as two lower-case hex digits, the high nibble first.
void push_hex(std::string& out, unsigned char byte);
// The bytes as lower-case hex text, two digits per byte.
std::string hex_string(std::string_view bytes);
// The SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// The SHA-256 of a model file's bytes, opened as every resource file is (open_resource) and read
// piece by piece (it need not fit in memory twice); io_error naming the file on any failure.
zo_contracts::Result<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace zo_basics
