#pragma once
// The worker threads of an analysis run: the items of one call spread over a few workers, each with
// its own state (engines loaded once per worker, not per item), one result per item in item order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_understanding_agent::analysis {

// Past this ZORVANE_ANALYSIS_WORKERS is not followed: every worker may run a decode and model
// inference of its own, so more would only thrash the machine.
inline constexpr std::size_t kMaxWorkers = 32;

// The limit of workers: ZORVANE_ANALYSIS_WORKERS (`variable`) when its whole text is a decimal
// number (one leading "+" allowed) other than 0, else from the processors: 1 up to 3, a quarter
// up to 15, 4 from 16 on; 1 when unknown (0). Never above kMaxWorkers.
std::size_t worker_limit(std::optional<std::string_view> variable, unsigned processors);

// min(max(items, 1), the limit of this process's variable and processors).
std::size_t worker_count(std::size_t items);

// internal_error "内部错误" for a worker that ended abnormally.
zo_contracts::ToolError worker_fault(std::string_view details);
// What a worker that threw `e` fails the call with: resource_exhausted for memory or a thread the
// system did not give, else worker_fault with the exception's text.
zo_contracts::ToolError worker_failure(const std::exception& e);

// f(state, index, item) for every item, on worker_count(items) workers, each with its own state from
// `factory`; results in item order. Items are handed out one at a time in ascending order. With one
// worker everything runs on the calling thread. A worker that cannot be started (a thread or
// address-space limit met) leaves the items to those that could; with none the calling thread
// takes them all. An error result is an ordinary result; only a worker that throws fails the call
// (after every started worker has ended).
template <class Item, class Factory, class F>
auto parallel_map(std::span<const Item> items, Factory&& factory, F&& f)
    -> zo_contracts::Result<std::vector<std::invoke_result_t<F&, std::invoke_result_t<Factory&>&, std::size_t, const Item&>>> {
  using State = std::invoke_result_t<Factory&>;
  using R = std::invoke_result_t<F&, State&, std::size_t, const Item&>;
  const std::size_t w = worker_count(items.size());
  std::vector<R> out;
  out.reserve(items.size());
  if (w < 2) {
    try {
      State state = factory();
      for (std::size_t i = 0; i < items.size(); ++i) out.push_back(f(state, i, items[i]));
    } catch (const std::exception& e) {
      return std::unexpected(worker_failure(e));
    }
    return out;
  }

  std::vector<std::optional<R>> slots(items.size());
  std::mutex slots_mutex;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> fault{false};
  std::optional<zo_contracts::ToolError> fault_error;
  auto work = [&] {
    try {
      State state = factory();
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= items.size()) break;
        R r = f(state, i, items[i]);
        std::lock_guard lock(slots_mutex);
        slots[i].emplace(std::move(r));
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(slots_mutex);
      if (!fault.exchange(true)) fault_error = worker_failure(e);
      next.store(items.size());  // the others stop taking items
    }
  };
  {
    std::vector<std::jthread> workers;
    std::size_t started = 0;
    try {
      workers.reserve(w);
      for (; started < w; ++started) workers.emplace_back(work);
    } catch (const std::exception&) {
      // Fewer workers: those started take the rest, and with none this thread does.
      if (started == 0) work();
    }
  }  // every started worker has ended here
  if (fault) return std::unexpected(fault_error.value_or(worker_fault("analysis worker failed")));
  for (auto& slot : slots) {
    if (!slot) return std::unexpected(worker_fault("analysis worker exited before finishing its item"));
    out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace zo_understanding_agent::analysis
