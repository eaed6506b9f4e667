#include "zo_provider/provider_process.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "zo_basics/ids.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_provider/protocol.hpp"

namespace zo_provider {

namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

constexpr std::string_view kStartFailed = "无法启动本地模型适配进程";

ToolError worker_gone() { return ToolError("tool_unavailable", std::string(kWorkerGone)); }
ToolError unknown_request() { return ToolError("not_found", "模型请求不存在"); }

// A write to the worker that makes no progress for this long ends the worker: it no longer reads
// its input. ZORVANE_PROVIDER_WRITE_LIMIT_MS (milliseconds, above zero) sets another, for tests.
// A whole line has that long plus the time its size takes at kSlowestRead; a request waits that
// long for the input while another's line goes out.
constexpr std::chrono::milliseconds kWriteLimit{10'000};
constexpr std::size_t kSlowestRead = std::size_t{1} << 20;  // bytes a second

// Between looks at the stop flag, the caller's interest and the clock while a line waits or goes out.
constexpr std::chrono::milliseconds kLookEvery{50};

std::chrono::milliseconds line_limit(std::chrono::milliseconds limit, std::size_t bytes) {
  return limit + std::chrono::milliseconds(bytes / (kSlowestRead / 1000));
}

std::chrono::milliseconds write_limit_from_env() {
  const char* text = std::getenv("ZORVANE_PROVIDER_WRITE_LIMIT_MS");
  if (!text || !*text) return kWriteLimit;
  char* end = nullptr;
  long long ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || ms <= 0) return kWriteLimit;
  return std::chrono::milliseconds(ms);
}

struct WriteOutcome {
  std::optional<std::error_code> failed;
  bool stalled = false;  // no progress within the limit
  bool stopped = false;  // the run's stop flag was set
};

// Writes all of `text` to the non-blocking pipe `fd`, in pieces no longer than PIPE_BUF (each goes
// whole or not at all). Every piece renews the limit, up to the line's own limit; the stop flag is
// looked at every kLookEvery.
WriteOutcome write_line(int fd, std::string_view text, std::chrono::milliseconds limit,
                        const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  const auto line_deadline = Clock::now() + line_limit(limit, text.size());
  auto deadline = std::min(Clock::now() + limit, line_deadline);
  while (!text.empty()) {
    if (stop && stop->load(std::memory_order_acquire)) return {std::nullopt, false, true};
    auto now = Clock::now();
    if (now >= deadline) return {std::nullopt, true, false};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kLookEvery).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {std::error_code(errno, std::system_category()), false, false};
    if (ready == 0) continue;
    std::size_t n = std::min<std::size_t>(text.size(), PIPE_BUF);
    auto failed = zo_basics::write_to_pipe(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), n));
    if (failed && (*failed == std::errc::resource_unavailable_try_again || *failed == std::errc::operation_would_block))
      continue;
    if (failed) return {failed, false, false};
    text.remove_prefix(n);
    deadline = std::min(Clock::now() + limit, line_deadline);
  }
  return {};
}

}  // namespace

// One entry per registered request. Each has its own condition variable, so a line wakes only the
// callers waiting for that request; a waiter keeps it alive while it sleeps.
struct Entry {
  struct Kept {
    json::Value event;
    std::size_t bytes;  // of its line
  };
  std::deque<Kept> events;              // in arrival order
  std::optional<std::size_t> terminal;  // the first terminal event's place in events
  std::optional<ToolError> failed;      // its reply came in a line that could not be read or was too large
  std::size_t tail_bytes = 0;           // of the lines of the events other than the terminal one

  // Appends the event; past the bounds the oldest events other than the first terminal one are
  // dropped, the newest always stays. `may_end` false: kept as progress, whatever its name.
  void keep(json::Value event, std::size_t bytes, bool may_end = true) {
    const json::Value* name = event.find("event");
    if (may_end && !terminal && name && name->is_string() && is_terminal_event(name->as_string())) {
      terminal = events.size();
    } else {
      tail_bytes += bytes;
    }
    events.push_back({std::move(event), bytes});
    auto others = [&] { return events.size() - (terminal ? 1 : 0); };
    while (others() > 1 && (others() > kKeptEvents || tail_bytes > kKeptTailBytes)) {
      std::size_t at = terminal == 0u ? 1 : 0;
      tail_bytes -= events[at].bytes;
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(at));
      if (terminal && at == 0) --*terminal;
    }
  }

  std::shared_ptr<std::condition_variable> changed = std::make_shared<std::condition_variable>();
};

// What a stub of a long event counts for in the tail's bytes.
constexpr std::size_t kStubBytes = 128;

struct ProviderProcess::Store {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> requests;
  bool closed = false;
  std::shared_ptr<const std::atomic<bool>> stop;  // the run's stop flag, when tied to one

  // With the mutex held: the store is closed for good and every waiter is woken.
  void close_locked() {
    closed = true;
    for (auto& [id, entry] : requests) entry.changed->notify_all();
  }
};

struct ProviderProcess::Input {
  std::timed_mutex mutex;
  zo_basics::Fd fd;  // non-blocking
  std::chrono::milliseconds limit = kWriteLimit;
};

struct ProviderProcess::Child {
  std::mutex mutex;
  std::optional<zo_basics::Process> process;

  // With the mutex held: SIGKILL and reap; a worker that has already ended is only reaped.
  void end_locked() {
    if (!process) return;
    process->kill();
    (void)process->wait();
  }
};

namespace {

// The "id" string of a line that starts with it (`{"id":"…"`, spaces allowed), when it has no escapes.
std::optional<std::string_view> id_at_start(std::string_view text) {
  auto skip = [&] {
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r')) text.remove_prefix(1);
  };
  auto take = [&](std::string_view token) {
    skip();
    if (!text.starts_with(token)) return false;
    text.remove_prefix(token.size());
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":") || !take("\"")) return std::nullopt;
  auto end = text.find_first_of("\"\\");
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return text.substr(0, end);
}

// The reader thread: the worker's output, line by line, into the store, until it ends. A line that
// is too long, not UTF-8, not JSON or nested too deep is dropped (the first one noted on standard
// error); the requests in flight go on, except one whose "id" starts the unreadable line, which fails
// (an overlong line is known by its first bytes).
void read_events(std::shared_ptr<ProviderProcess::Store> store, std::shared_ptr<ProviderProcess::Child> child,
                 zo_basics::Fd out, pid_t pid) {
  bool noted = false;
  auto drop = [&](std::string_view why) {
    if (noted) return;
    noted = true;
    std::fprintf(stderr, "provider worker %d: dropped an output line (%.*s); later ones are dropped silently\n",
                 static_cast<int>(pid), static_cast<int>(why.size()), why.data());
  };
  // A line that names its request at its very start fails that request instead of leaving it
  // waiting.
  auto fail_named = [&](std::string_view text, std::string_view why) {
    auto id = id_at_start(text);
    if (!id) return;
    std::lock_guard lock(store->mutex);
    auto it = store->requests.find(*id);
    if (it == store->requests.end() || it->second.failed) return;
    it->second.failed = ToolError("tool_unavailable", "模型请求失败")
                            .with_details("模型适配进程的输出行无法读取：" + std::string(why));
    it->second.changed->notify_all();
  };
  // Stores the event under its request, when that is still registered.
  auto store_event = [&](std::string_view id, json::Value event, std::size_t bytes, bool may_end) {
    std::lock_guard lock(store->mutex);
    auto it = store->requests.find(id);
    if (it == store->requests.end()) return;
    it->second.keep(std::move(event), bytes, may_end);
    it->second.changed->notify_all();
  };
  // A long line is looked at before it is parsed: only its request's reply, within the reply's
  // bounds, becomes a tree; any other event is kept as its name and size.
  auto on_long_line = [&](std::string_view text) {
    auto shape = shape_of(text);
    if (!shape) {
      fail_named(text, shape.error());
      return drop(shape.error());
    }
    if (!shape->object || !shape->id) return;
    const bool reply = shape->event && is_terminal_event(*shape->event);
    auto stub = [&] {
      json::Object fields{{"id", std::string(*shape->id)}, {"size", text.size()}};
      if (shape->event) fields.emplace_back("event", std::string(*shape->event));
      json::normalize_object(fields);
      return json::Value(std::move(fields));
    };
    {
      std::lock_guard lock(store->mutex);
      auto it = store->requests.find(*shape->id);
      if (it == store->requests.end()) return;
      Entry& entry = it->second;
      if (!reply || entry.terminal || entry.failed) {
        entry.keep(stub(), kStubBytes, false);
        entry.changed->notify_all();
        return;
      }
      if (text.size() > kMaxReplyBytes || shape->values > kMaxReplyValues) {
        entry.failed = ToolError("tool_unavailable", "模型请求失败")
                           .with_details(fmt::format("模型适配进程的回复过大：{} 字节、{} 个值（上限 {} 字节、{} 个值）",
                                                     text.size(), shape->values, kMaxReplyBytes, kMaxReplyValues));
        entry.keep(stub(), kStubBytes, false);
        entry.changed->notify_all();
        return;
      }
    }
    auto value = json::parse_value(text);
    if (!value) {
      fail_named(text, value.error().message);
      return drop(value.error().message);
    }
    store_event(*shape->id, std::move(*value), text.size(), true);
  };
  auto on_line = [&](LineSplitter::Line line) {
    if (line.overlong) {
      fail_named(line.text, "longer than 64 MiB");
      return drop("longer than 64 MiB");
    }
    if (line.text.size() > kKeptEventBytes) return on_long_line(line.text);
    auto value = json::parse_value(line.text);
    if (!value) {
      fail_named(line.text, value.error().message);
      return drop(value.error().message);
    }
    const json::Value* id = value->find("id");
    if (!id || !id->is_string()) return;
    std::string name = id->as_string();
    store_event(name, std::move(*value), line.text.size(), true);
  };

  LineSplitter lines;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
  }
  lines.finish(on_line);
  out.reset();
  {
    std::lock_guard lock(store->mutex);
    store->close_locked();
  }
  // The handle is closed for good: a worker still running is of no use, and one that exited
  // leaves no zombie.
  std::lock_guard lock(child->mutex);
  child->end_locked();
}

}  // namespace

ProviderProcess::ProviderProcess()
    : store_(std::make_shared<Store>()), input_(std::make_unique<Input>()), child_(std::make_shared<Child>()) {}

ProviderProcess::~ProviderProcess() {
  std::lock_guard lock(child_->mutex);
  child_->end_locked();
}

Result<std::shared_ptr<ProviderProcess>> ProviderProcess::start(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  std::filesystem::path script = zo_contracts::layout::resources_or(canonical) / "providers" / "pi-worker.mjs";

  auto refuse = [&](const std::string& why) -> Result<std::shared_ptr<ProviderProcess>> {
    std::fprintf(stderr, "provider worker not started: %s\n", why.c_str());
    return std::unexpected(ToolError("tool_unavailable", std::string(kStartFailed)));
  };
  // Resolved here, once per start, so the worker runs the very node that was found and the log
  // names it.
  auto node = zo_basics::find_program("node");
  if (!node) return refuse("no executable node on PATH");
  // A missing script is the user's to bring: the error names where it was looked for.
  if (!std::filesystem::is_regular_file(script, ec)) {
    auto refused = refuse("no worker script at " + script.string());
    return std::unexpected(std::move(refused).error().with_details(script.string()));
  }

  zo_basics::Command cmd(*node, {script.string()});
  cmd.cwd = canonical;
  cmd.env = {{"ZORVANE_ROOT", canonical.string()}, {"NODE_USE_ENV_PROXY", "1"}};
  auto spawned = zo_basics::Process::spawn(cmd, zo_basics::Stdio::pipe, zo_basics::Stdio::pipe, zo_basics::Stdio::null);
  if (!spawned) return refuse(node->string() + ": " + spawned.error().message());

  std::shared_ptr<ProviderProcess> p(new ProviderProcess());
  pid_t pid = spawned->pid();
  p->input_->fd = spawned->take_stdin();
  zo_basics::Fd out = spawned->take_stdout();
  p->child_->process.emplace(std::move(*spawned));  // from here on the handle kills it
  if (!p->input_->fd) return std::unexpected(ToolError("tool_unavailable", "模型适配进程输入不可用"));
  int flags = ::fcntl(p->input_->fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p->input_->fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(ToolError("tool_unavailable", "模型适配进程输入不可用"));
  p->input_->limit = write_limit_from_env();
  if (!out) return std::unexpected(ToolError("tool_unavailable", "模型适配进程输出不可用"));
  try {
    std::thread(read_events, p->store_, p->child_, std::move(out), pid).detach();
  } catch (const std::system_error& e) {
    return refuse(std::string("no reader thread: ") + e.what());
  }
  std::fprintf(stderr, "provider worker %d started: %s %s\n", static_cast<int>(pid), node->c_str(), script.c_str());
  return p;
}

Result<std::string> ProviderProcess::send(json::Value request) { return send_checked(std::move(request), nullptr); }

Result<std::string> ProviderProcess::send_while(json::Value request, const std::function<bool()>& wanted) {
  return send_checked(std::move(request), &wanted);
}

Result<std::string> ProviderProcess::send_checked(json::Value request, const std::function<bool()>* wanted) {
  if (!request.is_object()) return std::unexpected(ToolError("invalid_request", "模型请求无效"));
  std::string id = zo_basics::new_id();
  request.set("protocol", 1);
  request.set("id", id);
  auto text = json::write_value(request);
  if (!text) return std::unexpected(zo_contracts::json_error(text.error()));
  text->push_back('\n');
  std::shared_ptr<const std::atomic<bool>> stop;
  {
    // Registered before the line goes out, so no event of the request can come before its entry.
    std::lock_guard lock(store_->mutex);
    store_->requests.insert_or_assign(id, Entry{});
    stop = store_->stop;
  }
  auto is_stopped = [&] { return stop && stop->load(std::memory_order_acquire); };
  WriteOutcome outcome;
  {
    // One whole line per lock: lines of concurrent callers never interleave. The lock is held at
    // most until the line's limit ends the worker; a caller waits for it at most the write limit,
    // and no longer than the worker, its run or its own interest lasts.
    std::unique_lock lock(input_->mutex, std::defer_lock);
    const auto give_up = std::chrono::steady_clock::now() + input_->limit;
    while (!lock.try_lock_for(kLookEvery)) {
      std::optional<ToolError> why;
      if (is_closed()) why = worker_gone();
      else if (is_stopped()) why = ToolError("cancelled", "已停止");
      else if (wanted && !(*wanted)()) why = ToolError("cancelled", "已停止");
      else if (std::chrono::steady_clock::now() >= give_up)
        why = ToolError("tool_unavailable", "模型请求失败")
                  .with_details(fmt::format("模型适配进程仍在读取另一请求，等待写入超过 {} 毫秒", input_->limit.count()));
      if (!why) continue;
      forget(id);
      if (why->code == "cancelled" && is_stopped()) return std::unexpected(stopped().error());
      return std::unexpected(std::move(*why));
    }
    // A caller that left while waiting sends nothing.
    if (wanted && !(*wanted)()) {
      lock.unlock();
      forget(id);
      return std::unexpected(ToolError("cancelled", "已停止"));
    }
    outcome = write_line(input_->fd.get(), *text, input_->limit, stop.get());
  }
  if (outcome.stopped) {
    forget(id);
    return std::unexpected(stopped().error());
  }
  if (outcome.stalled) {
    forget(id);
    std::fprintf(stderr, "provider worker: a request line of %zu bytes not read within %lld ms; the worker is ended\n",
                 text->size(), static_cast<long long>(line_limit(input_->limit, text->size()).count()));
    kill();
    return std::unexpected(worker_gone());
  }
  if (outcome.failed) {
    forget(id);
    // A worker that no longer reads its input is gone, whatever its output still does: the
    // handle closes, so that its holder starts a new one.
    if (*outcome.failed == std::errc::broken_pipe) {
      std::lock_guard lock(store_->mutex);
      store_->close_locked();
      return std::unexpected(worker_gone());
    }
    return std::unexpected(zo_contracts::io_error(*outcome.failed));
  }
  return id;
}

Result<json::Value> ProviderProcess::wait(std::string_view id) { return wait_while(id, nullptr); }

Result<json::Value> ProviderProcess::wait_while(std::string_view id, const std::function<bool()>* wanted) {
  std::unique_lock lock(store_->mutex);
  for (;;) {
    auto it = store_->requests.find(id);
    if (it == store_->requests.end()) return std::unexpected(unknown_request());
    if (it->second.failed) return std::unexpected(*it->second.failed);
    if (const auto& entry = it->second; entry.terminal) {
      const json::Value& event = entry.events[*entry.terminal].event;
      if (event["event"].as_string() == "error") return std::unexpected(error_from_event(event));
      return event;
    }
    if (store_->closed) return std::unexpected(worker_gone());
    auto changed = it->second.changed;  // stays valid should the entry be forgotten meanwhile
    if (!store_->stop && !wanted) {
      changed->wait(lock);
      continue;
    }
    changed->wait_for(lock, std::chrono::milliseconds(store_->stop ? 50 : 100));
    if (store_->stop && store_->stop->load(std::memory_order_acquire)) {
      lock.unlock();
      return stopped();
    }
    if (wanted) {
      lock.unlock();
      bool still = (*wanted)();
      lock.lock();
      if (!still) return std::unexpected(ToolError("cancelled", "已停止"));
    }
  }
}

void ProviderProcess::stop_with(std::shared_ptr<const std::atomic<bool>> flag) {
  std::lock_guard lock(store_->mutex);
  store_->stop = std::move(flag);
}

bool ProviderProcess::stop_requested() const {
  std::lock_guard lock(store_->mutex);
  return store_->stop && store_->stop->load(std::memory_order_acquire);
}

Result<json::Value> ProviderProcess::stopped() {
  kill();
  return std::unexpected(ToolError("cancelled", "已停止"));
}

void ProviderProcess::forget(std::string_view id) {
  std::lock_guard lock(store_->mutex);
  auto it = store_->requests.find(id);
  if (it == store_->requests.end()) return;
  it->second.changed->notify_all();
  store_->requests.erase(it);
}

Result<std::vector<json::Value>> ProviderProcess::events(std::string_view id) const {
  std::lock_guard lock(store_->mutex);
  auto it = store_->requests.find(id);
  if (it == store_->requests.end()) return std::unexpected(unknown_request());
  std::vector<json::Value> out;
  out.reserve(it->second.events.size());
  for (const auto& kept : it->second.events) out.push_back(kept.event);
  return out;
}

bool ProviderProcess::is_closed() const {
  std::lock_guard lock(store_->mutex);
  return store_->closed;
}

Result<json::Value> ProviderProcess::call(json::Value request) {
  if (stop_requested()) return stopped();
  auto id = send(std::move(request));
  if (!id) return std::unexpected(std::move(id).error());
  auto reply = wait(*id);
  forget(*id);
  sink_quota(reply);
  return reply;
}

Result<json::Value> ProviderProcess::call_while(json::Value request, const std::function<bool()>& wanted) {
  if (stop_requested()) return stopped();
  auto id = send_while(std::move(request), wanted);
  if (!id) return std::unexpected(std::move(id).error());
  auto reply = wait_while(*id, &wanted);
  forget(*id);
  sink_quota(reply);
  return reply;
}

void ProviderProcess::sink_quota(const Result<json::Value>& reply) {
  if (!reply) return;
  auto reading = quota_of(*reply);
  if (!reading) return;
  std::lock_guard lock(quota_mutex_);
  if (quota_sink_) quota_sink_(*reading);
}

void ProviderProcess::set_quota_sink(QuotaSink sink) {
  QuotaSink old;
  {
    std::lock_guard lock(quota_mutex_);
    old = std::exchange(quota_sink_, std::move(sink));
  }
}

void ProviderProcess::kill() {
  {
    std::lock_guard lock(child_->mutex);
    child_->end_locked();
  }
  // The worker may have passed its output on to a child of its own: do not wait for the end of it.
  std::lock_guard lock(store_->mutex);
  store_->close_locked();
}

Result<json::Value> ProviderProcess::chat(json::Value request) {
  if (request.is_object()) request.set("op", "chat");
  return call(std::move(request));
}

}  // namespace zo_provider
