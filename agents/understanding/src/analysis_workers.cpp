#include "zo_understanding_agent/analysis_workers.hpp"
#include "zo_basics/cores.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace zo_understanding_agent::analysis {

namespace {

// The whole text as a positive decimal number: digits, one optional leading "+", no blanks.
std::optional<std::uint64_t> positive_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::size_t worker_limit(std::optional<std::string_view> variable, unsigned processors) {
  if (variable) {
    if (auto n = positive_number(*variable)) return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxWorkers));
  }
  if (processors <= 3) return 1;
  if (processors < 16) return processors / 4;
  return 4;
}

std::size_t worker_count(std::size_t items) {
  const char* variable = std::getenv("ZORVANE_ANALYSIS_WORKERS");
  const std::size_t limit = worker_limit(variable ? std::optional<std::string_view>(variable) : std::nullopt,
                                         static_cast<unsigned>(zo_basics::usable_cores()));
  return std::min(std::max<std::size_t>(items, 1), limit);
}

zo_contracts::ToolError worker_fault(std::string_view details) {
  return zo_contracts::ToolError("internal_error", "内部错误").with_details(details);
}

zo_contracts::ToolError worker_failure(const std::exception& e) {
  if (auto short_of = zo_contracts::resource_error_of("an analysis worker", e)) return *std::move(short_of);
  return worker_fault(e.what());
}

}  // namespace zo_understanding_agent::analysis
