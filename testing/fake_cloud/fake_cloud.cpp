#include "fake_cloud.hpp"

#include "zo_contracts/json/record.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <strings.h>
#include <thread>

namespace zo_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using zo_contracts::json::Value;

std::string CloudRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

bool CloudRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  return false;
}

Value CloudRequest::json() const {
  auto v = zo_contracts::json::parse_value(body);
  return v ? std::move(*v) : Value();
}

CloudReply CloudReply::json(const Value& v, unsigned status) {
  return CloudReply{status, zo_contracts::json::write_value(v).value_or("null"), {}, {}};
}

CloudReply CloudReply::text(std::string body, unsigned status) {
  return CloudReply{status, std::move(body), {{"Content-Type", "text/plain"}}, {}};
}

CloudReply CloudReply::error(unsigned status, std::string_view code, std::string_view message) {
  Value o = Value::object();
  o.set("code", Value(std::string(code)));
  o.set("message", Value(std::string(message)));
  o.set("details", Value());
  return json(o, status);
}

CloudReply CloudReply::redirect(std::string location, unsigned status) {
  return CloudReply{status, "", {{"Location", std::move(location)}}, {}};
}

struct FakeCloud::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mutex;
  Handler handler;
  std::vector<CloudRequest> received;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping{false};

  void serve(std::shared_ptr<tcp::socket> socket) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1024ull * 1024 * 1024);
      http::read(*socket, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      CloudRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      Handler h;
      {
        std::lock_guard lock(mutex);
        received.push_back(r);
        h = handler;
      }
      CloudReply reply = h ? h(r) : CloudReply::error(404, "not_found", "no handler");
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      bool typed = false;
      for (const auto& [k, v] : reply.headers) {
        res.set(k, v);
        if (::strcasecmp(k.c_str(), "content-type") == 0) typed = true;
      }
      if (!typed) res.set(http::field::content_type, "application/json");
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(*socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept_loop() {
    while (!stopping) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      if (ec || stopping) break;
      std::lock_guard lock(mutex);
      sockets.push_back(socket);
      workers.emplace_back([this, socket] { serve(socket); });
    }
  }
};

FakeCloud::FakeCloud(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeCloud::~FakeCloud() {
  impl_->stopping = true;
  beast::error_code ec;
  // Wake the blocked accept with a connection of our own, then close everything.
  {
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->sockets) {
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

unsigned short FakeCloud::port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeCloud::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<CloudRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<CloudRequest> FakeCloud::requests_to(std::string_view prefix) const {
  std::vector<CloudRequest> out;
  for (auto& r : requests())
    if (std::string_view(r.target).starts_with(prefix)) out.push_back(std::move(r));
  return out;
}

void FakeCloud::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

FakeCloud::Handler with_bearer(std::string token, FakeCloud::Handler next) {
  return [token = std::move(token), next = std::move(next)](const CloudRequest& r) {
    if (r.target != "/healthz" && r.header("Authorization") != "Bearer " + token)
      return CloudReply::error(401, "unauthorized", "未登录");
    return next ? next(r) : CloudReply::json(Value());
  };
}

}  // namespace zo_test
