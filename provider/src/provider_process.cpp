#include "zo_provider/provider_process.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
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

#include "zo_basics/data_path.hpp"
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

// The worker's end, with what is known of it (its exit and last words) as details.
ToolError worker_gone(const std::optional<std::string>& end = std::nullopt) {
  ToolError e("tool_unavailable", std::string(kWorkerGone));
  if (end) e = std::move(e).with_details(*end);
  return e;
}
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

// A count above zero from the environment, for tests.
std::optional<std::uint64_t> positive_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(text, &end, 10);
  if (*end != '\0' || n <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// A settings request (status, configure, clear_api_key, logout) answers from the worker's own
// state: one not answered within this long is given up. ZORVANE_PROVIDER_SETTINGS_LIMIT_MS
// (milliseconds, above zero) sets another, for tests.
constexpr std::chrono::milliseconds kSettingsLimit{30'000};

std::chrono::milliseconds write_limit_from_env() {
  auto ms = positive_from_env("ZORVANE_PROVIDER_WRITE_LIMIT_MS");
  return ms ? std::chrono::milliseconds(*ms) : kWriteLimit;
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
    std::size_t bytes;      // of its line (a stub's: kStubBytes), for the request's own tail
    std::size_t held = 0;   // counted against the bound of all requests: 0 for stubs and errors
    std::uint64_t seq = 0;  // arrival order among every request's events
  };
  std::deque<Kept> events;              // in arrival order
  std::optional<std::size_t> terminal;  // the first terminal event's place in events
  std::optional<ToolError> failed;      // its reply could not be read, was too large or never came
  std::size_t tail_bytes = 0;           // of the lines of the events other than the terminal one

  std::shared_ptr<std::condition_variable> changed = std::make_shared<std::condition_variable>();
};

// What a stub of a long event counts for in the tail's bytes.
constexpr std::size_t kStubBytes = 128;

// The short form of an event: its request, its name and its line's bytes. A terminal name is not
// kept (a stub ends nothing): such a stub is named "oversized".
json::Value stub_of(std::string_view id, std::optional<std::string_view> name, std::size_t size) {
  json::Object fields{{"id", std::string(id)}, {"size", size}};
  if (name) fields.emplace_back("event", is_terminal_event(*name) ? std::string("oversized") : std::string(*name));
  json::normalize_object(fields);
  return json::Value(std::move(fields));
}

// The event name of a parsed event, when it is a text.
std::optional<std::string_view> name_of(const json::Value& event) {
  const json::Value* name = event.find("event");
  if (!name || !name->is_string()) return std::nullopt;
  return name->as_string();
}

// A heap block of `bytes` as the allocator hands it out: a header and 16-byte rounding.
std::size_t heap_block(std::size_t bytes) { return bytes == 0 ? 0 : (bytes + 8 + 15) / 16 * 16; }

// What a text holds beyond its own slot: nothing while it fits in the slot itself.
std::size_t text_heap(const std::string& s) {
  return s.capacity() > std::string().capacity() ? heap_block(s.capacity() + 1) : 0;
}

// The memory a parsed tree holds: its root's slot, every array's and object's block of slots (by
// capacity), and every text (keys too) that does not fit in its slot. Walked without recursion: a
// reply may nest deeply.
std::size_t tree_bytes(const json::Value& root) {
  std::size_t bytes = sizeof(json::Value);
  std::vector<const json::Value*> left{&root};
  while (!left.empty()) {
    const json::Value& v = *left.back();
    left.pop_back();
    if (v.is_string()) {
      bytes += text_heap(v.as_string());
    } else if (v.is_array()) {
      const auto& a = v.as_array();
      bytes += heap_block(a.capacity() * sizeof(json::Value));
      for (const auto& e : a) left.push_back(&e);
    } else if (v.is_object()) {
      const auto& o = v.as_object();
      bytes += heap_block(o.capacity() * sizeof(json::Member));
      for (const auto& [key, member] : o) {
        bytes += text_heap(key);
        left.push_back(&member);
      }
    }
  }
  return bytes;
}

// What a parsed line is counted for against the bound of all requests: the memory its tree holds,
// or its bytes when that is more.
std::size_t weight_of(std::size_t bytes, const json::Value& event) { return std::max(bytes, tree_bytes(event)); }

struct ProviderProcess::Store {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> requests;
  bool closed = false;
  std::optional<std::string> end;  // how the worker ended, with its last words, once known
  std::condition_variable closed_changed;
  std::shared_ptr<const std::atomic<bool>> stop;  // the run's stop flag, when tied to one

  // The events kept whole for all requests together: their weight, the bound of it, and the
  // non-terminal ones by arrival (the first to go when a new event needs room).
  std::size_t held = 0;
  std::size_t held_limit = kKeptAllBytes;
  std::uint64_t next_seq = 0;
  std::map<std::uint64_t, std::string> droppable;

  using Requests = std::map<std::string, Entry, std::less<>>;

  // With the mutex held: the kept event at `at` leaves its entry.
  void erase_locked(Entry& e, std::size_t at) {
    auto& kept = e.events[at];
    if (e.terminal != at) e.tail_bytes -= kept.bytes;
    held -= kept.held;
    if (kept.held) droppable.erase(kept.seq);
    e.events.erase(e.events.begin() + static_cast<std::ptrdiff_t>(at));
    if (e.terminal && *e.terminal > at) --*e.terminal;
  }

  // With the mutex held: past the request's own bounds its oldest events other than the first
  // terminal one leave; the newest always stays.
  void trim_locked(Entry& e) {
    auto others = [&] { return e.events.size() - (e.terminal ? 1 : 0); };
    while (others() > 1 && (others() > kKeptEvents || e.tail_bytes > kKeptTailBytes))
      erase_locked(e, e.terminal == 0u ? 1 : 0);
  }

  // With the mutex held: the oldest non-terminal events kept whole, of any request, leave until
  // `weight` more fits under the bound; whether it then does.
  bool make_room_locked(std::size_t weight) {
    while (held + weight > held_limit && !droppable.empty()) {
      auto [seq, id] = *droppable.begin();
      auto it = requests.find(id);
      if (it == requests.end()) {
        droppable.erase(droppable.begin());
        continue;
      }
      auto& events = it->second.events;
      auto at = std::find_if(events.begin(), events.end(), [&](const Entry::Kept& k) { return k.seq == seq; });
      if (at == events.end()) {
        droppable.erase(droppable.begin());
        continue;
      }
      erase_locked(it->second, static_cast<std::size_t>(at - events.begin()));
      it->second.changed->notify_all();
    }
    return held + weight <= held_limit;
  }

  // With the mutex held: appends the event to the request's entry; past the request's bounds the
  // oldest of its events other than the first terminal one are dropped, the newest always stays.
  // `whole` false: the event is a stub, kept as progress whatever its name. A whole event that does
  // not fit under the bound of all requests, once older events are dropped, is kept as its stub; a
  // reply so kept fails its request.
  void keep_locked(Requests::iterator it, json::Value event, std::size_t bytes, std::size_t weight, bool whole) {
    Entry& e = it->second;
    if (e.failed) return;  // its error stays its last event
    auto name = name_of(event);
    bool ends = whole && !e.terminal && name && is_terminal_event(*name);
    if (whole && !make_room_locked(weight)) {
      event = stub_of(it->first, name, bytes);
      bytes = kStubBytes;
      whole = false;
      if (ends)
        return fail_locked(it, ToolError("tool_unavailable", "模型请求失败")
                                   .with_details(fmt::format("模型适配进程的回复超出保留上限：计 {} 字节，所有请求合计上限 {} 字节，已保留 {} 字节",
                                                             weight, held_limit, held)),
                           std::move(event));
    }
    Entry::Kept kept{std::move(event), bytes, whole ? weight : 0, next_seq++};
    if (ends) {
      e.terminal = e.events.size();
    } else {
      e.tail_bytes += bytes;
      if (kept.held) droppable.emplace(kept.seq, it->first);
    }
    held += kept.held;
    e.events.push_back(std::move(kept));
    trim_locked(e);
    e.changed->notify_all();
  }

  // With the mutex held: the request fails, unless it has already ended; `stub` (the reply's short
  // form) is kept first, and its last event is the error, in the API's form, named "error" as the
  // worker's own: {"id", "event": "error", "code", "message", "details"}.
  void fail_locked(Requests::iterator it, ToolError why, std::optional<json::Value> stub = std::nullopt) {
    Entry& e = it->second;
    if (e.terminal || e.failed) return;
    if (stub) {
      e.tail_bytes += kStubBytes;
      e.events.push_back({std::move(*stub), kStubBytes, 0, next_seq++});
    }
    json::Object fields{{"id", it->first},
                        {"event", "error"},
                        {"code", why.code},
                        {"message", why.message},
                        {"details", why.details ? json::Value(*why.details) : json::Value()}};
    json::normalize_object(fields);
    e.terminal = e.events.size();
    e.events.push_back({json::Value(std::move(fields)), kStubBytes, 0, next_seq++});
    e.failed = std::move(why);
    trim_locked(e);
    e.changed->notify_all();
  }

  // With the mutex held: the store is closed for good, every request still open fails as the
  // worker's end (`how`, when known and not known before) and every waiter is woken.
  void close_locked(std::optional<std::string> how = std::nullopt) {
    closed = true;
    if (!end) end = std::move(how);
    for (auto it = requests.begin(); it != requests.end(); ++it) {
      fail_locked(it, worker_gone(end));
      it->second.changed->notify_all();
    }
    closed_changed.notify_all();
  }

  // With the mutex held: the request leaves with its events.
  void forget_locked(Requests::iterator it) {
    for (const auto& kept : it->second.events) {
      held -= kept.held;
      if (kept.held) droppable.erase(kept.seq);
    }
    it->second.changed->notify_all();
    requests.erase(it);
  }
};

struct ProviderProcess::Input {
  std::timed_mutex mutex;
  zo_basics::Fd fd;  // non-blocking
  std::chrono::milliseconds limit = kWriteLimit;
};

// The worker's standard error: read on a thread of its own, each line written to the server's log
// (within a budget) and the last of it kept for the error of the worker's end.
struct WorkerWords {
  std::mutex mutex;
  std::condition_variable done_changed;
  std::string tail;   // the last kWordsKept bytes (about)
  bool done = false;  // the pipe has ended
};

// Bytes of the worker's standard error kept for its end's error, and characters of them shown.
constexpr std::size_t kWordsKept = 16 * 1024;
constexpr std::size_t kWordsShown = 4000;
// Of the worker's standard error, the bytes of one line and of all lines written to the log.
constexpr std::size_t kLogLineBytes = 2000;
constexpr std::size_t kLogBytes = 1 << 20;
// How long the end of a worker whose output ended is awaited (its exit, the end of its standard
// error) before it is killed and reaped: a worker that closed its output but runs on, or whose
// children hold its pipes.
constexpr std::chrono::milliseconds kEndGrace{2000};

struct ProviderProcess::Child {
  std::mutex mutex;
  std::optional<zo_basics::Process> process;
  std::filesystem::path script;
  std::shared_ptr<WorkerWords> words = std::make_shared<WorkerWords>();
  std::optional<std::string> ended_here;  // why the handle ended the worker, when it did

  // With the mutex held: SIGKILL and reap (a worker the kernel holds past the kill's grace is left
  // to be reaped when it ends); a worker that has already ended is only reaped.
  void end_locked() {
    if (!process) return;
    (void)process->kill_and_leave();
  }

  // With the mutex held: how the worker ended, once reaped, and its last words: "{script} exited
  // with code 1", "{script} ended by SIGKILL: the system may have run out of memory", "{script}
  // ended by SIGKILL (ended by the studio: …)" when the handle ended it, then the tail of its
  // standard error.
  std::string end_locked_text() {
    std::string text = script.string();
    std::optional<zo_basics::ExitStatus> status;
    if (process) {
      if (auto now = process->try_wait(); now) status = *now;
    }
    text += status ? " " + zo_basics::end_text(*status, ended_here.has_value()) : std::string(" ended");
    if (ended_here) text += " (" + *ended_here + ")";
    std::string tail;
    {
      std::lock_guard lock(words->mutex);
      tail = zo_basics::output_tail(words->tail, kWordsShown);
    }
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    tail = zo_basics::without_secrets(std::move(tail));
    if (tail.empty()) return text + "; it wrote nothing to standard error";
    return text + "; its last words on standard error:\n" + tail;
  }
};

namespace {

// Reads the worker's standard error to its end: each line to the server's log (secrets left out),
// the last bytes kept.
void read_words(std::shared_ptr<WorkerWords> words, zo_basics::Fd err, pid_t pid) {
  std::size_t logged = 0;
  std::string line;
  auto log_line = [&] {
    if (logged < kLogBytes) {
      std::string text = zo_basics::without_secrets(zo_basics::output_tail(line, kLogLineBytes));
      logged += line.size();
      std::fprintf(stderr, "provider worker %d: %s\n", static_cast<int>(pid), text.c_str());
      if (logged >= kLogBytes)
        std::fprintf(stderr, "provider worker %d: further standard error is not logged\n", static_cast<int>(pid));
    }
    line.clear();
  };
  char buf[8192];
  // Memory short for the words ends the keeping, not the reading: the worker never blocks on a
  // full pipe, and this thread never ends the server.
  bool keeping = true;
  for (;;) {
    ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!keeping) continue;
    std::string_view got(buf, static_cast<std::size_t>(n));
    try {
      {
        std::lock_guard lock(words->mutex);
        words->tail.append(got);
        if (words->tail.size() > 2 * kWordsKept) words->tail.erase(0, words->tail.size() - kWordsKept);
      }
      for (char c : got) {
        if (c == '\n') {
          log_line();
        } else if (line.size() < 2 * kLogLineBytes) {
          line.push_back(c);
        }
      }
    } catch (const std::exception& e) {
      keeping = false;
      line.clear();
      std::fprintf(stderr, "provider worker %d: its standard error is no longer kept: %s\n", static_cast<int>(pid),
                   e.what());
    }
  }
  try {
    if (!line.empty()) log_line();
  } catch (const std::exception&) {
  }
  err.reset();
  std::lock_guard lock(words->mutex);
  if (words->tail.size() > kWordsKept) words->tail.erase(0, words->tail.size() - kWordsKept);
  words->done = true;
  words->done_changed.notify_all();
}

// The worker's output has ended: its standard error is awaited to its end and the worker to its
// exit, both within kEndGrace (then it is killed); it is reaped, and how it ended is the text of
// its end.
std::string await_end(ProviderProcess::Child& child) {
  const auto give_up = std::chrono::steady_clock::now() + kEndGrace;
  {
    std::unique_lock lock(child.words->mutex);
    child.words->done_changed.wait_until(lock, give_up, [&] { return child.words->done; });
  }
  // Seen ending when it does, without the handle's lock: an end of the worker by another thread
  // (a stop, a kill) does not wait for this one.
  std::optional<zo_basics::ChildEnd> end;
  {
    std::lock_guard lock(child.mutex);
    if (!child.process) return child.end_locked_text();
    if (auto now = child.process->try_wait(); now && !*now) end.emplace(child.process->end_watch());
  }
  if (end) (void)end->wait(nullptr, give_up);
  std::lock_guard lock(child.mutex);
  if (!child.process) return child.end_locked_text();
  auto status = child.process->try_wait();
  if (!status || !*status) {
    if (!child.ended_here) child.ended_here = "ended by the studio: its output had closed";
    child.end_locked();
  }
  return child.end_locked_text();
}

}  // namespace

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

// Memory short for a line: the output can no longer be followed. The requests in flight fail naming
// that, the worker is ended (the next request starts another), and its output is read to its end.
void give_up_output(ProviderProcess::Store& store, ProviderProcess::Child& child, const zo_basics::Fd& out, pid_t pid,
                    const std::exception& e) {
  std::fprintf(stderr, "provider worker %d: its output cannot be read: %s\n", static_cast<int>(pid), e.what());
  try {
    const ToolError why = zo_contracts::resource_error_of("the model worker's output", e)
                              .value_or(zo_contracts::out_of_memory("the model worker's output"));
    std::lock_guard lock(store.mutex);
    for (auto it = store.requests.begin(); it != store.requests.end(); ++it) store.fail_locked(it, why);
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lock(child.mutex);
    if (!child.ended_here) child.ended_here = "ended by the studio: no memory for its output";
    child.end_locked();
  }
  char buf[8192];
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) != 0;)
    if (n < 0 && errno != EINTR) break;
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
    if (it == store->requests.end()) return;
    store->fail_locked(it, ToolError("tool_unavailable", "模型请求失败")
                               .with_details("模型适配进程的输出行无法读取：" + std::string(why)));
  };
  // Stores the event under its request, when that is still registered.
  auto store_event = [&](std::string_view id, json::Value event, std::size_t bytes, std::size_t weight) {
    std::lock_guard lock(store->mutex);
    auto it = store->requests.find(id);
    if (it == store->requests.end()) return;
    store->keep_locked(it, std::move(event), bytes, weight, true);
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
    {
      std::lock_guard lock(store->mutex);
      auto it = store->requests.find(*shape->id);
      if (it == store->requests.end()) return;
      Entry& entry = it->second;
      if (!reply || entry.terminal) {
        store->keep_locked(it, stub_of(*shape->id, shape->event, text.size()), kStubBytes, 0, false);
        return;
      }
      if (text.size() > kMaxReplyBytes || shape->values > kMaxReplyValues) {
        store->fail_locked(it,
                           ToolError("tool_unavailable", "模型请求失败")
                               .with_details(fmt::format("模型适配进程的回复过大：{} 字节、{} 个值（上限 {} 字节、{} 个值）",
                                                         text.size(), shape->values, kMaxReplyBytes, kMaxReplyValues)),
                           stub_of(*shape->id, shape->event, text.size()));
        return;
      }
    }
    auto value = json::parse_value(text);
    if (!value) {
      fail_named(text, value.error().message);
      return drop(value.error().message);
    }
    const std::size_t weight = weight_of(text.size(), *value);
    store_event(*shape->id, std::move(*value), text.size(), weight);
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
    const std::size_t weight = weight_of(line.text.size(), *value);
    store_event(name, std::move(*value), line.text.size(), weight);
  };

  LineSplitter lines;
  char buf[8192];
  try {
    for (;;) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
    }
    lines.finish(on_line);
  } catch (const std::exception& e) {
    give_up_output(*store, *child, out, pid, e);
  }
  out.reset();
  // The handle is closed for good: a worker still running is of no use, and one that exited
  // leaves no zombie. Its end, with its last words, is what the open requests fail with.
  std::string end = await_end(*child);
  // Its last words are in the log already, line by line.
  const std::string head = end.substr(0, end.find('\n'));
  std::fprintf(stderr, "provider worker %d: %s\n", static_cast<int>(pid), head.c_str());
  std::lock_guard lock(store->mutex);
  store->close_locked(std::move(end));
}

}  // namespace

ProviderProcess::ProviderProcess()
    : store_(std::make_shared<Store>()), input_(std::make_unique<Input>()), child_(std::make_shared<Child>()) {}

ProviderProcess::~ProviderProcess() {
  std::lock_guard lock(child_->mutex);
  if (!child_->ended_here) child_->ended_here = "ended by the studio";
  child_->end_locked();
}

Result<std::shared_ptr<ProviderProcess>> ProviderProcess::start(const std::filesystem::path& root) {
  std::filesystem::path canonical = ZO_TRY(zo_basics::data_root(root));
  std::filesystem::path script = zo_contracts::layout::resources_or(canonical) / "providers" / "pi-worker.mjs";

  auto refuse = [&](const std::string& why) -> Result<std::shared_ptr<ProviderProcess>> {
    std::fprintf(stderr, "provider worker not started: %s\n", why.c_str());
    return std::unexpected(ToolError("tool_unavailable", std::string(kStartFailed)));
  };
  // Resolved here, once per start, so the worker runs the very node that was found and the log
  // names it.
  auto node = zo_basics::find_program("node");
  if (!node) return refuse("no executable node on PATH");
  std::error_code ec;
  // A missing script is the user's to bring: the error names where it was looked for.
  if (!std::filesystem::is_regular_file(script, ec)) {
    auto refused = refuse("no worker script at " + script.string());
    return std::unexpected(std::move(refused).error().with_details(script.string()));
  }

  zo_basics::Command cmd(*node, {script.string()});
  cmd.cwd = canonical;
  cmd.env = {{"ZORVANE_ROOT", canonical.string()}, {"NODE_USE_ENV_PROXY", "1"}};
  auto spawned = zo_basics::Process::spawn(cmd, zo_basics::Stdio::pipe, zo_basics::Stdio::pipe, zo_basics::Stdio::pipe);
  if (!spawned && zo_contracts::resource_shortage(spawned.error())) {
    std::fprintf(stderr, "provider worker not started: %s: %s\n", node->c_str(), spawned.error().message().c_str());
    return std::unexpected(zo_contracts::resource_error("starting the model worker", spawned.error()));
  }
  if (!spawned) return refuse(node->string() + ": " + spawned.error().message());

  std::shared_ptr<ProviderProcess> p(new ProviderProcess());
  pid_t pid = spawned->pid();
  p->input_->fd = spawned->take_stdin();
  zo_basics::Fd out = spawned->take_stdout();
  zo_basics::Fd err = spawned->take_stderr();
  p->child_->script = script;
  p->child_->process.emplace(std::move(*spawned));  // from here on the handle kills it
  if (!p->input_->fd) return std::unexpected(ToolError("tool_unavailable", "模型适配进程输入不可用"));
  int flags = ::fcntl(p->input_->fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p->input_->fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(ToolError("tool_unavailable", "模型适配进程输入不可用"));
  p->input_->limit = write_limit_from_env();
  auto settings = positive_from_env("ZORVANE_PROVIDER_SETTINGS_LIMIT_MS");
  p->settings_limit_ = settings ? std::chrono::milliseconds(*settings) : kSettingsLimit;
  // ZORVANE_PROVIDER_KEPT_BYTES sets another bound of the events kept for all requests, for tests.
  if (auto kept = positive_from_env("ZORVANE_PROVIDER_KEPT_BYTES")) p->store_->held_limit = *kept;
  if (!out) return std::unexpected(ToolError("tool_unavailable", "模型适配进程输出不可用"));
  try {
    // Its standard error first: the output's end awaits the end of it.
    if (err) {
      std::thread(read_words, p->child_->words, std::move(err), pid).detach();
    } else {
      std::lock_guard lock(p->child_->words->mutex);
      p->child_->words->done = true;
    }
    std::thread(read_events, p->store_, p->child_, std::move(out), pid).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "provider worker not started: no reader thread: %s\n", e.what());
    return std::unexpected(zo_contracts::thread_start_error("a thread reading the model worker", e));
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
    auto [at, fresh] = store_->requests.insert_or_assign(id, Entry{});
    (void)fresh;
    // On a closed handle the request has ended before it goes out.
    if (store_->closed) store_->fail_locked(at, worker_gone(store_->end));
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
      if (is_closed()) why = worker_gone(end_text());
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
    std::string why = fmt::format("ended by the studio: a request line of {} bytes was not read within {} ms", text->size(),
                                  line_limit(input_->limit, text->size()).count());
    std::fprintf(stderr, "provider worker: %s\n", why.c_str());
    end_with(std::move(why));
    return std::unexpected(worker_gone(end_text()));
  }
  if (outcome.failed) {
    forget(id);
    // A worker that no longer reads its input is gone, whatever its output still does: the
    // handle closes, so that its holder starts a new one. One that is exiting is given kEndGrace
    // to be seen ending by itself (its end then names its exit and last words).
    if (*outcome.failed == std::errc::broken_pipe) {
      {
        std::unique_lock lock(store_->mutex);
        store_->closed_changed.wait_for(lock, kEndGrace, [&] { return store_->closed; });
      }
      if (!is_closed()) end_with("ended by the studio: it no longer read its input");
      return std::unexpected(worker_gone(end_text()));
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
    if (store_->closed) return std::unexpected(worker_gone(store_->end));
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
  store_->forget_locked(it);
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

void ProviderProcess::kill() { end_with("ended by the studio"); }

void ProviderProcess::end_with(std::string why) {
  std::string end;
  {
    std::lock_guard lock(child_->mutex);
    if (!child_->ended_here) child_->ended_here = std::move(why);
    child_->end_locked();
    end = child_->end_locked_text();
  }
  // The worker may have passed its output on to a child of its own: do not wait for the end of it.
  std::lock_guard lock(store_->mutex);
  store_->close_locked(std::move(end));
}

std::optional<std::string> ProviderProcess::end_text() const {
  std::lock_guard lock(store_->mutex);
  return store_->end;
}

Result<json::Value> ProviderProcess::chat(json::Value request) {
  if (request.is_object()) request.set("op", "chat");
  return call(std::move(request));
}

}  // namespace zo_provider
