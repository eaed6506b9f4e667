#pragma once
// ToolError: the one error value of the system, and Result<T>, what every fallible call returns.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts {

struct ToolError {
  std::string code;
  std::string message;
  std::optional<std::string> details;
  // Set where the attempt itself failed (its tool ended by a signal or at its time limit, or a
  // program that could not run): the error tells nothing of what was read. Carried within this
  // process only, no part of the record's form nor of its equality.
  bool of_attempt = false;

  ToolError() = default;
  ToolError(std::string code_, std::string message_) : code(std::move(code_)), message(std::move(message_)) {}

  // The same error with `details` replaced by the text of `d`.
  ToolError with_details(std::string_view d) const& {
    ToolError e = *this;
    e.details = std::string(d);
    return e;
  }
  ToolError with_details(std::string_view d) && {
    details = std::string(d);
    return std::move(*this);
  }
  ToolError with_details(const std::error_code& ec) const&;
  template <class V>
    requires(!std::is_convertible_v<const V&, std::string_view> && !std::is_same_v<V, std::error_code> &&
             fmt::is_formattable<V>::value)
  ToolError with_details(const V& v) const& {
    return with_details(std::string_view(fmt::format("{}", v)));
  }

  // "code: message details" (the details empty when absent, so the text then ends with a blank).
  std::string to_string() const;
  // ToolError { code: "…", message: "…", details: Some("…") } for diagnostics.
  std::string debug() const;

  // The same error, marked as the attempt's own (of_attempt).
  ToolError of_the_attempt() && {
    of_attempt = true;
    return std::move(*this);
  }

  friend bool operator==(const ToolError& a, const ToolError& b) {
    return a.code == b.code && a.message == b.message && a.details == b.details;
  }
};

ZO_RECORD(ToolError, ZO_F(code), ZO_F(message), ZO_F(details))

namespace json {
// The result form {"Ok": value} / {"Err": ToolError} inside a Custom reader: exactly one member,
// read into `ok` or `err`. True when it was "Ok".
template <class T>
bool read_result_form(In& in, const Value& v, T& ok, ToolError& err) {
  static constexpr std::string_view names[] = {"Ok", "Err"};
  if (!v.is_object()) in.invalid_type(v, "enum Result");
  const Object& members = v.as_object();
  if (members.size() != 1) in.invalid_value(fmt::format("an object of {} members", members.size()), "Ok or Err");
  const auto& [key, value] = members.front();
  if (key != "Ok" && key != "Err") in.unknown_variant(key, names);
  const bool is_ok = key == "Ok";
  in.push_key(key);
  if (is_ok) {
    in.read(value, ok);
  } else {
    in.read(value, err);
  }
  in.pop();
  return is_ok;
}
}  // namespace json

template <class T>
using Result = std::expected<T, ToolError>;

// The text of an operating-system error: its description and number, "{} (os error {})", then the
// process limit it met where one is set (limit_note).
std::string io_error_text(const std::error_code& ec);
// What a process limit adds to an error that met it, read when the error is named: "; open-file
// limit 64" (EMFILE), "; file-size limit 1048576 bytes" (EFBIG), "; address-space limit 1500 MiB"
// (ENOMEM, or EAGAIN from a thread start, with an address-space limit set), "; process limit 200"
// (EAGAIN with a task limit and no address-space limit). An EAGAIN while a pids cgroup of the
// process stands at its limit names that first: "; the cgroup task limit 64 (pids.max of
// /sys/fs/cgroup/…)". Empty when no such limit is set.
std::string limit_note(const std::error_code& ec);
// Memory, a thread or a descriptor that the system did not give: "resource_exhausted"
// "系统资源不足，这项工作未能完成", details "{what}: {io_error_text(ec)}". It fails only the work
// that asked for it.
ToolError resource_error(std::string_view what, const std::error_code& ec);
// Whether the error is such a resource error: a passing want of the process, not a fault of the
// data, so it is never taken as a damaged record and may be tried again.
bool resource_shortage(const ToolError& e);
// std::bad_alloc as a resource error (ENOMEM).
ToolError out_of_memory(std::string_view what);
// A thread that could not be started (std::system_error of std::thread, oneTBB's runtime_error)
// as a resource error: EAGAIN unless the exception carries its own code.
ToolError thread_start_error(std::string_view what, const std::exception& e);
// Whether the error is a descriptor that the system did not give (EMFILE, ENFILE).
bool descriptor_shortage(const std::error_code& ec);
// Whether an operating-system error is memory, a thread or a descriptor the system did not give:
// ENOMEM, EAGAIN (what pthread_create and fork answer at a thread, process or address-space
// limit), or a descriptor shortage.
bool resource_shortage(const std::error_code& ec);
// An exception that stands for memory or a thread the system did not give (std::bad_alloc, a
// std::system_error of resource_shortage) as a resource error about `what`; none for any other.
std::optional<ToolError> resource_error_of(std::string_view what, const std::exception& e);
// A file error: "io_error" "文件读取或写入失败" with the error's text as details. A descriptor
// shortage is no fault of the file: "resource_exhausted" as resource_error says, with the same details.
ToolError io_error(const std::error_code& ec);
// The current errno as a file error.
ToolError io_error_errno();
// A JSON reading or writing error: "invalid_json" "JSON 数据无效" with the full error text.
ToolError json_error(const json::Error& e);

// Records from and to JSON with errors as ToolError (invalid_json).
template <class T>
Result<T> from_json(std::string_view text) {
  auto r = json::parse<T>(text);
  if (!r) return std::unexpected(json_error(r.error()));
  return std::move(*r);
}
template <class T>
Result<T> from_json_value(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return std::unexpected(json_error(r.error()));
  return std::move(*r);
}
template <class T>
Result<std::string> to_json(const T& v) {
  auto r = json::write(v);
  if (!r) return std::unexpected(json_error(r.error()));
  return std::move(*r);
}
// Pretty, with two blanks: the form of every file the system writes.
template <class T>
Result<std::string> to_json_pretty(const T& v) {
  auto r = json::write(v, 2);
  if (!r) return std::unexpected(json_error(r.error()));
  return std::move(*r);
}
template <class T>
Result<json::Value> to_json_value(const T& v) {
  auto r = json::to_value(v);
  if (!r) return std::unexpected(json_error(r.error()));
  return std::move(*r);
}

}  // namespace zo_contracts

template <>
struct fmt::formatter<zo_contracts::ToolError> : fmt::formatter<std::string_view> {
  auto format(const zo_contracts::ToolError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

namespace zo_contracts::detail {
template <class R>
auto try_unwrap(R&& r) {
  using V = typename std::remove_cvref_t<R>::value_type;
  if constexpr (!std::is_void_v<V>) return V(std::move(*r));
}
}  // namespace zo_contracts::detail

// Unwraps a Result inside a function that returns a Result, passing the error on. The value is
// moved out (a Result<void> gives nothing).
#define ZO_TRY(...)                                                   \
  ({                                                                  \
    auto&& zo_try_r_ = (__VA_ARGS__);                                 \
    if (!zo_try_r_) return std::unexpected(std::move(zo_try_r_).error()); \
    ::zo_contracts::detail::try_unwrap(zo_try_r_);                    \
  })
