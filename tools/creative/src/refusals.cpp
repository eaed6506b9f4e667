/*
 * Builds the errors and message texts with which checks turn input down. A refusal pairs a code
 * with a message, refuse wraps it as a failed Check, and the other helpers number, prefix or join
 * problem texts.
 */
#include "zo_creative_tools/refusals.hpp"

#include <fmt/format.h>

#include "zo_contracts/text.hpp"

namespace zo_creative_tools {

using zo_contracts::ToolError;

ToolError refusal(std::string_view code, std::string message) { return ToolError(std::string(code), std::move(message)); }

Check refuse(std::string_view code, std::string message) { return std::unexpected(refusal(code, std::move(message))); }

// A single problem is returned bare, without header or number. Two problems a and b joined by
// spaces become （1）a （2）b inside the header.
std::string problem_list_message(const ProblemListForm& form, std::span<const std::string> problems) {
  if (problems.empty()) return {};
  if (problems.size() == 1) return problems.front();
  std::string items;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    // In line mode the first item gets a newline too, so the list starts below the header text.
    if (form.joining == Joining::lines)
      items += '\n';
    else if (i > 0)
      items += ' ';
    items += fmt::format("（{}）{}", i + 1, problems[i]);
  }
  // The header is a runtime format string filled with the count and the items; fmt throws if it
  // does not suit these arguments.
  return fmt::format(fmt::runtime(form.header), problems.size(), items);
}

// No problems means success. The beat prefix goes in front of the finished message, not of each
// item.
Check problem_list_refusal(const ProblemListForm& form, std::span<const std::string> problems,
                           std::string_view beat_id) {
  if (problems.empty()) return {};
  std::string message = problem_list_message(form, problems);
  if (!beat_id.empty()) message = fmt::format("{}：{}", beat_id, message);
  return refuse(form.code, std::move(message));
}

std::string missing_text(std::string_view name) { return fmt::format("缺少 {}", name); }

// Reports the first blank field only, so the order of fields decides which one is named.
Check require_texts(std::string_view code, std::initializer_list<RequiredText> fields) {
  for (const auto& f : fields)
    if (zo_contracts::text::is_blank(f.value)) return refuse(code, missing_text(f.name));
  return {};
}

// Changes only the message; the code stays.
ToolError for_beat(std::string_view beat_id, ToolError error) {
  error.message = fmt::format("{}：{}", beat_id, error.message);
  return error;
}

std::string beat_problems(std::string_view beat_id, std::span<const std::string> problems) {
  return fmt::format("{}：{}", beat_id, join(problems, "；"));
}

// fmt prints the exact binary value and breaks an exact tie to the even digit.
std::string seconds_text(std::int64_t us) { return fmt::format("{:.1f}", static_cast<double>(us) / 1'000'000.0); }

// Rounds instead of cutting off: 2.6 gives 3, and the tie 2.5 gives 2.
std::string whole_seconds_text(double seconds) { return fmt::format("{:.0f}", seconds); }

std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace zo_creative_tools
