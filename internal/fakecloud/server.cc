#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <list>
#include <thread>

#include <fmt/format.h>

#include "internal/fakecloud/fakecloud.h"

namespace tovra::fakecloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int AlpnSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// OpenSSL on the connection's socket itself, as Beast's synchronous stream:
// it reads ahead up to 64 KiB a receive, so a large request body takes a few
// receives and no per-record copies through a stream engine.
class DirectTLS {
 public:
  using executor_type = asio::any_io_executor;
  DirectTLS(SSL* ssl, executor_type ex) : ssl_(ssl), ex_(std::move(ex)) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, b.data(), b.size(), &n) == 1) return n;
      ec = Failure(SSL_get_error(ssl_, 0));
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, b.data(), b.size(), &n) == 1) return n;
      ec = Failure(SSL_get_error(ssl_, 0));
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  static beast::error_code Failure(int why) {
    if (why == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    return asio::error::connection_reset;
  }
  SSL* ssl_;
  executor_type ex_;
};

}  // namespace

std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Recorded::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

struct Server::Impl {
  Server* owner = nullptr;
  Handler handler;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> ssl;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;
  mutable std::mutex mu;
  std::map<std::string, std::deque<Answer>> script;
  std::vector<std::shared_ptr<const Recorded>> requests;
  std::list<std::thread> conn_threads;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping{false};

  static int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    std::string offered;
    bool h1 = false;
    for (unsigned int i = 0; i < inlen;) {
      const unsigned len = in[i];
      std::string proto(reinterpret_cast<const char*>(in + i + 1), len);
      if (!offered.empty()) offered += ',';
      offered += proto;
      if (proto == "http/1.1") {
        h1 = true;
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
      }
      i += 1 + len;
    }
    if (auto* slot = static_cast<std::string*>(SSL_get_ex_data(ssl, AlpnSlot()))) *slot = offered;
    return h1 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
  }

  Answer Route(const Recorded& r) {
    if (handler) {
      if (auto a = handler(r)) return *a;
    }
    std::lock_guard lock(mu);
    auto it = script.find(r.method + " " + r.path);
    if (it == script.end() || it->second.empty()) return Answer{404, {}, "not scripted"};
    Answer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }

  template <class Stream>
  void Serve(Stream& stream, const std::string& alpn, std::size_t conn) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      beast::error_code ec;
      http::read(stream, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      Recorded r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      r.path = r.target.substr(0, r.target.find('?'));
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(req.body());
      r.alpn_offered = alpn;
      r.connection = conn;
      // Recorded before the answer is written, as the tests read it once the
      // answer arrived; the record kept is the one routed (no body copied).
      auto rec = std::make_shared<const Recorded>(std::move(r));
      {
        std::lock_guard lock(mu);
        requests.push_back(rec);
      }
      Answer a = Route(*rec);
      http::response<http::string_body> resp{static_cast<http::status>(a.status), 11};
      bool has_date = false;
      for (const auto& [k, v] : a.headers) {
        resp.insert(k, v);
        if (EqualFold(k, "Date")) has_date = true;
      }
      if (!has_date) resp.set(http::field::date, "Sun, 06 Nov 1994 08:49:37 GMT");
      resp.body() = a.body;
      if (a.status != 204 && a.status != 304) resp.prepare_payload();
      resp.keep_alive(req.keep_alive());
      http::write(stream, resp, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void Connection(std::shared_ptr<tcp::socket> sock, std::size_t conn) {
    if (ssl) {
      // OpenSSL writes with write(2): a client gone early must fail the
      // write (EPIPE), not end the process. A blocked SIGPIPE stays with
      // this thread and ends with it.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      // An answer's head and body go as two records at once.
      beast::error_code nd;
      sock->set_option(tcp::no_delay(true), nd);
      std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(ssl->native_handle()), &SSL_free);
      if (!tls) return;
      SSL_set_fd(tls.get(), sock->native_handle());
      SSL_set_read_ahead(tls.get(), 1);
      SSL_set_default_read_buffer_len(tls.get(), 64 << 10);
      std::string alpn;
      SSL_set_ex_data(tls.get(), AlpnSlot(), &alpn);
      if (SSL_accept(tls.get()) != 1) return;
      DirectTLS stream(tls.get(), sock->get_executor());
      Serve(stream, alpn, conn);
      // Both halves, as a stream's shutdown does: close_notify, then the
      // client's (or its end of stream).
      if (SSL_shutdown(tls.get()) == 0) SSL_shutdown(tls.get());
    } else {
      Serve(*sock, std::string(), conn);
    }
    beast::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  void AcceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor->accept(*sock, ec);
      if (ec || stopping) return;
      const std::size_t conn = ++owner->connections_;
      std::lock_guard lock(mu);
      sockets.push_back(sock);
      conn_threads.emplace_back([this, sock, conn] { Connection(sock, conn); });
    }
  }
};

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->owner = s.get();
  s->impl_->handler = std::move(options.handler);
  s->tls_ = options.tls;
  if (options.tls) {
    if (options.chain) {
      s->chain_ = *options.chain;
    } else {
      auto chain = MakeCertChain(options.dns_names, {"127.0.0.1"});
      if (!chain) return Fail(chain.error());
      s->chain_ = std::move(*chain);
    }
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    ctx->use_certificate_chain(asio::buffer(s->chain_.leaf_pem), ec);
    if (!ec) ctx->use_private_key(asio::buffer(s->chain_.leaf_key_pem), asio::ssl::context::pem, ec);
    if (ec) return Fail(Error("fakecloud: " + ec.message()));
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), &Impl::SelectALPN, nullptr);
    // The cheapest suite a client offers: a bulk push then measures the
    // client, not the stand-in's decryption.
    SSL_CTX_set_ciphersuites(ctx->native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    s->impl_->ssl = std::move(ctx);
  }
  beast::error_code ec;
  auto acc = std::make_unique<tcp::acceptor>(s->impl_->io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error("fakecloud: listen: " + ec.message()));
  s->port_ = acc->local_endpoint().port();
  s->impl_->acceptor = std::move(acc);
  Impl* impl = s->impl_.get();
  impl->accept_thread = std::thread([impl] { impl->AcceptLoop(); });
  return s;
}

Server::~Server() { Stop(); }

std::string Server::Origin() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

void Server::Script(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->script[method + " " + path].push_back(std::move(answer));
}

void Server::ClearScript() {
  std::lock_guard lock(impl_->mu);
  impl_->script.clear();
}

std::vector<Recorded> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  out.reserve(impl_->requests.size());
  for (const auto& r : impl_->requests) out.push_back(*r);
  return out;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void Server::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  beast::error_code ec;
  // Wake the blocked accept by connecting once; it then sees the stop.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  }
  impl_->acceptor->close(ec);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
}

}  // namespace tovra::fakecloud
