// The HTTP layer in process: framing, bodies, streaming, keep-alive and the drain.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "../src/test_seams.hpp"
#include "test_support.hpp"
#include "zo_test/held_call.hpp"
#include "zo_studio/api_error.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/router.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/send_file.hpp"
#include "zo_studio/server.hpp"
#include "zo_studio/startup.hpp"

namespace {

struct Running {
  std::unique_ptr<zo_studio::HttpServer> server;
  std::thread thread;
  std::uint16_t port = 0;
  explicit Running(zo_studio::App app, zo_studio::ConnectionLimits limits = {}, std::size_t threads = 2) {
    auto l = zo_studio::bind_listener(*zo_studio::SocketAddress::parse("127.0.0.1:0"), false);
    EXPECT_TRUE(l);
    port = l->bound.port;
    server = std::make_unique<zo_studio::HttpServer>(l->fd, std::move(app), threads, limits);
    thread = std::thread([this] { server->run(); });
  }
  ~Running() {
    server->stop();
    thread.join();
  }
};

int connect_to(std::uint16_t port) {
  int fd = zo_test::loopback_connect(port);
  EXPECT_GE(fd, 0);
  return fd;
}

using zo_test::read_all;
using zo_test::send_all;

// The body parsed as JSON by the API's rules, echoed back, or the refusal.
void echo_json(zo_studio::Request req, zo_studio::Reply reply) {
  auto v = zo_studio::json_body(req);
  if (!v) return reply(zo_studio::ApiError(v.error()).into_response());
  reply(zo_studio::Response::json(*zo_contracts::json::write_value(*v)));
}

// A request on a fresh connection answered 200.
bool served(std::uint16_t port) {
  auto answer = zo_test::http_exchange(port, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return answer && answer->starts_with("HTTP/1.1 200 ");
}

// Whether the server ends the connection within a second; what it sends meanwhile is dropped.
bool closed_by_server(int fd) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    if (n < 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }
  return false;
}

using std::chrono::milliseconds;

}  // namespace

TEST(Server, JsonBodies) {
  Running r(echo_json);
  struct Row {
    const char* label;
    std::string headers;
    std::string body;
    const char* expect;
  } rows[] = {
      {"json", "Content-Type: application/json\r\n", R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
      {"charset", "Content-Type: application/json; charset=utf-8\r\n", "[1]\n", "[1]"},
      {"vendor suffix", "Content-Type: application/vnd.zo+json\r\n", "null", "null"},
      {"no type", "", "{}", "Expected request with `Content-Type: application/json`"},
      {"text", "Content-Type: text/plain\r\n", "{}", "Expected request with `Content-Type: application/json`"},
      {"two values", "Content-Type: application/json\r\n", "{} {}", "Failed to parse the request body as JSON: "},
      {"too long", "Content-Type: application/json\r\n", std::string(2 * 1024 * 1024 + 1, ' '),
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    int fd = connect_to(r.port);
    send_all(fd, "POST /x HTTP/1.1\r\nHost: localhost\r\n" + row.headers + "Content-Length: " +
                     std::to_string(row.body.size()) + "\r\nConnection: close\r\n\r\n" + row.body);
    std::string answer = read_all(fd);
    close(fd);
    EXPECT_NE(answer.find(row.expect), std::string::npos) << answer.substr(0, 300);
  }
  // The exact limit is still read.
  int fd = connect_to(r.port);
  std::string body = "[" + std::string(2 * 1024 * 1024 - 2, ' ') + "]";
  send_all(fd, "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string answer = read_all(fd);
  close(fd);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer.substr(0, 300);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n[]")) << answer.substr(0, 300);
}

// A handler that throws is answered 500 with an empty body and the server goes on, whether it ran on
// an I/O thread or on the blocking pool.
TEST(Server, HandlerThatThrowsIsAnswered500) {
  zo_test::TempDir root;
  zo_test::write_paths(root.path);
  auto state = zo_studio::AppState::make(root.path);
  ASSERT_TRUE(state) << state.error().to_string();
  auto throws_error = [](zo_studio::Request, zo_studio::Reply) { throw std::runtime_error("bug"); };
  auto throws_other = [](zo_studio::Request, zo_studio::Reply) { throw 7; };
  auto on_pool = [&](auto thrower) {
    return zo_studio::on_pool(*state, [thrower](zo_studio::Request req, zo_studio::AppState, zo_studio::Reply reply) {
      thrower(std::move(req), std::move(reply));
    });
  };
  struct Row {
    const char* label;
    zo_studio::App app;
  };
  const std::vector<Row> rows = {
      {"I/O thread, an exception", throws_error},
      {"I/O thread, not an exception", throws_other},
      {"blocking pool, an exception", on_pool(throws_error)},
      {"blocking pool, not an exception", on_pool(throws_other)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Running r(row.app);
    for (int i = 0; i < 2; ++i) {
      auto answer = zo_test::http_exchange(r.port, "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 500 ")) << *answer;
      EXPECT_TRUE(answer->ends_with("Content-Length: 0\r\n\r\n")) << *answer;
    }
  }
}

TEST(Server, HeaderBlockOverTheLimitIsAnswered431) {
  bool reached = false;
  Running r([&reached](zo_studio::Request, zo_studio::Reply reply) {
    reached = true;
    reply(zo_studio::Response(200));
  });
  // Over the 64 KiB limit: one long header, and many short ones.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "X-N" + std::to_string(i) + ": 0123456789\r\n";
  for (const std::string& headers : {"X-Big: " + std::string(70 * 1024, 'a') + "\r\n", many}) {
    SCOPED_TRACE(headers.size());
    int fd = connect_to(r.port);
    send_all(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
    std::string answer = read_all(fd);
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 200);
    // In the API's error form, as a malformed header is.
    EXPECT_NE(answer.find("content-type: application/json"), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find("\r\n\r\n" + std::string(R"({"code":"invalid_request","message":"请求 JSON 或字段类型无效",)") +
                          R"("details":"Failed to parse the request header: header limit exceeded"})"),
              std::string::npos)
        << answer.substr(0, 300);
  }
  EXPECT_FALSE(reached);
}

TEST(Server, MalformedRequestsAreAnswered400ThenClosed) {
  bool reached = false;
  Running r([&reached](zo_studio::Request, zo_studio::Reply reply) {
    reached = true;
    reply(zo_studio::Response(200));
  });
  using namespace std::string_literals;
  struct Row {
    const char* label;
    std::string sent;
    const char* part;
  } rows[] = {
      {"NUL in a header value", "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: a\0b\r\n\r\n"s, "header"},
      {"NUL in a header name", "GET / HTTP/1.1\r\nHost: localhost\r\nX\0A: b\r\n\r\n"s, "header"},
      {"NUL in the target", "GET /a\0b HTTP/1.1\r\nHost: localhost\r\n\r\n"s, "header"},
      {"chunk size not a number", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "body"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    int fd = connect_to(r.port);
    // A next request in the same write is never read: the stream cannot be framed after this.
    send_all(fd, row.sent + "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string answer = read_all(fd);
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find("content-type: application/json"), std::string::npos) << answer.substr(0, 300);
    std::string start = std::string(R"({"code":"invalid_request","message":"请求 JSON 或字段类型无效","details":"Failed to parse the request )") +
                        row.part + ": ";
    EXPECT_NE(answer.find("\r\n\r\n" + start), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer.substr(0, 300);
  }
  EXPECT_FALSE(reached);
}

TEST(Server, StreamsLargeFilesAndKeepsConnectionsAlive) {
  zo_test::TempDir web;
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  web.write("big.bin", big);
  web.write("index.html", "home");
  Running r(zo_studio::make_router(std::make_shared<zo_studio::RouteTable>(), web.path));
  int fd = connect_to(r.port);
  send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"
               "HEAD /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"
               "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string all = read_all(fd);
  close(fd);
  auto first_body = all.find("\r\n\r\n") + 4;
  EXPECT_NE(all.find("Content-Length: 300000"), std::string::npos);
  EXPECT_EQ(all.substr(first_body, big.size()), big);
  std::string rest = all.substr(first_body + big.size());
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK")) << rest.substr(0, 200);
  EXPECT_NE(rest.find("Content-Length: 300000\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << rest.substr(0, 400);
  EXPECT_TRUE(rest.ends_with("\r\n\r\nhome")) << rest;
}

// A file body whose read the kernel holds (a source on a mount gone silent) holds no I/O thread: on
// a server of one, another request is answered meanwhile, and the held answer's connection ends at
// its write limit, short of the length it promised. Held past two seconds, the file takes no
// further reader: a body of it is refused at once, naming it.
TEST(Server, AHeldFileReadHoldsNoIoThread) {
  zo_test::TempDir web;
  web.write("big.bin", std::string(300000, 'x'));
  web.write("index.html", "home");
  auto hold = std::make_shared<zo_test::HeldCall>();
  auto reads = std::make_shared<std::atomic<int>>(0);
  zo_studio::ScopedBodyRead seam([hold, reads] {
    if (reads->fetch_add(1) == 0) hold->hold();
  });
  zo_studio::ConnectionLimits limits;
  limits.write = milliseconds(1000);
  Running r(zo_studio::make_router(std::make_shared<zo_studio::RouteTable>(), web.path), limits, 1);
  auto held_answer = std::async(std::launch::async, [port = r.port] {
    int fd = connect_to(port);
    send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string all = read_all(fd);
    close(fd);
    return all;
  });
  std::atomic<bool> held{false};
  hold->stop_when_held(held);
  const auto held_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(served(r.port)) << "no answer while a file read was held";
  const bool ended = held_answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::this_thread::sleep_until(held_at + milliseconds(2100));
  const auto again =
      zo_test::http_exchange(r.port, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(hold->release()) << "the server waited for the held read";
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with("HTTP/1.1 500 ")) << *again;
  EXPECT_NE(again->find("big.bin"), std::string::npos) << *again;
  EXPECT_NE(again->find("no answer within"), std::string::npos) << *again;
  ASSERT_TRUE(ended);
  const std::string all = held_answer.get();
  EXPECT_NE(all.find("Content-Length: 300000"), std::string::npos) << all.substr(0, 200);
  EXPECT_LT(all.size() - std::min(all.size(), all.find("\r\n\r\n") + 4), 300000u);
  // Let go, the server serves files whole again.
  EXPECT_TRUE(served(r.port));
}

// A file read by its reader (every read as if it would wait on the device), a few chunks at a time
// and then asked again, goes out whole and in order, and so does a range of it across its chunks.
TEST(Server, AFileBodyReadByItsReaderIsSentWhole) {
  zo_test::TempDir web;
  std::string big;
  for (int i = 0; i < 3'000'000; ++i) big += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  web.write("big.bin", big);
  const zo_studio::ScopedBodyRead seam([] {});
  Running r([file = web.path / "big.bin"](zo_studio::Request req, zo_studio::Reply reply) {
    reply(zo_studio::send_file(file, req));
  });
  const struct {
    const char* range;
    std::size_t first, length;
  } cases[] = {{"", 0, big.size()}, {"Range: bytes=262000-1310000\r\n", 262000, 1048001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto answer = zo_test::http_exchange(
        r.port, std::string("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n") + c.range + "Connection: close\r\n\r\n");
    ASSERT_TRUE(answer);
    const auto body = answer->find("\r\n\r\n") + 4;
    EXPECT_NE(answer->find("Content-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos)
        << answer->substr(0, 300);
    EXPECT_TRUE(answer->substr(body) == big.substr(c.first, c.length)) << answer->size() - body << " bytes";
  }
}

// A text shared by answers goes out whole, past the size of one chunk, on a connection kept alive;
// HEAD tells its length without it.
TEST(Server, SharedTextBodiesAreSentWholeOnConnectionsKeptAlive) {
  auto text = std::make_shared<std::string>();
  for (int i = 0; i < 300000; ++i) *text += static_cast<char>('a' + i % 26);
  std::shared_ptr<const std::string> shared = text;
  Running r([shared](zo_studio::Request req, zo_studio::Reply reply) {
    zo_studio::Response res = zo_studio::Response::json(shared);
    res.head_only = req.method == zo_studio::Method::head;
    reply(std::move(res));
  });
  int fd = connect_to(r.port);
  send_all(fd,
           "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"
           "HEAD /a HTTP/1.1\r\nHost: localhost\r\n\r\n"
           "GET /a HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string all = read_all(fd);
  close(fd);
  const std::string head = "Content-Length: 300000\r\n\r\n";
  const auto first = all.find(head);
  ASSERT_NE(first, std::string::npos) << all.substr(0, 300);
  EXPECT_EQ(all.substr(first + head.size(), text->size()), *text);
  const std::string rest = all.substr(first + head.size() + text->size());
  const auto second = rest.find(head + "HTTP/1.1 200 OK");
  ASSERT_NE(second, std::string::npos) << rest.substr(0, 400);
  const std::string last = rest.substr(second + head.size());
  const auto third = last.find(head);
  ASSERT_NE(third, std::string::npos) << last.substr(0, 400);
  EXPECT_EQ(last.substr(third + head.size()), *text);
}

TEST(Server, StopClosesIdleConnectionsAndAnswersPendingReplies) {
  std::promise<zo_studio::Reply> held;
  auto slow = [&held](zo_studio::Request, zo_studio::Reply reply) { held.set_value(std::move(reply)); };
  auto r = std::make_unique<Running>(slow);
  int idle = connect_to(r->port);
  int busy = connect_to(r->port);
  send_all(busy, "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto reply = held.get_future().get();
  r->server->stop();
  // The idle connection is closed by the drain; the busy one gets its answer, then is closed.
  EXPECT_EQ(read_all(idle), "");
  reply(zo_studio::Response::text(200, "text/plain", "late"));
  std::string answer = read_all(busy);
  EXPECT_TRUE(answer.ends_with("late")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  close(idle);
  close(busy);
  r.reset();  // run() returned
}

TEST(Server, StalledClientsAreClosedAtTheLimits) {
  zo_studio::ConnectionLimits limits;
  limits.header = limits.idle = limits.body = milliseconds(500);
  Running r([](zo_studio::Request, zo_studio::Reply reply) { reply(zo_studio::Response::text(200, "text/plain", "ok")); },
            limits);
  struct Row {
    const char* label;
    std::string sent;
    bool trickle;  // one more header byte every 50 ms, well inside the limit each time
  } rows[] = {
      {"nothing sent", "", false},
      {"header cut short", "GET / HTTP/1.1\r\nHost: localhost\r\n", false},
      {"header trickled", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", true},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"body cut short", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789", false},
  };
  std::vector<int> fds;
  std::vector<bool> closed;
  for (const auto& row : rows) {
    fds.push_back(connect_to(r.port));
    send_all(fds.back(), row.sent);
    closed.push_back(false);
  }
  // Each is watched until the server closes it (what it answers first is dropped), for far
  // longer than the limits; a normal client is served all the while.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; std::chrono::steady_clock::now() < end && std::ranges::count(closed, false) > 0; ++round) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[4096];
        closed[i] = ::recv(fds[i], buf, sizeof buf, 0) <= 0;
      } else if (rows[i].trickle) {
        std::this_thread::sleep_for(milliseconds(40));
        closed[i] = ::send(fds[i], "a", 1, MSG_NOSIGNAL) < 0;
      }
    }
    if (round % 10 == 0) {
      EXPECT_TRUE(served(r.port)) << "round " << round;
    }
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_TRUE(closed[i]);
    close(fds[i]);
  }
  EXPECT_TRUE(served(r.port));
}

TEST(Server, ConnectionsBeyondTheCapMakeRoomOrTakeTheReserve) {
  zo_test::TempDir web;
  web.write("index.html", "home");
  // Far more than the socket buffers of both ends hold.
  web.write("big.bin", std::string(24 * 1024 * 1024, 'b'));
  struct Row {
    const char* label;
    int holders;  // connections opened, in order, before the normal client
    bool readers;  // each asks for the large file and stops reading; else each leaves its header unfinished
    milliseconds slow_answer;
    std::optional<bool> first_closed;  // whether the first holder is closed to make room
  } rows[] = {
      {"headers unfinished, past the cap", 5, false, milliseconds(120'000), true},
      {"slow readers holding the cap", 2, true, milliseconds(120'000), false},
      {"slow readers holding the reserve too", 3, true, milliseconds(200), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    zo_studio::ConnectionLimits limits;
    limits.max_connections = 2;
    limits.reserve = 1;
    limits.slow_answer = row.slow_answer;
    Running r(zo_studio::make_router(std::make_shared<zo_studio::RouteTable>(), web.path), limits);
    std::vector<zo_basics::Fd> holders;  // closed however the row ends
    for (int i = 0; i < row.holders; ++i) {
      holders.push_back(zo_test::stalled_client(
          r.port, row.readers ? "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" : "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ",
          row.readers));
      // Taken from the queue before the next one comes, so the order of waiting is this one.
      if (!row.readers) std::this_thread::sleep_for(milliseconds(20));
    }
    // Their answers past the bound, where it is short.
    if (row.slow_answer < milliseconds(1000)) std::this_thread::sleep_for(row.slow_answer * 2);

    // A normal client is served at once.
    int fd = connect_to(r.port);
    send_all(fd, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    zo_test::bound_reads(fd, 10);
    std::string answer = zo_test::read_all(fd);
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ") && answer.ends_with("home")) << answer.substr(0, 200);

    // Room made by closing the first holder, or the newcomer let in beside them all.
    if (row.first_closed) {
      EXPECT_EQ(closed_by_server(holders.front().get()), *row.first_closed);
      EXPECT_FALSE(closed_by_server(holders.back().get()));
    }
  }
}

TEST(Server, ConnectionCapKeepsThreeQuartersOfTheDescriptorsPastThoseOfTheWork) {
  const std::tuple<std::uint64_t, std::size_t, std::size_t> rows[] = {
      {0, 1, 1},       {3, 1, 1},        {48, 1, 1},       {64, 4, 1},         {256, 52, 3},
      {1024, 244, 15}, {1071, 255, 15},  {1072, 256, 16},  {1 << 20, 256, 16},
  };
  for (auto [descriptors, cap, reserve] : rows) {
    SCOPED_TRACE(descriptors);
    auto limits = zo_studio::ConnectionLimits::within(descriptors);
    EXPECT_EQ(limits.max_connections, cap);
    EXPECT_EQ(limits.reserve, reserve);
  }
}
