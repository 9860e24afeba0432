#include "internal/httpserve/server.h"

#include <array>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "internal/log/log.h"

namespace tovra::httpserve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// After the answer the connection reads and discards what the client still
// sends (a refused body) for a moment, so that closing does not reset the
// connection before the client has read the answer.
constexpr std::chrono::seconds kLingerFor{1};
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

class Conn;

// Everything the server's thread works on; touched only on that thread once
// serving has begun.
struct Loop {
  Loop(Handler h, Limits l) : handler(std::move(h)), limits(l) {}
  Handler handler;
  Limits limits;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool closing = false;
  // Declared after the members above: handlers still queued when the
  // context is destroyed may refer to them.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
};

bool IsHTTPError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Loop& loop, tcp::socket sock)
      : loop_(loop), stream_(std::move(sock)), buffer_(loop.limits.max_header_bytes) {}

  void Begin() {
    parser_.header_limit(static_cast<std::uint32_t>(loop_.limits.max_header_bytes));
    stream_.expires_after(loop_.limits.read_deadline);
    http::async_read_header(stream_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  // From the server's shutdown: ends every pending operation.
  void Abort() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void OnHeader(beast::error_code ec) {
    if (loop_.closing) return Finish();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return Reply({431, std::string(kPlain), "request header too large\n"});
    }
    // Time-outs, resets and a client that left before sending a request get
    // no answer.
    if (ec && (!IsHTTPError(ec) || ec == http::error::end_of_stream)) return Finish();
    if (ec) return Reply({400, std::string(kPlain), "bad request\n"});

    const auto& req = parser_.get();
    if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > loop_.limits.max_header_fields) {
      return Reply({431, std::string(kPlain), "too many request header fields\n"});
    }
    if (req.method() != http::verb::get) {
      allow_get_ = true;
      return Reply({405, std::string(kPlain), "method not allowed\n"});
    }
    if (!parser_.is_done()) return Reply({413, std::string(kPlain), "request body not accepted\n"});

    Request r;
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    Response out;
    try {
      out = loop_.handler(r);
    } catch (...) {
      log::Warn("httpserve: handler of {} failed with an exception", r.path);
      out = {500, std::string(kPlain), "internal server error\n"};
    }
    Reply(std::move(out));
  }

  void Reply(Response out) {
    if (out.status < 100 || out.status > 999) out = {500, std::string(kPlain), "internal server error\n"};
    res_.version(11);
    res_.result(static_cast<unsigned>(out.status));
    res_.set(http::field::content_type, out.content_type.empty() ? std::string(kPlain) : out.content_type);
    res_.set("X-Content-Type-Options", "nosniff");
    if (allow_get_) res_.set(http::field::allow, "GET");
    res_.keep_alive(false);
    res_.body() = std::move(out.body);
    res_.prepare_payload();
    stream_.expires_after(loop_.limits.write_deadline);
    http::async_write(stream_, res_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    if (ec || loop_.closing) return Finish();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerFor);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->loop_.closing || self->drained_ >= kLingerBytes) return self->Finish();
      self->Drain();
    });
  }

  void Finish() {
    stream_.close();
    loop_.conns.erase(this);
  }

  Loop& loop_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> res_;
  bool allow_get_ = false;
  std::array<char, 4096> drain_{};
  std::size_t drained_ = 0;
};

void Accept(Loop& loop) {
  loop.acceptor.async_accept([&loop](beast::error_code ec, tcp::socket sock) {
    if (loop.closing || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of
      // spinning or giving up.
      loop.retry.expires_after(kAcceptRetry);
      loop.retry.async_wait([&loop](beast::error_code wait_ec) {
        if (!wait_ec && !loop.closing) Accept(loop);
      });
      return;
    }
    if (loop.conns.size() >= loop.limits.max_connections) {
      beast::error_code ignored;
      sock.close(ignored);
    } else {
      auto conn = std::make_shared<Conn>(loop, std::move(sock));
      loop.conns.emplace(conn.get(), conn);
      conn->Begin();
    }
    Accept(loop);
  });
}

void CloseAll(Loop& loop) {
  if (loop.closing) return;
  loop.closing = true;
  beast::error_code ignored;
  loop.acceptor.close(ignored);
  loop.retry.cancel();
  auto conns = std::move(loop.conns);
  loop.conns.clear();
  for (auto& [ptr, weak] : conns) {
    if (auto c = weak.lock()) c->Abort();
  }
}

Error ListenError(const beast::error_code& ec, std::string_view addr, std::string_view step) {
  const std::string what = fmt::format("listen tcp {}: {}", addr, step);
  if (ec.category() == boost::system::system_category()) return Error::FromErrno(ec.value(), what);
  return Errorf("{}: {}", what, ec.message());
}

}  // namespace

struct Server::Impl {
  Impl(std::string a, Handler h, Limits l) : addr(std::move(a)), loop(std::move(h), l) {}
  std::string addr;
  Loop loop;
  mutable std::mutex mu;
  bool started = false;
  bool stopped = false;
  std::string bound;
  std::optional<std::stop_callback<std::function<void()>>> on_ctx_done;
  std::thread thread;
};

Server::Server(std::string addr, Handler handler, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(addr), std::move(handler), limits)) {}

Server::~Server() { Stop(); }

Status Server::Start(const task::Context& ctx) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->stopped) return Fail(Error("httpserve: server already started"));
  impl_->started = true;
  auto parsed = ParseLoopbackAddr(impl_->addr);
  if (!parsed) return Fail(parsed.error());
  if (!impl_->loop.handler) return Fail(Error("httpserve: no handler"));

  Loop& loop = impl_->loop;
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address(parsed->host, ec), parsed->port);
  if (ec) return Fail(ListenError(ec, impl_->addr, "address"));
  if (loop.acceptor.open(ep.protocol(), ec); ec) return Fail(ListenError(ec, impl_->addr, "socket"));
  if (loop.acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return Fail(ListenError(ec, impl_->addr, "setsockopt"));
  }
  if (loop.acceptor.bind(ep, ec); ec) return Fail(ListenError(ec, impl_->addr, "bind"));
  if (loop.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(ListenError(ec, impl_->addr, "listen"));
  }
  const auto local = loop.acceptor.local_endpoint(ec);
  impl_->bound = FormatAddr(parsed->host, ec ? parsed->port : local.port());

  Accept(loop);
  impl_->on_ctx_done.emplace(ctx.stop_token(), std::function<void()>([&loop] {
                               asio::post(loop.ioc, [&loop] { CloseAll(loop); });
                             }));
  impl_->thread = std::thread([&loop] {
    try {
      loop.ioc.run();
    } catch (const std::exception& e) {
      log::Error("httpserve: server loop ended: {}", e.what());
    }
  });
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound;
}

void Server::Stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->on_ctx_done.reset();
  if (impl_->thread.joinable()) {
    asio::post(impl_->loop.ioc, [&loop = impl_->loop] { CloseAll(loop); });
    impl_->thread.join();
  } else {
    beast::error_code ignored;
    impl_->loop.acceptor.close(ignored);
  }
}

}  // namespace tovra::httpserve
