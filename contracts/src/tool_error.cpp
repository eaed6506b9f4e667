#include "zo_contracts/tool_error.hpp"

#include <cerrno>

namespace zo_contracts {

std::string io_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

ToolError io_error(const std::error_code& ec) {
  return ToolError("io_error", "文件读取或写入失败").with_details(io_error_text(ec));
}

ToolError io_error_errno() {
  return io_error(std::error_code(errno, std::system_category()));
}

ToolError json_error(const json::Error& e) {
  return ToolError("invalid_json", "JSON 数据无效").with_details(e.text());
}

ToolError ToolError::with_details(const std::error_code& ec) const& {
  return with_details(std::string_view(io_error_text(ec)));
}

std::string ToolError::to_string() const {
  return fmt::format("{}: {} {}", code, message, details.value_or(""));
}

std::string ToolError::debug() const {
  return fmt::format("ToolError {{ code: {}, message: {}, details: {} }}", json::debug_quote(code),
                     json::debug_quote(message), details ? "Some(" + json::debug_quote(*details) + ")" : "None");
}

// Here rather than with the other records: the JSON layer alone (the fuzz target) needs it.
ZO_RECORD_DEFINE(ToolError)

}  // namespace zo_contracts
