/*
 * Serves HTTP, optionally over TLS, with blocking calls on plain threads. The accept thread hands
 * each connection to a worker, which does the handshake if there is one, then reads requests in a
 * loop, records each, asks the handler for a reply and writes it. Tests change the handler and
 * read the records from their own threads, so that state is shared under one mutex. Shutdown
 * depends on order: the accept thread ends first, then the sockets are closed, and only then are
 * the workers joined.
 */
#include "fake_cloud.hpp"

#include "zo_contracts/json/record.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zo_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using zo_contracts::json::Value;

// The first match wins when a header is repeated. The sizes are compared first because strncasecmp
// looks only at the given number of characters, and a stored "Content-Type" would otherwise answer
// to "Content".
std::string CloudRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

// Tells a header sent with an empty value from one that is absent, for which header() gives ""
// alike.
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
  // A value that cannot be written is sent as the text null. No Content-Type is set here, as
  // exchange adds the JSON one when a reply has none.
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

CloudReply CloudReply::repeated(std::string head, std::string piece, std::size_t times, std::string tail) {
  // The head travels as the ordinary body; a `times` above 0 is what makes exchange stream the
  // reply.
  CloudReply r{200, std::move(head), {}, {}};
  r.piece = std::move(piece);
  r.times = times;
  r.tail = std::move(tail);
  return r;
}

namespace {

// A fresh key and a certificate for 127.0.0.1 signed by that key, loaded into `ctx`.
void self_signed(asio::ssl::context& ctx) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make a key and a certificate");
  // The field counts from 0, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago, so a small difference between clocks does not matter, until a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients that connect to an IP address look for it among the subject alternative names.
  // X509_add_ext stores a copy, so the extension is freed here.
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
  }
  // Signing comes last because the signature covers all the fields set above. The context takes
  // its own references to the certificate and the key, so both pointers may release theirs on
  // return.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(ctx.native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get()) != 1)
    throw std::runtime_error("cannot use the self-signed certificate");
}

}  // namespace

struct FakeCloud::Impl {
  // Never run, since all socket calls here block. It is declared before the acceptor and the
  // sockets so that it is destroyed after them.
  asio::io_context io;
  // Empty for plain HTTP. It is filled before the accept thread starts, so workers read it without
  // the lock.
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  // Guards the handler, the recorded requests, keep_bodies, the workers and the sockets once the
  // accept thread runs.
  mutable std::mutex mutex;
  Handler handler;
  std::vector<CloudRequest> received;
  bool keep_bodies = true;
  std::vector<std::thread> workers;
  // Kept until the service is destroyed, so that the destructor can reach a connection whose
  // worker is blocked in a read.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshakes{0};

  void serve(std::shared_ptr<tcp::socket> socket) {
    beast::error_code ec;
    if (!tls) {
      exchange(*socket);
    } else {
      // The stream only refers to the socket, which leaves the destructor able to close it through
      // the shared list.
      asio::ssl::stream<tcp::socket&> stream(*socket, *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        ++handshakes;
        exchange(stream);
      }
    }
    // The list of sockets still holds this one, so letting go of the pointer would not end the
    // connection for the peer.
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }

  // The header with the whole length, then the body in slices, until the peer stops reading.
  template <class Stream>
  void stream_body(Stream& stream, const http::response<http::string_body>& typed, const CloudReply& reply) {
    http::response<http::empty_body> res{typed.result(), typed.version()};
    for (const auto& f : typed) res.set(f.name_string(), f.value());
    // The length is known before anything is built: a body of 1 byte, 3 pieces of 2 and a tail of
    // 1 make 8.
    res.content_length(reply.body.size() + reply.piece.size() * reply.times + reply.tail.size());
    res.keep_alive(false);
    http::response_serializer<http::empty_body> head(res);
    beast::error_code ec;
    http::write_header(stream, head, ec);
    if (ec) return;
    std::string slice;
    // About 64 KiB for each write: a piece of 100 bytes goes out 655 at a time, one above 64 KiB
    // singly. The inner max avoids dividing by 0 for an empty piece.
    const std::size_t per_slice = std::max<std::size_t>(1, (64 * 1024) / std::max<std::size_t>(1, reply.piece.size()));
    for (std::size_t i = 0; i < per_slice; ++i) slice += reply.piece;
    if (!reply.body.empty()) asio::write(stream, asio::buffer(reply.body), ec);
    for (std::size_t sent = 0; !ec && sent < reply.times; sent += per_slice) {
      // The last write may be shorter: 1000 pieces at 655 a slice go out as 655 and 345.
      const std::size_t n = std::min(per_slice, reply.times - sent);
      asio::write(stream, asio::buffer(slice.data(), n * reply.piece.size()), ec);
    }
    if (!ec && !reply.tail.empty()) asio::write(stream, asio::buffer(reply.tail), ec);
  }

  // Requests read and answered on one connection until it ends.
  template <class Stream>
  void exchange(Stream& stream) {
    // Outlives the single request, because a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!stopping) {
      // A parser handles one message only, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(1024ull * 1024 * 1024);
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      CloudRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(req.body());
      // The handler is copied under the lock and called outside it. A slow one then does not hold
      // up other connections, and it may call requests() or set_handler() without deadlock; its
      // own request is already recorded by then.
      Handler h;
      {
        std::lock_guard lock(mutex);
        if (keep_bodies) {
          received.push_back(r);
        } else {
          received.push_back(CloudRequest{r.method, r.target, r.headers, {}});
        }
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
      if (reply.times > 0) {
        stream_body(stream, res, reply);  // ends the connection
        break;
      }
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to follow the assignment of the body.
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) break;
    }
  }

  void accept_loop() {
    while (!stopping) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      // Checked again after the accept because the destructor's own connection ends the wait;
      // leaving here keeps it out of the count.
      if (ec || stopping) break;
      ++connections;
      std::lock_guard lock(mutex);
      sockets.push_back(socket);
      workers.emplace_back([this, socket] { serve(socket); });
    }
  }
};

FakeCloud::FakeCloud(Handler handler, SelfSignedTls) : impl_(std::make_unique<Impl>()) {
  // Has to precede start, whose accept thread may hand over a connection at once.
  impl_->tls.emplace(asio::ssl::context::tls_server);
  self_signed(*impl_->tls);
  start(std::move(handler));
}

FakeCloud::FakeCloud(Handler handler) : impl_(std::make_unique<Impl>()) { start(std::move(handler)); }

void FakeCloud::start(Handler handler) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free one, which port() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the constructor returns, so a client can connect at once, even if the
  // accept thread has not run yet.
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
  // After this join nothing adds to the sockets or workers any more, so the lists taken below are
  // complete.
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->sockets) {
      // Ends reads and writes in which workers are blocked; without it the joins below could wait
      // for as long as a client stays connected.
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    // Moved out so that the joins happen without the lock, which a worker may still need to record
    // a request.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::string FakeCloud::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::size_t FakeCloud::connections() const { return impl_->connections; }

std::size_t FakeCloud::handshakes() const { return impl_->handshakes; }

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
  // requests() returns a copy, so moving entries out of it leaves the record untouched.
  for (auto& r : requests())
    if (std::string_view(r.target).starts_with(prefix)) out.push_back(std::move(r));
  return out;
}

void FakeCloud::keep_bodies(bool keep) {
  std::lock_guard lock(impl_->mutex);
  // Applies to requests recorded from now on; bodies already kept stay.
  impl_->keep_bodies = keep;
}

void FakeCloud::clear() {
  std::lock_guard lock(impl_->mutex);
  // The connection and handshake counts are not reset.
  impl_->received.clear();
}

FakeCloud::Handler with_bearer(std::string token, FakeCloud::Handler next) {
  return [token = std::move(token), next = std::move(next)](const CloudRequest& r) {
    // The target is compared whole, so "/healthz?x=1" needs the token. A missing header reads as
    // "" and is refused.
    if (r.target != "/healthz" && r.header("Authorization") != "Bearer " + token)
      return CloudReply::error(401, "unauthorized", "未登录");
    // Without a `next`, an accepted request gets status 200 and a JSON null.
    return next ? next(r) : CloudReply::json(Value());
  };
}

}  // namespace zo_test
