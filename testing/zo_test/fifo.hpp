#pragma once
// Test support: a FIFO where a file belongs, and a reading beside it that cannot wait on it
// forever.
//
// A reader that opens a FIFO as a file waits there for a writer that never comes. beside_fifo runs
// the reading on a thread of its own and, while it runs, opens the FIFO for writing now and then
// without waiting: that open succeeds only while the reading holds the FIFO open. It then hands
// the reader the bytes offered and closes at once, so a reader waiting on the FIFO goes on to read
// those bytes and the end, and the test judges that outcome: offered bytes that would read well
// tell such a reader from one that refused the FIFO even where both end alike on an empty read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string_view>
#include <utility>

namespace zo_test {

// A FIFO at `path` in place of whatever was there (its folders made first); false when it cannot
// be made.
inline bool make_fifo(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::remove_all(path, ec);
  return ::mkfifo(path.c_str(), 0600) == 0;
}

// What `read` gave, run beside the FIFO at `fifo`; a reader waiting on it is handed `offered`
// (up to a pipe's buffer), then the end.
template <class Read>
auto beside_fifo(const std::filesystem::path& fifo, Read read, std::string_view offered = {}) -> decltype(read()) {
  auto done = std::async(std::launch::async, std::move(read));
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) continue;
    if (!offered.empty()) (void)!::write(w, offered.data(), offered.size());
    ::close(w);
  }
  return done.get();
}

}  // namespace zo_test
