#include "internal/otelrecv/http_endpoint.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/otelrecv/drop_reasons.h"
#include "internal/otelrecv/receiver_core.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/quote.h"
#include "internal/textutil/cut.h"

namespace tovra::otelrecv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::chrono::seconds kReadHeaderTimeout{10};
constexpr std::chrono::seconds kReadTimeout{30};
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::size_t kDrainAfterAnswer = 256 * 1024;
constexpr int kIOThreads = 4;

const std::array<Refusal, 13> kRefusals = {{
    {"", 500, "request refused", true},
    {"browser_origin", 403,
     "refused: a request with an Origin header comes from a browser, and this receiver serves OTLP exporters only",
     true},
    {"host_not_loopback", 403, "refused: the Host header must name a loopback address (127.0.0.1, ::1 or localhost)",
     true},
    {"unknown_path", 404, "not an OTLP/HTTP export path: POST /v1/logs, /v1/traces or /v1/metrics", true},
    {"method_not_allowed", 405, "method not allowed: OTLP/HTTP exports are POST", true},
    {"unsupported_content_type", 415, "unsupported Content-Type: send application/x-protobuf or application/json",
     true},
    {"unsupported_content_encoding", 415, "unsupported Content-Encoding: this receiver reads identity and gzip only",
     true},
    {"in_flight_cap", 503, "too many requests in flight; retry", false},
    {"body_too_large", 413, "payload too large", true},
    {"body_read_failed", 400, "could not read the request body", true},
    {"decompressed_too_large", 413, "payload too large once decompressed", false},
    {"decompress_failed", 400, "the body is not a valid gzip stream", false},
    {"decode_failed", 400, "the body does not decode as this path's OTLP export request", false},
}};

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Cut128(std::string_view s) { return std::string(s.substr(0, textutil::CutIndex(s, 128))); }

HTTPAnswer Plain(int status, std::string_view message, bool close) {
  HTTPAnswer a;
  a.status = status;
  a.content_type = std::string(kPlain);
  a.body = std::string(message) + "\n";
  a.close = close;
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return a;
}

template <class Req, class Resp, class Count, class Step, class Partial>
Result<HTTPAnswer> ExportOne(std::string_view body, Encoding enc, std::size_t& items, Count count, Step step,
                             Partial partial) {
  Req req;
  if (auto st = Unmarshal(enc, body, req); !st) return Fail(st.error());
  const std::int64_t rejected = step(req);
  HTTPAnswer a;
  a.content_type = std::string(ContentTypeOf(enc));
  a.body = std::string(SuccessBody(enc));
  if (rejected > 0) {
    Resp resp;
    partial(resp, rejected);
    if (auto text = Marshal(enc, resp)) a.body = std::move(*text);
  }
  items = count(req);
  return a;
}

}  // namespace

const Refusal& RefusalOf(RefusalKind k) {
  const int i = static_cast<int>(k);
  return kRefusals[i < 0 || i > 12 ? 0 : i];
}

std::optional<std::string> RoutePath(std::string_view p) {
  std::string path(p);
  if (path.empty()) path = "/";
  if (path.front() != '/') path.insert(path.begin(), '/');
  const bool trailing = path.size() > 1 && path.back() == '/';
  // Cleaning: repeated slashes collapse, "." drops, ".." removes the one
  // before, never above the root.
  std::vector<std::string> segs;
  std::size_t i = 1;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const std::string seg = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  std::string cleaned = "/";
  for (std::size_t k = 0; k < segs.size(); ++k) cleaned += (k ? "/" : "") + segs[k];
  if (trailing && cleaned != "/") cleaned += '/';
  // Decoding each segment.
  std::string out;
  std::size_t start = 1;
  while (true) {
    const auto slash = cleaned.find('/', start);
    const std::string_view seg =
        std::string_view(cleaned).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string dec;
    for (std::size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] != '%') {
        dec += seg[k];
        continue;
      }
      if (k + 2 >= seg.size()) return std::nullopt;
      const int hi = Unhex(seg[k + 1]), lo = Unhex(seg[k + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      dec += static_cast<char>(hi * 16 + lo);
      k += 2;
    }
    if (dec.find('/') != std::string::npos) return std::nullopt;
    out += "/" + dec;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string_view> SignalOf(std::string_view route) {
  if (route == "/v1/logs") return "logs";
  if (route == "/v1/traces") return "traces";
  if (route == "/v1/metrics") return "metrics";
  return std::nullopt;
}

bool LoopbackHost(std::string_view host) {
  if (host.empty()) return true;
  std::string h, port;
  if (!SplitHostPort(host, h, port)) {
    h = std::string(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  }
  if (textfmt::EqualFoldASCII(h, "localhost")) return true;
  auto a = netaddr::ParseAddr(h);
  return a && IsLoopbackAddr(*a);
}

Result<HTTPAnswer> ExportHTTP(Receiver::Core& core, std::string_view signal, std::string_view body, Encoding enc,
                              const Peer& peer, std::size_t& items) {
  if (signal == "logs") {
    return ExportOne<otlp_collector_logs::ExportLogsServiceRequest, otlp_collector_logs::ExportLogsServiceResponse>(
        body, enc, items,
        [](const auto& r) {
          std::size_t n = 0;
          for (const auto& rl : r.resource_logs()) {
            for (const auto& sl : rl.scope_logs()) n += static_cast<std::size_t>(sl.log_records_size());
          }
          return n;
        },
        [&](const auto& r) { return core.Process(r, peer); },
        [](auto& resp, std::int64_t n) {
          resp.mutable_partial_success()->set_rejected_log_records(n);
          resp.mutable_partial_success()->set_error_message(std::string(kLogsPartialMessage));
        });
  }
  if (signal == "traces") {
    return ExportOne<otlp_collector_trace::ExportTraceServiceRequest, otlp_collector_trace::ExportTraceServiceResponse>(
        body, enc, items,
        [](const auto& r) {
          std::size_t n = 0;
          for (const auto& rs : r.resource_spans()) {
            for (const auto& ss : rs.scope_spans()) n += static_cast<std::size_t>(ss.spans_size());
          }
          return n;
        },
        [&](const auto& r) { return core.ProcessTrace(r, peer); },
        [](auto& resp, std::int64_t n) {
          resp.mutable_partial_success()->set_rejected_spans(n);
          resp.mutable_partial_success()->set_error_message(std::string(kSpansPartialMessage));
        });
  }
  return ExportOne<otlp_collector_metrics::ExportMetricsServiceRequest,
                   otlp_collector_metrics::ExportMetricsServiceResponse>(
      body, enc, items,
      [](const auto& r) {
        std::size_t n = 0;
        for (const auto& rm : r.resource_metrics()) {
          for (const auto& sm : rm.scope_metrics()) n += static_cast<std::size_t>(sm.metrics_size());
        }
        return n;
      },
      [&](const auto& r) { return core.DropMetrics(r); }, [](auto&, std::int64_t) {});
}

// ---------------------------------------------------------------------------
// The server.

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  explicit Impl(std::weak_ptr<Receiver::Core> c) : core(std::move(c)) {}
  std::weak_ptr<Receiver::Core> core;
  asio::io_context ioc{kIOThreads};
  // The exports' own tasks (admission with its owner lookup, decoding,
  // processing, the sink): one per request in flight, so that a slow sink
  // holds its request only, never the connections' loop.
  asio::thread_pool work{kMaxHTTPInFlight};
  tcp::acceptor acceptor{ioc};
  std::string bound;
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
  int exited = 0;
  bool accept_paused = false;
  bool closing = false;
  std::unordered_map<void*, std::function<void(bool idle_only)>> aborters;
  std::vector<std::thread> threads;
  std::shared_ptr<int> running = std::make_shared<int>(0);

  void Accept();
  void ConnDone(void* key);
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HTTPServer::Impl> srv, tcp::socket sock) : srv_(std::move(srv)), stream_(std::move(sock)) {
    beast::error_code ec;
    const auto r = stream_.socket().remote_endpoint(ec);
    const auto l = stream_.socket().local_endpoint(ec);
    remote_ = EndpointText(r);
    local_ = EndpointText(l);
    peer_ = std::make_shared<ConnPeer>(remote_, LocalEndOf(local_));
  }

  void Begin() { ReadHeader(); }

  // From the server's shutdown: idle_only ends only a connection waiting
  // for its next request.
  void Abort(bool idle_only) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), idle_only] {
      if (idle_only && !self->idle_) return;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

 private:
  static std::string EndpointText(const tcp::endpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(1 << 20);
    parser_->body_limit(boost::none);
    idle_ = true;
    stream_.expires_after(served_ == 0 ? kReadHeaderTimeout : kIdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  std::string SenderLabel(const Peer* p) const {
    if (p != nullptr && p->pid > 0) return fmt::format("pid {}", p->pid);
    auto [cached, ok] = peer_->Peek();
    if (ok && cached.pid > 0) return fmt::format("pid {}", cached.pid);
    return "pid not looked up";
  }

  void Refuse(Receiver::Core& core, RefusalKind kind, std::string_view signal, std::string_view detail,
              const Peer* p) {
    const Refusal& r = RefusalOf(kind);
    const int k = static_cast<int>(kind);
    if (k >= 1 && k <= 12) {
      drops::Record(DropReasons().http_refusal[static_cast<std::size_t>(k)], "");
    }
    logthrottle::Throttle* t = core.http_refusal_log[static_cast<std::size_t>(k >= 0 && k <= 12 ? k : 0)].get();
    if (auto a = logthrottle::Allow(t); a.admitted) {
      const auto& req = parser_->get();
      std::string place = !signal.empty()                     ? fmt::format("{} export", signal)
                          : kind == RefusalKind::kUnknownPath ? std::string("no such path")
                                                              : std::string("before routing");
      std::string reason = r.reason.empty() ? std::string("unclassified loss (an undeclared refusal)")
                                            : fmt::format("otel_http/{}", r.reason);
      std::string line = fmt::format("otelrecv: OTLP/HTTP refused {} {} from {} ({}), {}, counted as {}",
                                     Cut128(req.method_string()), textfmt::QuoteText(Cut128(EscapedPath())), remote_,
                                     SenderLabel(p), place, reason);
      if (!detail.empty()) line += fmt::format(": {}", textfmt::QuoteText(Cut128(detail)));
      if (a.suppressed > 0) line += fmt::format(" (and {} more refusals like it since the last line)", a.suppressed);
      log::Warn("{}", line);
    }
    HTTPAnswer ans = Plain(r.status, r.message, r.closes);
    if (kind == RefusalKind::kMethodNotAllowed) ans.headers.emplace_back("Allow", "POST");
    if (kind == RefusalKind::kInFlightCap) ans.headers.emplace_back("Retry-After", "1");
    Answer(std::move(ans));
  }

  std::string EscapedPath() const {
    const std::string_view t = parser_->get().target();
    return std::string(t.substr(0, t.find('?')));
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ec.category() != http::make_error_code(http::error::bad_method).category()) {
        return Finish();
      }
      // Garbage where a request should be ends only this connection.
      return Answer(Plain(400, "bad request", true));
    }
    auto core = srv_->core.lock();
    if (!core) return Finish();
    const auto& req = parser_->get();
    // 1. Screening.
    if (auto o = req.find(http::field::origin); o != req.end()) {
      return Refuse(*core, RefusalKind::kBrowserOrigin, "", fmt::format("Origin {}", o->value()), nullptr);
    }
    const std::string host(req[http::field::host]);
    if (!LoopbackHost(host)) {
      return Refuse(*core, RefusalKind::kHostNotLoopback, "", fmt::format("Host {}", host), nullptr);
    }
    auto route = RoutePath(EscapedPath());
    std::optional<std::string_view> signal = route ? SignalOf(*route) : std::nullopt;
    if (!signal) return Refuse(*core, RefusalKind::kUnknownPath, "", "", nullptr);
    signal_ = std::string(*signal);
    if (req.method_string() != "POST") return Refuse(*core, RefusalKind::kMethodNotAllowed, signal_, "", nullptr);
    const std::string ct(req[http::field::content_type]);
    enc_ = EncodingOf(ct);
    if (enc_ == Encoding::kUnsupported) {
      return Refuse(*core, RefusalKind::kUnsupportedContentType, signal_, fmt::format("Content-Type {}", ct),
                    nullptr);
    }
    std::string codings;
    for (auto it = req.find(http::field::content_encoding); it != req.end() && it->name() == http::field::content_encoding;
         ++it) {
      if (!codings.empty()) codings += ", ";
      codings += std::string(it->value());
    }
    coding_ = CodingOf(codings);
    if (coding_ == Coding::kUnsupported) {
      return Refuse(*core, RefusalKind::kUnsupportedContentEncoding, signal_,
                    fmt::format("Content-Encoding {}", codings), nullptr);
    }
    // 2. An in-flight slot, given back on every way out.
    if (core->http_in_flight.fetch_add(1) >= kMaxHTTPInFlight) {
      core->http_in_flight.fetch_sub(1);
      return Refuse(*core, RefusalKind::kInFlightCap, signal_, "", nullptr);
    }
    slot_ = core;
    // 3. Admission, on the export's own task.
    asio::post(srv_->work, [self = shared_from_this()] {
      auto c = self->srv_->core.lock();
      if (!c) return;
      self->peer_value_ = c->cfg.peers ? self->peer_->Resolve(*c->cfg.peers, c->facts) : Peer{};
      const Admission adm = c->Admit(self->peer_value_);
      asio::post(self->stream_.get_executor(), [self, adm] { self->AfterAdmit(adm); });
    });
  }

  void AfterAdmit(Admission adm) {
    if (adm == Admission::kUnidentified) {
      HTTPAnswer a = Plain(503, "sender not yet identified; retry", false);
      a.headers.emplace_back("Retry-After", "1");
      return Answer(std::move(a));
    }
    if (adm == Admission::kRefused) {
      return Answer(Plain(401, "sender not admitted: the connection's owner is not root, the console user or a "
                               "logged-in user",
                          true));
    }
    // 4. The body, within its bound (a declared length past it fails at
    // once, a chunked body once it grows past it).
    if (auto len = parser_->content_length(); len && *len > kMaxHTTPBody) {
      auto core = srv_->core.lock();
      if (!core) return Finish();
      return Refuse(*core, RefusalKind::kBodyTooLarge, signal_, "", &peer_value_);
    }
    parser_->body_limit(kMaxHTTPBody);
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    auto core = srv_->core.lock();
    if (!core) return Finish();
    if (ec == http::error::body_limit) {
      return Refuse(*core, RefusalKind::kBodyTooLarge, signal_, "", &peer_value_);
    }
    if (ec) return Refuse(*core, RefusalKind::kBodyReadFailed, signal_, ec.message(), &peer_value_);
    asio::post(srv_->work, [self = shared_from_this()] {
      auto c = self->srv_->core.lock();
      if (!c) return;
      self->Export(*c);
    });
  }

  // Steps 5 to 8 on the export's own task; the answer goes back to the
  // connection's loop.
  void Export(Receiver::Core& core_ref) {
    Receiver::Core* core = &core_ref;
    std::string body = std::move(parser_->get().body());
    const auto answer = [this](HTTPAnswer a) {
      asio::post(stream_.get_executor(), [self = shared_from_this(), a = std::move(a)]() mutable {
        self->Answer(std::move(a));
      });
    };
    const auto refuse = [&](RefusalKind k, std::string detail) {
      asio::post(stream_.get_executor(), [self = shared_from_this(), k, detail = std::move(detail)] {
        auto c = self->srv_->core.lock();
        if (!c) return self->Finish();
        self->Refuse(*c, k, self->signal_, detail, &self->peer_value_);
      });
    };
    try {
      if (coding_ == Coding::kGzip) {
        auto inflated = GunzipBounded(body, kMaxHTTPBody);
        if (!inflated) {
          if (Is(inflated.error(), kErrInflatesPastLimit)) {
            return refuse(RefusalKind::kDecompressedTooLarge, fmt::format("{} bytes of gzip", body.size()));
          }
          return refuse(RefusalKind::kDecompressFailed,
                        fmt::format("{} bytes of gzip: {}", body.size(), inflated.error()));
        }
        body = std::move(*inflated);
      }
      std::size_t items = 0;
      auto ans = ExportHTTP(*core, signal_, body, enc_, peer_value_, items);
      if (!ans) {
        return refuse(RefusalKind::kDecodeFailed, fmt::format("{} bytes of {}", body.size(), ContentTypeOf(enc_)));
      }
      if (items == 0) {
        drops::Record(DropReasons().no_items, "");
        if (auto a = core->http_no_items_log.Allow(); a.admitted) {
          log::Warn(
              "otelrecv: OTLP/HTTP accepted {} bytes of {} at {} from {} ({}) that carried no items, counted as {}/{}: "
              "a body for another signal, or fields this receiver's OTLP version does not know, decode to nothing{}",
              body.size(), ContentTypeOf(enc_), textfmt::QuoteText(Cut128(EscapedPath())), remote_,
              SenderLabel(&peer_value_), "otel_http", "no_items",
              a.suppressed > 0 ? fmt::format(" (and {} more like it since the last line)", a.suppressed) : "");
        }
      }
      answer(std::move(*ans));
    } catch (const std::exception& e) {
      Panic(*core, "std::exception", e.what());
    } catch (...) {
      Panic(*core, "unknown", "");
    }
  }

  void Panic(Receiver::Core& core, std::string_view type, std::string_view what) {
    drops::Record(DropReasons().handler_panic, "");
    if (auto a = core.http_panic_log.Allow(); a.admitted) {
      log::Error("otelrecv: OTLP/HTTP handler panicked serving {} {} from {} ({}), counted as {}/{}: {} {}{}",
                 Cut128(parser_->get().method_string()), textfmt::QuoteText(Cut128(EscapedPath())), remote_,
                 SenderLabel(nullptr), "otel_http", "handler_panic", type, textfmt::QuoteText(Cut128(what)),
                 a.suppressed > 0 ? fmt::format(" (and {} more since the last line)", a.suppressed) : "");
    }
    ReleaseSlot();
    asio::post(stream_.get_executor(),
               [self = shared_from_this()] { self->Answer(Plain(500, "internal error", true)); });
  }

  void ReleaseSlot() {
    if (auto c = slot_.lock()) c->http_in_flight.fetch_sub(1);
    slot_.reset();
  }

  void Answer(HTTPAnswer a) {
    ReleaseSlot();
    res_.emplace();
    res_->version(parser_ ? parser_->get().version() : 11);
    res_->result(static_cast<unsigned>(a.status));
    res_->set(http::field::content_type, a.content_type);
    for (auto& [k, v] : a.headers) res_->set(k, v);
    close_ = a.close || !parser_ || !parser_->get().keep_alive();
    if (a.close) res_->set(http::field::connection, "close");
    res_->keep_alive(!close_);
    res_->body() = std::move(a.body);
    res_->prepare_payload();
    stream_.expires_after(kReadTimeout);
    http::async_write(stream_, *res_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    served_++;
    if (ec || close_) return Linger();
    // A body the answer did not need is read and dropped before the next
    // request, when it is small.
    if (!parser_->is_done()) {
      parser_->body_limit(kDrainAfterAnswer);
      stream_.expires_after(kReadTimeout);
      http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec2, std::size_t) {
        if (ec2) return self->Finish();
        self->ReadHeader();
      });
      return;
    }
    ReadHeader();
  }

  // After a closing answer: stop sending and read what the client still
  // sends for a moment, so that closing does not reset the connection
  // before the client has read the answer.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(1));
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainAfterAnswer) return self->Finish();
      self->Linger();
    });
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    ReleaseSlot();
    beast::error_code ignored;
    stream_.socket().close(ignored);
    srv_->ConnDone(this);
  }

  std::shared_ptr<HTTPServer::Impl> srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  std::string remote_, local_;
  std::shared_ptr<ConnPeer> peer_;
  Peer peer_value_;
  std::string signal_;
  Encoding enc_ = Encoding::kUnsupported;
  Coding coding_ = Coding::kIdentity;
  std::weak_ptr<Receiver::Core> slot_;
  bool close_ = false;
  bool idle_ = true;
  bool finished_ = false;
  int served_ = 0;
  std::array<char, 4096> drain_{};
  std::size_t drained_ = 0;
};

}  // namespace

void HTTPServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    std::unique_lock lk(self->mu);
    if (self->closing) return;
    if (!ec) {
      auto conn = std::make_shared<Conn>(self, std::move(sock));
      std::weak_ptr<Conn> weak = conn;
      self->aborters[conn.get()] = [weak](bool idle_only) {
        if (auto c = weak.lock()) c->Abort(idle_only);
      };
      self->open++;
      lk.unlock();
      conn->Begin();
      lk.lock();
    }
    // At most 128 open: the next accept waits for a free place.
    if (self->open >= kMaxOpenConns) {
      self->accept_paused = true;
      return;
    }
    lk.unlock();
    self->Accept();
  });
}

void HTTPServer::Impl::ConnDone(void* key) {
  bool resume = false;
  {
    std::lock_guard lk(mu);
    aborters.erase(key);
    open--;
    if (accept_paused && !closing && open < kMaxOpenConns) {
      accept_paused = false;
      resume = true;
    }
    cv.notify_all();
  }
  if (resume) Accept();
}

HTTPServer::HTTPServer(std::weak_ptr<Receiver::Core> core) : impl_(std::make_shared<Impl>(std::move(core))) {}

HTTPServer::~HTTPServer() { Close(); }

Status HTTPServer::Listen(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return Fail(Error(fmt::format("address {}: missing port in address", addr)));
  if (host.empty() || textfmt::EqualFoldASCII(host, "localhost")) host = "127.0.0.1";
  beast::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail(Error(fmt::format("lookup {}: no such host", host)));
  int p = 0;
  try {
    p = std::stoi(port);
  } catch (...) {
    return Fail(Error(fmt::format("address {}: invalid port", addr)));
  }
  const tcp::endpoint ep(ip, static_cast<unsigned short>(p));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return Fail(Error(fmt::format("listen tcp {}: {}", addr, ec.message())));
  }
  const auto local = acc.local_endpoint(ec);
  impl_->bound = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                         : fmt::format("{}:{}", local.address().to_string(), local.port());
  return {};
}

std::string HTTPServer::BoundAddr() const { return impl_->bound; }

void HTTPServer::Serve() {
  if (!impl_->acceptor.is_open() || !impl_->threads.empty()) return;
  impl_->Accept();
  for (int i = 0; i < kIOThreads; ++i) {
    impl_->threads.emplace_back([impl = impl_] {
      impl->ioc.run();
      std::lock_guard lk(impl->mu);
      impl->exited++;
      impl->cv.notify_all();
    });
  }
}

Status HTTPServer::Shutdown(std::chrono::nanoseconds wait) {
  std::unique_lock lk(impl_->mu);
  impl_->closing = true;
  asio::post(impl_->ioc, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (auto& [_, abort] : impl_->aborters) abort(/*idle_only=*/true);
  if (impl_->threads.empty()) return {};
  if (!impl_->cv.wait_for(lk, wait, [this] { return impl_->open == 0; })) {
    return Fail(Error("context deadline exceeded"));
  }
  return {};
}

void HTTPServer::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closing = true;
    for (auto& [_, abort] : impl_->aborters) abort(/*idle_only=*/false);
    threads = std::move(impl_->threads);
  }
  impl_->ioc.stop();
  // A thread still inside a handler after a moment is left to finish on
  // its own; it holds what it uses.
  bool all = false;
  {
    std::unique_lock lk(impl_->mu);
    all = impl_->cv.wait_for(lk, std::chrono::seconds(1),
                             [&] { return impl_->exited >= static_cast<int>(threads.size()); });
  }
  for (auto& t : threads) {
    if (all && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else {
      t.detach();
    }
  }
  bool idle = false;
  {
    std::lock_guard lk(impl_->mu);
    idle = impl_->open == 0;
  }
  if (all) {
    // Handlers still queued when the loop stopped hold the server's state
    // (the pending accept holds it, and it holds the loop): run them out,
    // now that the acceptor and every connection are closed, so that the
    // state is freed with its last holder.
    impl_->ioc.restart();
    impl_->ioc.poll();
  }
  if (idle) {
    impl_->work.join();
  } else {
    // A handler is still running on an export task: the server's state is
    // kept for it for good, so that it is never torn down under (or by) it.
    static std::mutex kept_mu;
    static std::vector<std::shared_ptr<Impl>>* kept = new std::vector<std::shared_ptr<Impl>>;
    std::lock_guard lk(kept_mu);
    kept->push_back(impl_);
  }
}

}  // namespace tovra::otelrecv
