#include "internal/dashboard/http_server.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "internal/log/log.h"

namespace tovra::dashboard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::chrono::seconds kLingerFor{1};
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool IsHTTPError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

Error ListenError(const beast::error_code& ec, std::string_view addr, std::string_view step) {
  const std::string what = fmt::format("listen tcp {}: {}", addr, step);
  if (ec.category() == boost::system::system_category()) return Error::FromErrno(ec.value(), what);
  return Errorf("{}: {}", what, ec.message());
}

std::string FormatHostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

bool TransientAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

class Conn;

struct HTTPServer::Core : std::enable_shared_from_this<HTTPServer::Core> {
  Core(HTTPHandler h, HTTPLimits l) : handler(std::move(h)), limits(l) {}
  HTTPHandler handler;
  HTTPLimits limits;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  bool closing = false;
  bool listened = false;
  bool served = false;
  std::string host;
  int port = 0;
  std::string addr;
  std::function<void(const Error&)> on_serve_error;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::thread accept_thread;

  void Accept();
  void Remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
};

// One connection, served on its own thread with an I/O context of its own:
// the handler runs on that thread between the reads and writes.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(HTTPServer::Core& core, const tcp& proto, int fd) : core_(core), stream_(ioc_), buffer_() {
    beast::error_code ec;
    stream_.socket().assign(proto, fd, ec);
    if (ec) ::close(fd);
    fd_ = fd;
  }

  void Run();
  void Linger();

  // From the server's shutdown: ends the connection's pending and later I/O.
  // The posted step holds the connection weakly: it sits in the
  // connection's own I/O context, and one posted after the connection's
  // last run would otherwise keep the connection (and so itself) alive.
  void PostClose() {
    asio::post(ioc_, [weak = weak_from_this()] {
      const std::shared_ptr<Conn> self = weak.lock();
      if (!self) return;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.socket().close(ignored);
    });
  }

  // Runs the steps posted to the connection's context while no I/O is in
  // progress (the server's close of a connection whose handler waits).
  void RunPosted() {
    ioc_.restart();
    ioc_.poll();
  }

  bool idle = false;  // under core.mu: waiting for the next request

  template <class Init>
  beast::error_code Await(Init&& init) {
    beast::error_code result = asio::error::operation_aborted;
    init([&result](beast::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  beast::tcp_stream& stream() { return stream_; }
  int fd() const { return fd_; }

 private:
  void SimpleAnswer(int status, std::string_view body, std::chrono::steady_clock::time_point deadline);

  HTTPServer::Core& core_;
  asio::io_context ioc_{1};
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  int fd_ = -1;
};

namespace {

// The writer of one answer on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, unsigned version, bool head, bool keep_alive,
             std::chrono::steady_clock::time_point deadline)
      : conn_(conn), version_(version), head_(head), keep_alive_(keep_alive), deadline_(deadline) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    fields_.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
  }
  void WriteHeader(int status) override {
    if (status_set_) return;
    status_set_ = true;
    status_ = status;
  }
  bool Write(std::string_view bytes) override {
    if (failed_) return false;
    buf_.append(bytes);
    return true;
  }
  bool Flush() override {
    if (failed_) return false;
    // Past the write time-out nothing more is sent: a live stream ends with
    // the first message after it (a write the socket takes at once would
    // otherwise beat the expired timer).
    if (std::chrono::steady_clock::now() >= deadline_) {
      failed_ = true;
      return false;
    }
    if (!header_sent_) {
      http::response<http::empty_body> res;
      Fill(res);
      res.chunked(true);
      http::response_serializer<http::empty_body> sr(res);
      conn_.stream().expires_at(deadline_);
      if (auto ec = conn_.Await([&](auto&& h) { http::async_write_header(conn_.stream(), sr, h); }); ec) {
        failed_ = true;
        return false;
      }
      header_sent_ = true;
    }
    if (!buf_.empty() && !head_) {
      conn_.stream().expires_at(deadline_);
      auto chunk = http::make_chunk(asio::buffer(buf_));
      if (auto ec = conn_.Await([&](auto&& h) { asio::async_write(conn_.stream(), chunk, h); }); ec) {
        failed_ = true;
        return false;
      }
    }
    buf_.clear();
    return !ClientGone();
  }
  bool ClientGone() override {
    if (failed_) return true;
    // A handler that waits between writes (a live stream) learns here of the
    // server closing its connection.
    conn_.RunPosted();
    if (!conn_.stream().socket().is_open()) return true;
    char c;
    const ssize_t n = ::recv(conn_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    return false;
  }

  // After the handler: the whole answer, or the end of the chunked one.
  void Finish() {
    if (failed_) return;
    if (header_sent_) {
      if (!buf_.empty() && !Flush()) return;
      if (head_) return;
      conn_.stream().expires_at(deadline_);
      auto last = http::make_chunk_last();
      if (auto ec = conn_.Await([&](auto&& h) { asio::async_write(conn_.stream(), last, h); }); ec) failed_ = true;
      return;
    }
    http::response<http::string_body> res;
    Fill(res);
    const std::size_t n = buf_.size();
    res.body() = head_ ? std::string() : std::move(buf_);
    res.content_length(n);
    conn_.stream().expires_at(deadline_);
    if (auto ec = conn_.Await([&](auto&& h) { http::async_write(conn_.stream(), res, h); }); ec) failed_ = true;
  }

  // An answer for a handler that failed before sending anything.
  bool Reset() {
    if (header_sent_) return false;
    fields_ = http::fields();
    status_set_ = false;
    status_ = 200;
    buf_.clear();
    return true;
  }

  bool failed() const { return failed_; }
  bool chunked() const { return header_sent_; }

 private:
  template <class Res>
  void Fill(Res& res) {
    for (const auto& f : fields_) res.set(f.name_string(), f.value());
    res.version(version_);
    res.result(static_cast<unsigned>(status_ >= 100 && status_ <= 999 ? status_ : 500));
    res.keep_alive(keep_alive_);
  }

  Conn& conn_;
  unsigned version_;
  bool head_;
  bool keep_alive_;
  std::chrono::steady_clock::time_point deadline_;
  http::fields fields_;
  int status_ = 200;
  bool status_set_ = false;
  std::string buf_;
  bool header_sent_ = false;
  bool failed_ = false;
};

std::string PeerOf(const tcp::socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  return FormatHostPort(ep.address().to_string(), ep.port());
}

}  // namespace

void Conn::SimpleAnswer(int status, std::string_view body, std::chrono::steady_clock::time_point deadline) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.set(http::field::content_type, kPlain);
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = std::string(body);
  res.prepare_payload();
  stream_.expires_at(deadline);
  (void)Await([&](auto&& h) { http::async_write(stream_, res, h); });
}

void Conn::Run() {
  const std::string peer = PeerOf(stream_.socket());
  bool linger = false;
  for (;;) {
    {
      std::lock_guard lock(core_.mu);
      if (core_.closing) break;
      idle = true;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(core_.limits.max_header_bytes));
    stream_.expires_after(core_.limits.read_timeout);
    beast::error_code ec = Await([&](auto&& h) { http::async_read_header(stream_, buffer_, parser, h); });
    {
      std::lock_guard lock(core_.mu);
      idle = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + core_.limits.write_timeout;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      SimpleAnswer(431, "request header too large\n", deadline);
      linger = true;
      break;
    }
    // Time-outs, resets and a client that left between requests get no answer.
    if (ec && (!IsHTTPError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message)) break;
    if (ec) {
      SimpleAnswer(400, "bad request\n", deadline);
      linger = true;
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.peer = peer;
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool body_failed = false;
    bool continued = false;
    if (!parser.is_done()) {
      req.read_body = [&](std::size_t cap) -> Result<std::string> {
        if (body_failed) return Fail(Error(kErrBodyTooLarge));
        if (parser.is_done()) return parser.get().body();
        if (!continued && beast::iequals(msg[http::field::expect], "100-continue")) {
          continued = true;
          stream_.expires_at(deadline);
          if (auto wec = Await([&](auto&& h) { asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), h); }); wec) {
            body_failed = true;
            return Fail(Errorf("read request body: {}", wec.message()));
          }
        }
        // A declared length over the cap is refused unread.
        if (const auto declared = parser.content_length(); declared && *declared > cap) {
          body_failed = true;
          return Fail(Error(kErrBodyTooLarge));
        }
        parser.body_limit(cap);
        stream_.expires_after(core_.limits.read_timeout);
        auto rec = Await([&](auto&& h) { http::async_read(stream_, buffer_, parser, h); });
        if (rec == http::error::body_limit) {
          body_failed = true;
          return Fail(Error(kErrBodyTooLarge));
        }
        if (rec) {
          body_failed = true;
          return Fail(Errorf("read request body: {}", rec.message()));
        }
        if (parser.get().body().size() > cap) {
          body_failed = true;
          return Fail(Error(kErrBodyTooLarge));
        }
        return parser.get().body();
      };
    }
    bool keep = msg.keep_alive();
    {
      std::lock_guard lock(core_.mu);
      if (core_.closing) keep = false;
    }
    ConnWriter w(*this, msg.version(), msg.method() == http::verb::head, keep, deadline);
    try {
      core_.handler(req, w);
    } catch (const std::exception& e) {
      log::Warn("dashboard: handler of {} failed: {}", req.path, e.what());
      if (!w.Reset()) break;
      w.WriteHeader(500);
      w.SetHeader("Content-Type", kPlain);
      w.Write("internal server error\n");
    }
    // A body the handler left unread closes the connection: the next
    // request would start inside it.
    const bool chunked = w.chunked();
    w.Finish();
    if (!keep || w.failed() || body_failed || !parser.is_done() || chunked) {
      linger = !w.failed();
      break;
    }
  }
  if (linger) Linger();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

// After a last answer the connection reads and drops what the client still
// sends for a moment, so that closing does not reset the connection before
// the client has read the answer.
void Conn::Linger() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
  stream_.expires_after(kLingerFor);
  while (drained < kLingerBytes) {
    std::size_t got = 0;
    beast::error_code ec = Await([&](auto&& h) {
      stream_.async_read_some(asio::buffer(sink), [&got, h = std::move(h)](beast::error_code e, std::size_t n) mutable {
        got = n;
        h(e, n);
      });
    });
    if (ec) break;
    drained += got;
  }
}

void HTTPServer::Core::Accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    Core& core = *self;
    {
      std::lock_guard lock(core.mu);
      if (core.closing || ec == asio::error::operation_aborted) return;
    }
    if (ec) {
      if (!TransientAcceptError(ec)) {
        const Error err = Errorf("accept tcp {}: {}", core.addr, ec.message());
        if (core.on_serve_error) core.on_serve_error(err);
        return;
      }
      // Out of descriptors and the like: try again shortly.
      core.retry.expires_after(kAcceptRetry);
      core.retry.async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec) self->Accept();
      });
      return;
    }
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(core.mu);
      if (core.conns.size() < core.limits.max_connections) {
        const auto proto = sock.local_endpoint(ec).protocol();
        if (!ec) {
          const int fd = sock.release(ec);
          if (!ec) {
            conn = std::make_shared<Conn>(core, proto, fd);
            core.conns.insert(conn);
          }
        }
      }
    }
    if (conn) {
      std::thread([self, conn] {
        conn->Run();
        self->Remove(conn);
      }).detach();
    } else {
      beast::error_code ignored;
      sock.close(ignored);
    }
    core.Accept();
  });
}

HTTPServer::HTTPServer(HTTPHandler handler, HTTPLimits limits)
    : core_(std::make_shared<Core>(std::move(handler), limits)) {}

HTTPServer::~HTTPServer() { Close(); }

Status HTTPServer::Listen(const std::string& host, int port) {
  std::lock_guard lock(core_->mu);
  const std::string addr = FormatHostPort(host, port);
  if (core_->listened || core_->closing) return Fail(Errorf("listen tcp {}: server already started", addr));
  core_->listened = true;
  beast::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail(ListenError(ec, addr, "address"));
  if (port < 0 || port > 65535) return Fail(Errorf("listen tcp {}: invalid port", addr));
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& acc = core_->acceptor;
  if (acc.open(ep.protocol(), ec); ec) return Fail(ListenError(ec, addr, "socket"));
  if (acc.set_option(tcp::acceptor::reuse_address(true), ec); ec) return Fail(ListenError(ec, addr, "setsockopt"));
  if (acc.bind(ep, ec); ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return Fail(ListenError(ec, addr, "bind"));
  }
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return Fail(ListenError(ec, addr, "listen"));
  const auto local = acc.local_endpoint(ec);
  core_->host = host;
  core_->port = ec ? port : local.port();
  core_->addr = FormatHostPort(host, core_->port);
  return {};
}

void HTTPServer::Serve(std::function<void(const Error&)> on_serve_error) {
  std::lock_guard lock(core_->mu);
  if (!core_->listened || core_->served || core_->closing) return;
  core_->served = true;
  core_->on_serve_error = std::move(on_serve_error);
  core_->Accept();
  core_->accept_thread = std::thread([core = core_] {
    try {
      core->ioc.run();
    } catch (const std::exception& e) {
      if (core->on_serve_error) core->on_serve_error(Errorf("serve tcp {}: {}", core->addr, e.what()));
    }
  });
}

std::string HTTPServer::Addr() const {
  std::lock_guard lock(core_->mu);
  return core_->addr;
}

int HTTPServer::Port() const {
  std::lock_guard lock(core_->mu);
  return core_->port;
}

std::size_t HTTPServer::OpenConnections() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

Status HTTPServer::Shutdown(std::chrono::milliseconds grace) {
  Core& core = *core_;
  {
    std::unique_lock lock(core.mu);
    if (core.closing) {
      core.cv.wait(lock, [&] { return core.conns.empty(); });
      return {};
    }
    core.closing = true;
  }
  asio::post(core.ioc, [&core] {
    beast::error_code ignored;
    core.acceptor.close(ignored);
    core.retry.cancel();
  });
  if (core.accept_thread.joinable()) {
    core.accept_thread.join();
  } else {
    beast::error_code ignored;
    core.acceptor.close(ignored);
  }
  Status out;
  std::unique_lock lock(core.mu);
  for (const auto& c : core.conns) {
    if (c->idle) c->PostClose();
  }
  if (!core.cv.wait_for(lock, grace, [&] { return core.conns.empty(); })) {
    out = Fail(Error("context deadline exceeded"));
    for (const auto& c : core.conns) c->PostClose();
  }
  core.cv.wait(lock, [&] { return core.conns.empty(); });
  return out;
}

void HTTPServer::Close() { (void)Shutdown(std::chrono::milliseconds(0)); }

}  // namespace tovra::dashboard
