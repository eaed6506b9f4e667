// The one translation unit that sees Boost.Beast and Boost.Asio.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "test_seams.hpp"
#include "zo_basics/caller.hpp"
#include "zo_basics/cores.hpp"
#include "zo_basics/memory_reserve.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/json/bounds.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_studio/api_error.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/server.hpp"

namespace zo_studio {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// A connection's own strand, by its type: its reads, writes and its deadline never go through a
// type-erased executor, whose copies allocate where an allocation may not fail.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;
using Deadline = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Strand>;

namespace {

constexpr std::uint64_t kBodyLimit = zo_contracts::json::kApiBodyBytes;  // the JSON body limit of the API
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;       // shared texts and files read at hand go in chunks of this size
constexpr std::size_t kFileChunk = 256 * 1024;  // a file body's reader reads chunks of this size

std::function<void()>& body_read_hook() {
  static std::function<void()> hook;
  return hook;
}

// A chunk of a file body at `at` if it can be read without waiting on the device (the page cache
// holds it): -1 with EAGAIN when it cannot, or the file system has no such read, or a test's seam
// stands in for the reads that wait.
ssize_t read_at_hand(const FileBody& body, char* into, std::size_t want, std::uint64_t at) {
  if (body_read_hook()) {
    errno = EAGAIN;
    return -1;
  }
  iovec io{into, want};
  ssize_t n;
  do {
    n = ::preadv2(body.fd, &io, 1, static_cast<off_t>(at), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) errno = EAGAIN;
  return n;
}

// A chunk of a file body at `at`; -1 when the read failed, 0 at the file's end.
ssize_t read_file_chunk(const FileBody& body, char* into, std::size_t want, std::uint64_t at) {
  if (auto& hook = body_read_hook()) hook();
  ssize_t n;
  do {
    n = ::pread(body.fd, into, want, static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  return n;
}

bool has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

constexpr std::size_t kReadAhead = 4;         // chunks a file body's reader reads ahead of its socket
constexpr std::chrono::seconds kHeldRead{2};  // a read of a file body in flight this long is held

// Steady-clock nanoseconds, never 0 (0 marks "not now" in the session's clocks).
std::int64_t steady_now() {
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
}

// A header or body the parser refused as malformed (not a transport failure, not a limit).
bool malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::header_limit &&
         ec != http::error::body_limit;
}

// The write end of the pipe the stop-signal handler writes to (-1 before it exists).
std::atomic<int> stop_signal_fd{-1};

extern "C" void on_stop_signal(int) {
  int saved = errno;
  char c = 1;
  int fd = stop_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &c, 1);
  errno = saved;
}

// SIGINT and SIGTERM, handled from the first call of `watch` until the process ends: the handler
// writes a byte to a pipe and a thread of its own calls the watcher for each signal. Never freed,
// so a signal that arrives while the process exits still finds it.
class StopSignals {
 public:
  static StopSignals& get() {
    static StopSignals* signals = new StopSignals();
    return *signals;
  }

  // Installs the handlers (the first time) and sets the watcher. Returns each signal whose handler
  // could not be installed, with the errno; the thread that calls the watcher not started is the
  // error (no handler is installed then, and the next call tries again).
  zo_contracts::Result<std::vector<std::pair<int, int>>> watch(std::function<void()> watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
    if (installed_) return std::vector<std::pair<int, int>>{};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      installed_ = true;
      return std::vector<std::pair<int, int>>{{SIGINT, errno}, {SIGTERM, errno}};
    }
    // A burst of signals never blocks the handler: bytes beyond what the pipe holds are dropped.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    try {
      std::thread([this, in = fds[0]] { loop(in); }).detach();
    } catch (const std::system_error& e) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(zo_contracts::thread_start_error("the thread that handles SIGINT and SIGTERM", e));
    }
    installed_ = true;
    stop_signal_fd.store(fds[1]);
    std::vector<std::pair<int, int>> failed;
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction sa {};
      sa.sa_handler = &on_stop_signal;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      if (::sigaction(sig, &sa, nullptr) != 0) failed.emplace_back(sig, errno);
    }
    return failed;
  }

 private:
  StopSignals() = default;

  void loop(int in) {
    char buf[64];
    while (true) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // A watcher that throws (memory short) has not stopped the server: the next signal tries again.
      try {
        std::function<void()> w;
        {
          std::lock_guard lock(mutex_);
          w = watcher_;
        }
        if (w) w();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the stop signal's handling failed: %s\n", e.what());
      }
    }
  }

  std::mutex mutex_;
  std::function<void()> watcher_;
  bool installed_ = false;
};

// A file body's reader, for the reads that would wait on the device: a thread of its own for the
// body, which reads up to kReadAhead chunks ahead of the socket each time it is asked, so that a
// read the kernel holds (a source on a mount gone silent) holds no I/O thread. The connection takes
// each chunk read and gives it back once sent; let go, the reader ends after the read it is in.
// Every reader alive is on one list, which tells a file whose read is held and bounds the threads.
class BodyReader : public std::enable_shared_from_this<BodyReader> {
 public:
  // What is called, on the reader's thread, with the waiter a `take` that found none left.
  using Wake = std::function<void(std::shared_ptr<void>)>;

  // A reader of `body`'s chunks on a thread of its own, asked for none yet; `left` bytes at most
  // are asked at once. Null when `most` readers are alive already; throws when memory or a thread
  // is short.
  static std::shared_ptr<BodyReader> start(std::shared_ptr<FileBody> body, std::uint64_t left, std::size_t most,
                                           Wake wake) {
    auto reader = std::make_shared<BodyReader>(std::move(body), left, std::move(wake));
    if (!reader->enlist(most)) return nullptr;
    std::thread([reader] { reader->read(); }).detach();
    return reader;
  }

  BodyReader(std::shared_ptr<FileBody> body, std::uint64_t left, Wake wake)
      : body_(std::move(body)), wake_(std::move(wake)) {
    const std::uint64_t chunks = (left + kFileChunk - 1) / kFileChunk;
    slots_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(chunks, 1, kReadAhead));
    slot_size_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(left, 1, kFileChunk));
    bytes_ = std::make_unique_for_overwrite<char[]>(slots_ * slot_size_);
  }

  ~BodyReader() {
    if (!listed_) return;
    auto& list = readers();
    std::lock_guard lock(list.mutex);
    (prev_ ? prev_->next_ : list.first) = next_;
    if (next_) next_->prev_ = prev_;
    --list.count;
  }

  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Whether every chunk asked for was taken: the body may be read elsewhere, or asked again.
  bool idle() {
    std::lock_guard lock(mutex_);
    return count_ == 0 && asked_ == 0;
  }

  // Up to kReadAhead chunks read from `at` on, of the `left` bytes still to send; only when idle.
  void ask(std::uint64_t at, std::uint64_t left) {
    {
      std::lock_guard lock(mutex_);
      at_ = at;
      left_ = left;
      asked_ = static_cast<std::size_t>(std::min<std::uint64_t>((left + slot_size_ - 1) / slot_size_, slots_));
    }
    room_.notify_one();
  }

  // The next chunk read (its length, 0 or less when the file ended early or failed), or none yet:
  // `wake` is called with `waiter`, kept until then, once it is. Never allocates.
  std::optional<std::pair<const char*, ssize_t>> take(std::shared_ptr<void> waiter) {
    std::lock_guard lock(mutex_);
    if (count_ == 0) {
      waiter_ = std::move(waiter);
      return std::nullopt;
    }
    return std::pair<const char*, ssize_t>(bytes_.get() + head_ * slot_size_, lengths_[head_]);
  }

  // The chunk taken last was sent: its room is read into again.
  void sent() {
    {
      std::lock_guard lock(mutex_);
      head_ = (head_ + 1) % slots_;
      --count_;
    }
    room_.notify_one();
  }

  // No more chunks are taken: the reader ends after the read it is in.
  void let_go() noexcept {
    {
      std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    room_.notify_one();
  }

  // How long the oldest read in flight of the file (`device`, `inode`) has lasted, past kHeldRead.
  static std::optional<std::chrono::milliseconds> held(std::uint64_t device, std::uint64_t inode) {
    auto& list = readers();
    const std::int64_t now = steady_now();
    std::int64_t oldest = now;
    std::lock_guard lock(list.mutex);
    for (BodyReader* r = list.first; r; r = r->next_) {
      const std::int64_t since = r->read_since_.load();
      if (since != 0 && r->body_->device == device && r->body_->inode == inode) oldest = std::min(oldest, since);
    }
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now - oldest));
    if (lasted < kHeldRead) return std::nullopt;
    return lasted;
  }

 private:
  struct List {
    std::mutex mutex;
    BodyReader* first = nullptr;
    std::size_t count = 0;
  };
  // Never freed: a reader held in the kernel may outlive everything else.
  static List& readers() {
    static List* list = new List();
    return *list;
  }

  bool enlist(std::size_t most) {
    auto& list = readers();
    std::lock_guard lock(list.mutex);
    if (list.count >= most) return false;
    next_ = list.first;
    if (next_) next_->prev_ = this;
    list.first = this;
    ++list.count;
    listed_ = true;
    return true;
  }

  // The thread's body: the chunks asked for read into free room, until the reader is let go.
  // Nothing leaves it: a failure is a failed chunk, and a wake that cannot be handed over (memory
  // short) leaves the connection to its write limit.
  void read() noexcept {
    while (true) {
      std::size_t slot = 0, want = 0;
      std::uint64_t at = 0;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return let_go_ || (asked_ > 0 && count_ < slots_); });
        if (let_go_) return;
        slot = (head_ + count_) % slots_;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(slot_size_, left_));
        at = at_;
      }
      ssize_t n = -1;
      read_since_.store(steady_now());
      try {
        n = read_file_chunk(*body_, bytes_.get() + slot * slot_size_, want, at);
      } catch (...) {
      }
      read_since_.store(0);
      std::shared_ptr<void> waiter;
      {
        std::lock_guard lock(mutex_);
        lengths_[slot] = n;
        ++count_;
        --asked_;
        if (n > 0) {
          at_ += static_cast<std::uint64_t>(n);
          left_ -= static_cast<std::uint64_t>(n);
        }
        if (n <= 0 || left_ == 0) asked_ = 0;
        waiter = std::move(waiter_);
      }
      if (!waiter) continue;
      try {
        wake_(std::move(waiter));
      } catch (...) {
      }
    }
  }

  const std::shared_ptr<FileBody> body_;
  const Wake wake_;
  std::unique_ptr<char[]> bytes_;
  std::size_t slots_ = 1;
  std::size_t slot_size_ = 1;
  std::mutex mutex_;
  std::condition_variable room_;  // chunks were asked for, one was sent, or the reader let go
  std::array<ssize_t, kReadAhead> lengths_{};
  std::size_t head_ = 0;          // the slot taken next
  std::size_t count_ = 0;         // slots read and not yet sent, from `head_` on
  std::size_t asked_ = 0;         // chunks asked for and not yet read
  std::uint64_t at_ = 0;          // where the next read begins
  std::uint64_t left_ = 0;        // bytes still to send from there
  std::shared_ptr<void> waiter_;  // what a take that found none left, for `wake_`
  bool let_go_ = false;
  std::atomic<std::int64_t> read_since_{0};  // steady_now() while in a read, else 0
  bool listed_ = false;
  BodyReader* prev_ = nullptr;
  BodyReader* next_ = nullptr;
};

}  // namespace

std::optional<std::chrono::milliseconds> held_body_read(std::uint64_t device, std::uint64_t inode) {
  return BodyReader::held(device, inode);
}

struct Session;

// The strands of the connections, all made before serving: asio's making of a strand faults
// (SIGSEGV, not a throw) when one of its allocations fails, so none is made once memory may be short.
// A connection takes a strand no other holds, and gives it back at its end; with every one taken
// (only past the connection cap, while those closing to make room end) it shares one.
class StrandPool {
 public:
  StrandPool(net::io_context& ioc, std::size_t n) {
    n = std::max<std::size_t>(n, 1);
    strands_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) strands_.push_back(net::make_strand(ioc));
    users_.assign(n, 0);
    free_.reserve(n);
    for (std::size_t i = n; i-- > 0;) free_.push_back(i);
  }

  // Never allocates.
  std::size_t take() noexcept {
    std::lock_guard lock(mutex_);
    std::size_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      i = next_shared_++ % strands_.size();
    }
    ++users_[i];
    return i;
  }
  // Never allocates: the free list has room for every strand.
  void give(std::size_t i) noexcept {
    std::lock_guard lock(mutex_);
    if (--users_[i] == 0) free_.push_back(i);
  }
  const Strand& strand(std::size_t i) const noexcept { return strands_[i]; }

 private:
  std::vector<Strand> strands_;
  std::mutex mutex_;
  std::vector<std::size_t> users_;
  std::vector<std::size_t> free_;
  std::size_t next_shared_ = 0;
};

// One strand of the pool held, given back when this ends. Moves, never copies.
class StrandLease {
 public:
  explicit StrandLease(std::shared_ptr<StrandPool> pool) : pool_(std::move(pool)), slot_(pool_->take()) {}
  StrandLease(StrandLease&& o) noexcept : pool_(std::move(o.pool_)), slot_(o.slot_) {}
  StrandLease& operator=(StrandLease&&) = delete;
  ~StrandLease() {
    if (pool_) pool_->give(slot_);
  }
  const Strand& strand() const noexcept { return pool_->strand(slot_); }

 private:
  std::shared_ptr<StrandPool> pool_;
  std::size_t slot_;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  net::io_context ioc;
  tcp::acceptor acceptor;
  App app;
  std::size_t threads;
  ConnectionLimits limits;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};  // sessions alive
  std::atomic<std::size_t> evicting{0};  // of those, the ones chosen to make room, still closing
  std::atomic<std::size_t> left{0};  // of those, the ones whose client has gone while they were handled
  std::atomic<bool> refusing{false};  // the last connection accepted was refused
  std::atomic<bool> crowded{false};  // the last connection accepted made room
  std::mutex sessions_mutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::optional<net::steady_timer> parent_timer;
  // The acceptor is used on this strand only. `accepting`, on it too: an accept is pending.
  net::strand<net::io_context::executor_type> accept_strand;
  bool accepting = false;
  std::shared_ptr<StrandPool> strands;
  // Held from run() to the drain, so that the I/O threads serve on also while no accept is pending.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> serving;

  Impl(int fd, App a, std::size_t n, ConnectionLimits l)
      : ioc(static_cast<int>(n)), acceptor(ioc), app(std::move(a)), threads(n), limits(l),
        accept_strand(net::make_strand(ioc)),
        strands(std::make_shared<StrandPool>(ioc, l.max_connections + l.reserve)) {
    boost::system::error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) throw boost::system::system_error(ec);
  }

  // On the accept strand: the next connection awaited. Memory short for it leaves the accepting to
  // accept_later.
  void accept();
  void on_accept(beast::error_code ec, Socket sock, StrandLease lease);
  // On the accept strand: accept again in a moment.
  void accept_later();
  // From any thread: accept again unless an accept is pending (after a handler failed).
  void keep_accepting();
  // At the cap: whether a connection was chosen and told to close to make room for a new one:
  // the one waiting longest for its request, or (`readers`) the one reading its long answer slowest.
  bool make_room(bool readers);
  void stop();
};

struct Session : std::enable_shared_from_this<Session> {
  std::shared_ptr<HttpServer::Impl> server;
  StrandLease lease;  // the strand the socket and the deadline run on
  Socket socket;
  // The time limit of the operation pending (or of the next one): once it passes, the connection
  // is closed, which ends what is pending on it.
  Deadline deadline;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool busy = false;  // a request is being handled or answered
  bool answered = false;  // a request was answered: the next one is awaited as idle
  bool keep_alive = true;
  bool unread_body = false;  // the client may still be sending a body that was refused
  unsigned version = 11;
  std::shared_ptr<FileBody> file;
  std::shared_ptr<BodyReader> reader;         // the file's reader, while its body is sent
  bool from_reader = false;                   // the chunk being sent is the reader's
  std::shared_ptr<const std::string> shared;  // a shared text being sent, from `file_offset` on
  std::uint64_t file_left = 0;
  std::uint64_t file_offset = 0;
  std::vector<char> chunk;
  std::shared_ptr<http::response<http::string_body>> out;
  // Read by the acceptor when the cap is reached (steady_now() values, 0 when not so): since when
  // the connection waits for a request, and since when it sends its answer, with the bytes sent.
  std::atomic<std::int64_t> waiting_since{steady_now()};
  std::atomic<std::int64_t> answer_since{0};
  std::atomic<std::uint64_t> answer_sent{0};
  std::atomic<bool> evicted{false};  // chosen to make room
  bool client_left = false;  // its client went while a request was handled: closed, counted in `left`
  // Held while the socket is closed on the strand or shut from another thread (`shut`).
  std::mutex socket_mutex;
  std::atomic<bool> reply_dropped{false};  // a request's reply was dropped or could not be handed over

  Session(std::shared_ptr<HttpServer::Impl> s, Socket sock, StrandLease l)
      : server(std::move(s)), lease(std::move(l)), socket(std::move(sock)), deadline(socket.get_executor()) {
    server->open.fetch_add(1);
  }

  ~Session() {
    if (reader) reader->let_go();
    {
      std::lock_guard lock(server->sessions_mutex);
      server->sessions.erase(this);
    }
    if (evicted.load()) server->evicting.fetch_sub(1);
    if (client_left) server->left.fetch_sub(1);
    server->open.fetch_sub(1);
  }

  // On the strand, once chosen to make room: closed if still as it was chosen (waiting for a
  // request, or sending an answer), else kept, as its request has just come.
  void evict(bool reader) {
    bool still = reader ? answer_since.load() != 0 : waiting_since.load() != 0;
    if (still) return close();
    if (evicted.exchange(false)) server->evicting.fetch_sub(1);
  }

  void start() {
    {
      std::lock_guard lock(server->sessions_mutex);
      server->sessions.emplace(this, weak_from_this());
    }
    net::dispatch(socket.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  // On the strand: closes the connection unless a request is in flight.
  void close_if_idle() {
    if (!busy) close();
  }

  void close() {
    {
      std::lock_guard lock(socket_mutex);
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
      socket.close(ec);
    }
    expires_never();
  }

  // On the strand: the connection closed once `limit` has passed, unless the deadline is moved
  // before. The wait holds the session weakly, so a pending deadline never keeps it alive.
  void expires_after(std::chrono::steady_clock::duration limit) {
    deadline.expires_after(limit);  // a wait still pending ends, aborted
    deadline.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      // A deadline moved after this wait had already ended is not this one.
      if (self->deadline.expiry() <= std::chrono::steady_clock::now()) self->close();
    });
  }
  // On the strand: no time limit (the wait pending ends, aborted).
  void expires_never() { deadline.expires_at(Deadline::time_point::max()); }

  // From any thread, without allocating: the connection shut both ways, so that the operation
  // pending on it ends and closes it on the strand (or the session's end does).
  void shut() noexcept {
    std::lock_guard lock(socket_mutex);
    if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  // After refusing a body still on its way: stop sending, then read and drop what arrives for a
  // short while, so the answer is not lost to a reset caused by unread data.
  void close_after_discard() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    expires_after(std::chrono::seconds(2));
    discard();
  }
  void discard() {
    if (chunk.empty()) chunk.resize(kChunk);
    socket.async_read_some(net::buffer(chunk), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->discard();
    });
  }

  void read() {
    busy = false;
    if (waiting_since.load() == 0) waiting_since.store(steady_now());
    if (server->stopping.load()) return close();
    if (answered && buffer.size() == 0) return await_request();
    read_header();
  }

  // Kept alive between requests: the first byte of the next one, within the idle limit.
  void await_request() {
    expires_after(server->limits.idle);
    socket.async_read_some(buffer.prepare(kChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer.commit(n);
      self->read_header();
    });
  }

  // The whole header block within the header limit, however the client paces it.
  void read_header() {
    parser.emplace();
    parser->body_limit(kBodyLimit);
    parser->header_limit(kHeaderLimit);
    expires_after(server->limits.header);
    http::async_read_header(socket, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      busy = true;
      return on_read(ec);  // a declared length above the limit: answered without reading the body
    }
    if (ec == http::error::header_limit) {
      // Answered, then the rest of the header block still on its way is read and dropped.
      busy = true;
      waiting_since.store(0);
      keep_alive = false;
      unread_body = true;
      Response refused = ApiError(invalid_request("Failed to parse the request header: " + ec.message())).into_response();
      refused.status = 431;
      return write(std::move(refused));
    }
    if (malformed(ec)) return refuse_malformed(ec, "header");
    if (ec) return close();  // the header limit passed (timeout), or the client went
    busy = true;
    expires_after(server->limits.body);
    auto& msg = parser->get();
    if (auto expect = msg.find(http::field::expect);
        expect != msg.end() && beast::iequals(expect->value(), "100-continue") && !parser->is_done()) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, msg.version());
      http::async_write(socket, *cont, [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(socket, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // Answered 400 in the API's error form, then closed: what follows on the stream cannot be framed.
  void refuse_malformed(const beast::error_code& ec, const char* part) {
    busy = true;
    waiting_since.store(0);
    keep_alive = false;
    unread_body = true;
    if (parser && parser->get().version() == 10) version = 10;
    write(ApiError(invalid_request(std::string("Failed to parse the request ") + part + ": " + ec.message()))
              .into_response());
  }

  void on_read(beast::error_code ec) {
    std::optional<std::string> body_error;
    if (ec == http::error::body_limit) {
      body_error = "length limit exceeded";
      unread_body = true;
    } else if (malformed(ec)) {
      return refuse_malformed(ec, "body");
    } else if (ec) {
      return close();
    }
    waiting_since.store(0);
    expires_never();  // the handler takes as long as its work
    auto& msg = parser->get();
    version = msg.version();
    keep_alive = msg.keep_alive() && !body_error;  // an unread body leaves the stream unusable

    Request req;
    req.method = method_from(std::string_view(msg.method_string().data(), msg.method_string().size()));
    req.target.assign(msg.target().data(), msg.target().size());
    req.headers.reserve(8);
    for (const auto& f : msg)
      req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    if (body_error) req.body_error = std::move(body_error);
    else req.body = std::move(msg.body());
    bool head = req.method == Method::head;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    req.gone = gone;

    // The reply may come from any thread; it keeps the server running until it is called. A reply
    // that cannot be handed over (memory short), or that its handler dropped uncalled (it failed),
    // closes the connection; the others serve on.
    struct Pending {
      std::atomic<bool> used{false};
      std::shared_ptr<Session> session;
      net::executor_work_guard<net::io_context::executor_type> work;
      Pending(std::shared_ptr<Session> s, net::io_context& ioc) : session(std::move(s)), work(ioc.get_executor()) {}
      ~Pending() {
        if (used.load()) return;
        session->reply_dropped.store(true);
        session->shut();
      }
    };
    auto pending = std::make_shared<Pending>(shared_from_this(), server->ioc);
    Reply reply = [pending, head](Response r) {
      if (pending->used.exchange(true)) return;
      if (head) r.head_only = true;
      try {
        net::post(pending->session->socket.get_executor(), [pending, r = std::move(r)]() mutable {
          Session& self = *pending->session;
          boost::system::error_code ec;
          self.socket.cancel(ec);  // ends watch_gone
          try {
            self.write(std::move(r));
          } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot send an answer: %s\n", e.what());
            self.close();
          }
          pending->work.reset();
        });
      } catch (const std::exception&) {
        pending->session->reply_dropped.store(true);
        pending->session->shut();
      }
    };
    if (!unread_body) watch_gone(gone, std::weak_ptr<Pending>(pending));
    pending.reset();  // held by the reply alone
    const zo_basics::ScopedCaller caller(gone);
    run_guarded(reply, [&] { server->app(std::move(req), reply); });
  }

  // While the request is handled: the client closing its connection sets `gone`. Bytes of a next
  // request end the watch, which has nothing more to learn until the answer is written. A client
  // that has gone reads no answer: its connection is closed and no longer counts toward the cap,
  // though its handler may still be ending.
  template <class Pending>
  void watch_gone(std::shared_ptr<std::atomic<bool>> gone, std::weak_ptr<Pending> weak) {
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone, weak](beast::error_code ec) {
      if (self->reply_dropped.load()) return self->close();  // shut, now closed
      auto pending = weak.lock();
      if (ec || !pending || pending->used.load()) return;
      char byte;
      ssize_t n = ::recv(self->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_gone(gone, weak);
      gone->store(true, std::memory_order_release);
      if (!self->client_left) {
        self->client_left = true;
        self->server->left.fetch_add(1);
      }
      self->keep_alive = false;
      self->close();
    });
  }

  void write(Response r) {
    if (!r.head_only && has_body(r.status) && r.file && chunk.size() < kChunk) chunk.resize(kChunk);
    out = std::make_shared<http::response<http::string_body>>();
    auto& res = *out;
    res.version(version);
    res.result(r.status);
    for (auto& h : r.headers) {
      if (beast::iequals(h.name, "content-length")) continue;
      res.insert(h.name, h.value);
    }
    if (server->stopping.load()) keep_alive = false;
    res.keep_alive(keep_alive);
    std::uint64_t size = r.body_size();
    if (has_body(r.status)) res.content_length(size);
    if (!r.head_only && has_body(r.status) && !r.file && !r.shared) res.body() = std::move(r.body);
    if (!r.head_only && has_body(r.status) && r.file) {
      file = std::move(r.file);
      file_left = size;
      file_offset = file->offset;
    } else if (!r.head_only && has_body(r.status) && r.shared) {
      shared = std::move(r.shared);
      file_left = size;
      file_offset = 0;
    }
    // The serializer takes the body as it stands; Content-Length was set above, also for HEAD.
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(res);
    answer_sent.store(0);
    answer_since.store(steady_now());
    expires_after(server->limits.write);
    http::async_write(socket, *sr, [self = shared_from_this(), sr](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->answer_sent.fetch_add(n);
      self->write_file();
    });
  }

  // The file body's reader, started when a read first would wait; false when none can be had
  // (readers at their bound, memory or threads short), which fails this answer alone.
  bool start_reader() {
    if (reader) return true;
    const std::size_t most = 2 * (server->limits.max_connections + server->limits.reserve);
    try {
      reader = BodyReader::start(file, file_left, most, [strand = socket.get_executor()](std::shared_ptr<void> waiter) {
        net::post(strand, [waiter = std::move(waiter)] { static_cast<Session*>(waiter.get())->on_chunk(); });
      });
      if (!reader) std::fprintf(stderr, "%zu file bodies are being read: closing the answer of another\n", most);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a file body cannot be read on: %s\n", e.what());
      reader.reset();
    }
    return reader != nullptr;
  }

  // The body after the head, a chunk at a time: a shared text's without a copy, or a file's bytes,
  // read here while the page cache holds them. A read that would wait on the device is the
  // reader's, which reads a few chunks ahead, so that a read the kernel holds (a source on a mount
  // gone silent) holds no I/O thread; once those are sent, the reads are tried here again.
  void write_file() {
    if ((!file && !shared) || file_left == 0) return finish();
    if (shared) return send_chunk(shared->data() + file_offset, kChunk);
    if (!reader || reader->idle()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file_left));
      const ssize_t n = read_at_hand(*file, chunk.data(), want, file_offset);
      if (n > 0) return send_chunk(chunk.data(), static_cast<std::size_t>(n));
      // The file shrank or failed: the length promised cannot be kept.
      if (n == 0 || errno != EAGAIN || !start_reader()) return close();
      reader->ask(file_offset, file_left);
    }
    // Held by the reader until the chunk is read: on_chunk then, unless the write limit closed it.
    auto chunk_read = reader->take(shared_from_this());
    if (!chunk_read) return expires_after(server->limits.write);
    if (chunk_read->second <= 0) return close();
    from_reader = true;
    send_chunk(chunk_read->first, static_cast<std::size_t>(chunk_read->second));
  }

  // On the strand: the chunk a take found missing is read.
  void on_chunk() {
    if (!socket.is_open() || !file || !reader) return;  // closed meanwhile (its write limit passed)
    write_file();
  }

  // Up to `most` bytes from `bytes` on, as the rest of the body.
  void send_chunk(const char* bytes, std::size_t most) {
    const auto n = static_cast<ssize_t>(std::min<std::uint64_t>(most, file_left));
    file_offset += static_cast<std::uint64_t>(n);
    file_left -= static_cast<std::uint64_t>(n);
    expires_after(server->limits.write);
    net::async_write(socket, net::buffer(bytes, static_cast<std::size_t>(n)),
                     [self = shared_from_this()](beast::error_code ec, std::size_t sent) {
                       if (ec) return self->close();
                       self->answer_sent.fetch_add(sent);
                       if (std::exchange(self->from_reader, false)) self->reader->sent();
                       self->write_file();
                     });
  }

  void finish() {
    if (reader) reader->let_go();
    reader.reset();
    from_reader = false;
    file.reset();
    shared.reset();
    out.reset();
    zo_basics::refill_memory_reserve();  // given back while memory was short, taken again once answered
    answer_since.store(0);
    answered = true;
    if (unread_body) return close_after_discard();
    if (!keep_alive || server->stopping.load()) return close();
    read();
  }
};

void HttpServer::Impl::accept() {
  if (stopping.load() || accepting) return;
  accepting = true;
  try {
    StrandLease lease(strands);
    const Strand strand = lease.strand();
    acceptor.async_accept(strand, net::bind_executor(accept_strand, [self = shared_from_this(), lease = std::move(lease)](
                                                                        beast::error_code ec, Socket sock) mutable {
      self->accepting = false;
      try {
        self->on_accept(ec, std::move(sock), std::move(lease));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot take a connection: %s\n", e.what());
        self->accept_later();
      }
    }));
  } catch (const std::exception& e) {
    accepting = false;
    std::fprintf(stderr, "cannot await a connection: %s\n", e.what());
    accept_later();
  }
}

void HttpServer::Impl::accept_later() {
  try {
    auto t = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
    t->async_wait(net::bind_executor(accept_strand, [self = shared_from_this(), t](beast::error_code) { self->accept(); }));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "not accepting connections until a handler ends: %s\n", e.what());
  }
}

void HttpServer::Impl::keep_accepting() {
  try {
    net::post(accept_strand, [self = shared_from_this()] { self->accept(); });
  } catch (const std::exception&) {
  }
}

void HttpServer::Impl::on_accept(beast::error_code ec, Socket sock, StrandLease lease) {
  auto self = shared_from_this();
  if (ec) {
    if (self->stopping.load() || ec == net::error::operation_aborted) return;
    // Out of descriptors and the like: keep accepting after a short pause.
    return self->accept_later();
  }
  if (self->stopping.load()) return;
  boost::system::error_code nec;
  const auto& limits = self->limits;
  // Neither those closing to make room nor those whose client has gone hold a place.
  const std::size_t open = self->open.load(), leaving = self->evicting.load() + self->left.load();
  std::size_t live = open > leaving ? open - leaving : 0;
  if (live >= limits.max_connections) {
    // Full: room is made by closing the connection waiting longest for its request; with none
    // waiting the reserve takes it, and past the reserve the slowest reader of a long answer.
    bool room = self->make_room(false) || live < limits.max_connections + limits.reserve || self->make_room(true);
    if (!room) {
      sock.close(nec);
      if (!self->refusing.exchange(true))
        std::fprintf(stderr, "%zu connections open, all busy answering: closing new ones until some end\n", live);
      return self->accept();
    }
    if (!self->crowded.exchange(true))
      std::fprintf(stderr, "%zu connections open: new ones make room or take the reserve\n", live);
  } else {
    self->crowded.store(false);
  }
  self->refusing.store(false);
  sock.set_option(tcp::no_delay(true), nec);
  try {
    std::make_shared<Session>(self, std::move(sock), std::move(lease))->start();
  } catch (const std::exception& e) {
    // Memory short for this connection loses it alone: the accepting goes on.
    std::fprintf(stderr, "cannot take a connection: %s\n", e.what());
  }
  self->accept();
}

bool HttpServer::Impl::make_room(bool readers) {
  std::shared_ptr<Session> chosen;
  {
    std::lock_guard lock(sessions_mutex);
    std::int64_t now = steady_now();
    auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.slow_answer).count();
    Session* best = nullptr;
    double best_key = 0;
    // A session in the map is alive (its destructor takes it out first, under this lock).
    for (auto& [p, w] : sessions) {
      if (p->evicted.load()) continue;
      double key;
      if (!readers) {
        std::int64_t since = p->waiting_since.load();
        if (since == 0) continue;
        key = static_cast<double>(since);  // the earliest wins
      } else {
        std::int64_t since = p->answer_since.load();
        if (since == 0 || now - since < bound) continue;
        key = static_cast<double>(p->answer_sent.load()) / static_cast<double>(now - since);  // the slowest wins
      }
      if (!best || key < best_key) {
        best = p;
        best_key = key;
      }
    }
    if (best) chosen = sessions.find(best)->second.lock();  // none while it is being destroyed
    if (chosen && chosen->evicted.exchange(true)) chosen.reset();
  }
  if (!chosen) return false;
  evicting.fetch_add(1);
  net::post(chosen->socket.get_executor(), [chosen, readers] { chosen->evict(readers); });
  return true;
}

void HttpServer::Impl::stop() {
  if (stopping.exchange(true)) return;
  net::post(accept_strand, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
  });
  net::post(ioc, [self = shared_from_this()] {
    self->serving.reset();
    if (self->parent_timer) self->parent_timer->cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(self->sessions_mutex);
      for (auto& [p, w] : self->sessions)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) net::post(s->socket.get_executor(), [s] { s->close_if_idle(); });
  });
}

ConnectionLimits ConnectionLimits::within(std::uint64_t descriptors) {
  ConnectionLimits limits;
  const std::uint64_t left = descriptors > kWorkDescriptors ? descriptors - kWorkDescriptors : 0;
  limits.max_connections =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(left / 4, 1, limits.max_connections));
  limits.reserve = std::clamp<std::size_t>(limits.max_connections / 16, 1, limits.reserve);
  return limits;
}

HttpServer::HttpServer(int listen_fd, App app, std::size_t threads, ConnectionLimits limits) {
  if (threads == 0) threads = zo_basics::usable_cores();
  impl_ = std::make_shared<Impl>(listen_fd, std::move(app), threads, limits);
}

HttpServer::~HttpServer() = default;

void HttpServer::run() {
  impl_->serving.emplace(impl_->ioc.get_executor());
  impl_->accept();
  // A handler that throws (memory short) ends only what it was doing: its thread serves on.
  auto serve = [this] {
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "an I/O handler failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "an I/O handler failed\n");
      }
      zo_basics::refill_memory_reserve();
      impl_->keep_accepting();
    }
  };
  // The threads that can be had serve; this one always does.
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < impl_->threads; ++i) {
    try {
      workers.emplace_back(serve);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "serving on %zu of %zu I/O threads: cannot start another: %s\n", i, impl_->threads,
                   e.what());
      break;
    }
  }
  serve();
  for (auto& w : workers) w.join();
}

void HttpServer::stop() { impl_->stop(); }

zo_contracts::Result<void> HttpServer::on_shutdown_signal(bool exit_with_parent, std::function<void()> on_signal) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto fire = [fired, on_signal = std::move(on_signal)] {
    if (!fired->exchange(true)) on_signal();
  };
  auto& impl = *impl_;
  // Handled until the process ends, so a second signal during the drain changes nothing.
  for (auto [sig, err] : ZO_TRY(StopSignals::get().watch(fire))) {
    if (sig == SIGINT) {
      // Without a Ctrl-C listener the server would be unstoppable from the terminal: treat as Ctrl-C.
      net::post(impl.ioc, fire);
    } else {
      std::fprintf(stderr, "SIGTERM handler: %s\n", std::strerror(err));
    }
  }
  if (exit_with_parent) {
    pid_t parent = getppid();
    impl.parent_timer.emplace(impl.ioc);
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<Impl> weak = impl_;
    *poll = [weak, parent, fire, poll] {
      auto self = weak.lock();
      if (!self) return;
      self->parent_timer->expires_after(std::chrono::seconds(2));
      self->parent_timer->async_wait([weak, parent, fire, poll](beast::error_code wec) {
        if (wec) {
          *poll = nullptr;  // breaks the cycle once the watch ends
          return;
        }
        if (getppid() != parent) {
          fire();
          *poll = nullptr;
          return;
        }
        (*poll)();
      });
    };
    (*poll)();
  }
  return {};
}

namespace {

// The watchdog's thread, started before serving and waiting until it is armed, so that the drain
// never needs a thread the system may no longer give. Never freed.
struct Watchdog {
  std::mutex mutex;
  std::condition_variable armed_changed;
  bool armed = false;
  bool running = false;

  static Watchdog& get() {
    static Watchdog* dog = new Watchdog();
    return *dog;
  }

  void watch() {
    {
      std::unique_lock lock(mutex);
      armed_changed.wait(lock, [&] { return armed; });
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    zo_basics::kill_live_children();
    std::_Exit(0);
  }
};

}  // namespace

zo_contracts::Result<void> ready_watchdog() {
  Watchdog& dog = Watchdog::get();
  std::lock_guard lock(dog.mutex);
  if (dog.running) return {};
  try {
    std::thread([&dog] { dog.watch(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(zo_contracts::thread_start_error("the thread of the shutdown watchdog", e));
  }
  dog.running = true;
  return {};
}

void start_watchdog() {
  Watchdog& dog = Watchdog::get();
  {
    std::lock_guard lock(dog.mutex);
    dog.armed = true;
  }
  dog.armed_changed.notify_all();
  if (auto ready = ready_watchdog(); !ready)
    std::fprintf(stderr, "the drain has no watchdog: %s\n", ready.error().details.value_or("").c_str());
}

ScopedBodyRead::ScopedBodyRead(std::function<void()> hook)
    : previous_(std::exchange(body_read_hook(), std::move(hook))) {}
ScopedBodyRead::~ScopedBodyRead() { body_read_hook() = std::move(previous_); }

}  // namespace zo_studio
