/*
 * Turns a project's stored interactions into a short text: a failure to open the memory is
 * returned to the caller, while the events read go through one formatter that applies a count
 * limit first and a size budget second.
 */
#include "zo_context/project_history.hpp"

#include <deque>

#include <fmt/format.h>

#include "zo_contracts/text.hpp"
#include "zo_memory/interactions.hpp"

namespace zo_context {
namespace {

constexpr std::size_t kMaxEvents = 20;
constexpr std::size_t kBudget = 3000;

}  // namespace

std::string history_text(const std::vector<zo_contracts::memory::InteractionEvent>& events) {
  // The test keeps the unsigned subtraction from wrapping: 25 events start at index 5, 3 events at
  // 0.
  std::size_t first = events.size() > kMaxEvents ? events.size() - kMaxEvents : 0;
  std::deque<std::pair<std::string, std::size_t>> lines;
  std::size_t total = 0;
  for (std::size_t i = first; i < events.size(); ++i) {
    std::string line = fmt::format("- [{}] {}", zo_contracts::memory::kind_label(events[i].kind), events[i].summary);
    std::size_t cost = zo_contracts::text::char_count(line) + 1;
    total += cost;
    lines.emplace_back(std::move(line), cost);
  }
  // Costs of 2000, 900 and 500 total 3400, so the first line goes and 1400 remains. A single line
  // stays even when it alone exceeds the budget.
  while (total > kBudget && lines.size() > 1) {
    total -= lines.front().second;
    lines.pop_front();
  }
  std::string out;
  for (const auto& [line, cost] : lines) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

zo_contracts::Result<std::string> project_history(const std::filesystem::path& root, std::string_view project_id) {
  auto memory = ZO_TRY(zo_memory::Interactions::open(root, project_id));
  return history_text(memory.read());
}

}  // namespace zo_context
