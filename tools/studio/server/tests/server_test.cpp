// The HTTP layer in process: framing, bodies, streaming, keep-alive and the drain.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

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
  explicit Running(zo_studio::App app) {
    auto l = zo_studio::bind_listener(*zo_studio::SocketAddress::parse("127.0.0.1:0"), false);
    EXPECT_TRUE(l);
    port = l->bound.port;
    server = std::make_unique<zo_studio::HttpServer>(l->fd, std::move(app), 2);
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
