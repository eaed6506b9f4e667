// The HTTP layer in process: framing, bodies, streaming, keep-alive and the drain.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "zo_studio/api_json.hpp"
#include "zo_studio/api_error.hpp"
#include "zo_studio/router.hpp"
#include "zo_studio/server.hpp"
#include "zo_studio/startup.hpp"

namespace {

struct Running {
  std::unique_ptr<zo_studio::HttpServer> server;
  std::thread thread;
  std::uint16_t port = 0;
  explicit Running(zo_studio::App app, zo_studio::ConnectionLimits limits = {}) {
    auto l = zo_studio::bind_listener(*zo_studio::SocketAddress::parse("127.0.0.1:0"), false);
    EXPECT_TRUE(l);
    port = l->bound.port;
    server = std::make_unique<zo_studio::HttpServer>(l->fd, std::move(app), 2, limits);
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

// What the peer sends until `body` ends it (reads bounded, so a silent peer gives up).
std::string read_answer(int fd, std::string_view body) {
  zo_test::bound_reads(fd, 20);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (!out.ends_with(body) && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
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

TEST(Server, ConnectionsBeyondTheCapAreRefusedUntilStalledOnesAreClosed) {
  zo_test::TempDir web;
  web.write("index.html", "home");
  // Far more than the socket buffers of both ends hold.
  web.write("big.bin", std::string(24 * 1024 * 1024, 'b'));
  const std::string home = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Row {
    const char* label;
    std::string sent;
  } rows[] = {
      {"nothing sent", ""},
      {"answer never read", "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    zo_studio::ConnectionLimits limits;
    limits.header = limits.write = milliseconds(1000);
    limits.max_connections = 2;
    Running r(zo_studio::make_router(std::make_shared<zo_studio::RouteTable>(), web.path), limits);
    // The two places: a client at work on a kept-alive connection, and the stalled one.
    int active = connect_to(r.port);
    send_all(active, home);
    EXPECT_TRUE(read_answer(active, "home").starts_with("HTTP/1.1 200 "));
    int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(r.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    send_all(stalled, row.sent);

    // One more is closed unserved; the active client is still served.
    EXPECT_EQ(zo_test::http_exchange(r.port, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n").value_or("?"),
              "");
    send_all(active, home);
    EXPECT_TRUE(read_answer(active, "home").starts_with("HTTP/1.1 200 "));
    // Once the stalled one is closed at its limit, its place serves others.
    EXPECT_TRUE(zo_test::eventually([&] { return served(r.port); }, 20));
    close(stalled);
    close(active);
  }
}

TEST(Server, ConnectionCapKeepsThreeQuartersOfTheDescriptors) {
  const std::pair<std::uint64_t, std::size_t> rows[] = {
      {0, 1}, {3, 1}, {256, 64}, {1023, 255}, {1024, 256}, {1 << 20, 256},
  };
  for (auto [descriptors, cap] : rows) {
    SCOPED_TRACE(descriptors);
    EXPECT_EQ(zo_studio::ConnectionLimits::within(descriptors).max_connections, cap);
  }
}
