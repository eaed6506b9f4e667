#pragma once
// The HTTP/1.1 server: serves an App on a listening socket with a pool of I/O threads, and drains
// gracefully on request: no more accepts, idle connections closed, requests in flight answered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "zo_contracts/tool_error.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

// How long a connection may keep the server waiting on its client, and how many may be open at
// once. Only the waits on the client are bounded: a handler may take as long as its work does.
struct ConnectionLimits {
  // The whole request header, from the accept (the first request) or from its first byte (the
  // next ones on a kept-alive connection) to its blank line: a deadline, not an inactivity timer,
  // so a client that trickles its header a byte at a time is closed too.
  std::chrono::milliseconds header{30'000};
  // A kept-alive connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle{60'000};
  // The whole request body (at most 2 MiB) after its header, with the "100 Continue" before it.
  std::chrono::milliseconds body{60'000};
  // Each piece of a response written (the header with a text body, one 64 KiB chunk of a shared
  // text or of a file read at hand, or one 256 KiB chunk of a file read by its reader, from the
  // start of its read): a client that stops reading, or a file whose read the kernel holds, is
  // closed; one that reads is never cut, however long.
  std::chrono::milliseconds write{60'000};
  // Connections open at once. One accepted beyond makes room: the connection that has waited
  // longest for its request (its header unfinished, its body unread, or idle between requests)
  // is closed in its favour.
  std::size_t max_connections = 256;
  // Connections let in past `max_connections` while every open one is busy with an answer (or
  // its handler), so a new request still gets in.
  std::size_t reserve = 16;
  // With the reserve taken too and nobody waiting, the connection reading its answer slowest is
  // closed to make room, once that answer has lasted this long; until then one more is refused.
  std::chrono::milliseconds slow_answer{120'000};

  // Descriptors never given to connections: the server's own (standard streams, the listener, its
  // event queues, the data root's lock) and what its runs hold at once (a child's pipes, the record
  // files being written, a few runs side by side).
  static constexpr std::uint64_t kWorkDescriptors = 48;
  // The defaults, with at most a quarter of what `descriptors` (the soft limit of open descriptors)
  // leaves past kWorkDescriptors for connections (each one's socket and the files its request has
  // open) and a sixteenth of those (at least one) as the reserve: a crowd of clients never takes
  // the descriptors that runs need to finish what they began.
  static ConnectionLimits within(std::uint64_t descriptors);
};

class HttpServer {
 public:
  // Takes over the listening socket `listen_fd`. `threads` 0 means one per CPU core.
  HttpServer(int listen_fd, App app, std::size_t threads = 0, ConnectionLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves until stop() and the drain that follows have ended. The calling thread is one of the
  // I/O threads; the others are those of the `threads` that could be started. A handler that throws
  // ends what it was doing, and its thread serves on.
  void run();
  // Starts the drain; callable from any thread, any number of times.
  void stop();

  // Calls `on_signal` once: at the first SIGINT or SIGTERM (on a thread of its own), or, with
  // `exit_with_parent`, when the parent process changes (checked every 2 seconds, on an I/O
  // thread). Both signals stay handled until the process ends, so later ones change nothing.
  // Call before run(). The thread for the signals not started is the error (resource_exhausted).
  zo_contracts::Result<void> on_shutdown_signal(bool exit_with_parent, std::function<void()> on_signal);

 struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts the watchdog's plain thread, which waits to be armed; the thread not started is the error
// (resource_exhausted). Done before serving, so the drain needs no new thread.
zo_contracts::Result<void> ready_watchdog();
// Arms the watchdog: 5 seconds later it kills the live children and ends the process with status
// 0, whatever still runs. Without ready_watchdog before, its thread is started now, if it can be.
void start_watchdog();

}  // namespace zo_studio
