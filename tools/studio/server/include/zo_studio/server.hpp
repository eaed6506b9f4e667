#pragma once
// The HTTP/1.1 server: serves an App on a listening socket with a pool of I/O threads, and drains
// gracefully on request: no more accepts, idle connections closed, requests in flight answered.

#include <cstddef>
#include <functional>
#include <memory>

#include "zo_contracts/tool_error.hpp"
#include "zo_studio/http.hpp"

namespace zo_studio {

class HttpServer {
 public:
  // Takes over the listening socket `listen_fd`. `threads` 0 means one per CPU core.
  HttpServer(int listen_fd, App app, std::size_t threads = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves until stop() and the drain that follows have ended. The calling thread is one of the
  // I/O threads.
  void run();
  // Starts the drain; callable from any thread, any number of times.
  void stop();

  // Calls `on_signal` once: at the first SIGINT or SIGTERM (on a thread of its own), or, with
  // `exit_with_parent`, when the parent process changes (checked every 2 seconds, on an I/O
  // thread). Both signals stay handled until the process ends, so later ones change nothing.
  // Call before run().
  void on_shutdown_signal(bool exit_with_parent, std::function<void()> on_signal);

 struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Arms the watchdog: a plain thread that, 5 seconds later, kills the live children and ends the
// process with status 0, whatever still runs.
void start_watchdog();

}  // namespace zo_studio
