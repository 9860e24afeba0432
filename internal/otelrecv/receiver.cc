#include "internal/otelrecv/receiver.h"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/otelrecv/drop_reasons.h"
#include "internal/otelrecv/http_endpoint.h"
#include "internal/otelrecv/mapping.h"
#include "internal/otelrecv/receiver_core.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/quote.h"
#include "internal/textutil/cut.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace tovra::otelrecv {
namespace {

constexpr std::chrono::seconds kThrottleEvery{10};

std::string HeldBack(std::int64_t n, std::string_view form) {
  return n > 0 ? fmt::format(fmt::runtime(form), n) : std::string();
}

grpc::Status AdmissionStatus(Admission a) {
  if (a == Admission::kUnidentified) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "otelrecv: sender not yet identified; retry");
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      "otelrecv: sender not admitted: the connection's owner is not root, the console user or a "
                      "logged-in user");
}

class LogsSvc final : public otlp_collector_logs::LogsService::Service {
 public:
  explicit LogsSvc(Receiver::Core* c) : c_(c) {}
  grpc::Status Export(grpc::ServerContext* ctx, const otlp_collector_logs::ExportLogsServiceRequest* req,
                      otlp_collector_logs::ExportLogsServiceResponse* resp) override {
    const Peer p = c_->PeerOfGRPC(ctx->peer());
    if (auto a = c_->Admit(p); a != Admission::kOK) return AdmissionStatus(a);
    if (const std::int64_t n = c_->Process(*req, p); n > 0) {
      resp->mutable_partial_success()->set_rejected_log_records(n);
      resp->mutable_partial_success()->set_error_message(std::string(kLogsPartialMessage));
    }
    return grpc::Status::OK;
  }

 private:
  Receiver::Core* c_;
};

class TraceSvc final : public otlp_collector_trace::TraceService::Service {
 public:
  explicit TraceSvc(Receiver::Core* c) : c_(c) {}
  grpc::Status Export(grpc::ServerContext* ctx, const otlp_collector_trace::ExportTraceServiceRequest* req,
                      otlp_collector_trace::ExportTraceServiceResponse* resp) override {
    const Peer p = c_->PeerOfGRPC(ctx->peer());
    if (auto a = c_->Admit(p); a != Admission::kOK) return AdmissionStatus(a);
    if (const std::int64_t n = c_->ProcessTrace(*req, p); n > 0) {
      resp->mutable_partial_success()->set_rejected_spans(n);
      resp->mutable_partial_success()->set_error_message(std::string(kSpansPartialMessage));
    }
    return grpc::Status::OK;
  }

 private:
  Receiver::Core* c_;
};

class MetricsSvc final : public otlp_collector_metrics::MetricsService::Service {
 public:
  explicit MetricsSvc(Receiver::Core* c) : c_(c) {}
  grpc::Status Export(grpc::ServerContext* ctx, const otlp_collector_metrics::ExportMetricsServiceRequest* req,
                      otlp_collector_metrics::ExportMetricsServiceResponse*) override {
    const Peer p = c_->PeerOfGRPC(ctx->peer());
    if (auto a = c_->Admit(p); a != Admission::kOK) return AdmissionStatus(a);
    c_->DropMetrics(*req);
    return grpc::Status::OK;
  }

 private:
  Receiver::Core* c_;
};

// Every call of a method no registered service serves.
class UnknownSvc final : public grpc::CallbackGenericService {
 public:
  explicit UnknownSvc(Receiver::Core* c) : c_(c) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    const std::string method = ctx->method();
    drops::Record(DropReasons().unknown_service, "");
    if (auto a = c_->grpc_unknown_log.Allow(); a.admitted) {
      const std::string cut(method.substr(0, textutil::CutIndex(method, 128)));
      log::Warn("otelrecv: OTLP/gRPC refused a call to {}, which this receiver does not serve, counted as {}/{}{}",
                textfmt::QuoteText(cut), "otel_grpc", "unknown_service",
                HeldBack(a.suppressed, " (and {} more since the last line)"));
    }
    class Refuse final : public grpc::ServerGenericBidiReactor {
     public:
      void OnDone() override { delete this; }
    };
    auto* r = new Refuse;
    r->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                           fmt::format("otelrecv: {} is not served: this receiver serves the OTLP logs, trace and "
                                       "metrics services",
                                       method)));
    return r;
  }

 private:
  Receiver::Core* c_;
};

}  // namespace

Status RequireLoopback(std::string_view addr) {
  if (addr.empty()) return {};
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) {
    return Fail(Error(fmt::format("otelrecv: listen address {}: address {}: missing port in address",
                                  textfmt::QuoteText(addr), addr)));
  }
  if (textfmt::EqualFoldASCII(host, "localhost")) return {};
  if (auto a = netaddr::ParseAddr(host); a && IsLoopbackAddr(*a)) return {};
  return Fail(Error(fmt::format(
      "otelrecv: listen address {} is not loopback — the OTLP receiver authenticates senders only by the local "
      "process that owns the connection, so it must not be reachable from another host",
      textfmt::QuoteText(addr))));
}

Receiver::Core::Core(Sink s, Config c)
    : cfg(std::move(c)),
      sink(std::move(s)),
      reported([] { return std::chrono::system_clock::now(); }),
      grpc_unknown_log(kThrottleEvery),
      grpc_http1_log(kThrottleEvery),
      http_no_items_log(kThrottleEvery),
      http_panic_log(kThrottleEvery) {
  facts.start_us = cfg.peer_start;
  facts.uid = cfg.peer_uid;
  for (auto& t : http_refusal_log) t = std::make_unique<logthrottle::Throttle>(kThrottleEvery);
  (void)DropReasons();
}

Receiver::Core::~Core() = default;

Admission Receiver::Core::Admit(const Peer& p) {
  const Reasons& R = DropReasons();
  if (!p.established) {
    drops::Record(R.peer_refused_unresolved, "");
    return Admission::kUnidentified;
  }
  const bool uid_ok = cfg.admit_uid ? cfg.admit_uid(p.uid) : (p.uid == 0 || p.uid == 4294967295u);
  if (p.pid > 0 && p.uid_ok && uid_ok && (!cfg.admit_process || cfg.admit_process(p.pid))) return Admission::kOK;
  refused_batches.fetch_add(1);
  drops::Record(R.peer_refused_untrusted, "");
  return Admission::kRefused;
}

bool Receiver::Core::Take(std::size_t resource_size, std::size_t item_size, const drops::Reason& oversize,
                          const std::function<std::optional<cloud::TovraEvent>()>& map) {
  received.fetch_add(1);
  if (resource_size > kRecordBound || item_size > kRecordBound) {
    drops::Record(oversize, "");
    return false;
  }
  std::optional<cloud::TovraEvent> ev = map();
  if (!ev) return true;
  emitted.fetch_add(1);
  auto src = ev->labels.find("platform_source");
  reported.Observe(ev->platform, src == ev->labels.end() ? std::string_view() : std::string_view(src->second));
  sink(std::move(*ev));
  return true;
}

std::int64_t Receiver::Core::Process(const otlp_collector_logs::ExportLogsServiceRequest& req, const Peer& p) {
  std::int64_t rejected = 0;
  for (const auto& rl : req.resource_logs()) {
    const std::size_t res_size = rl.resource().ByteSizeLong();
    const TextMap res = AttrsToStringMap(rl.resource().attributes());
    for (const auto& sl : rl.scope_logs()) {
      for (const auto& rec : sl.log_records()) {
        if (!Take(res_size, rec.ByteSizeLong(), DropReasons().record_oversize,
                  [&] { return MapLogRecord(res, rec, cfg.org_id, cfg.sessions.get(), p); })) {
          rejected++;
        }
      }
    }
  }
  return rejected;
}

std::int64_t Receiver::Core::ProcessTrace(const otlp_collector_trace::ExportTraceServiceRequest& req, const Peer& p) {
  std::int64_t rejected = 0;
  for (const auto& rs : req.resource_spans()) {
    const std::size_t res_size = rs.resource().ByteSizeLong();
    const TextMap res = AttrsToStringMap(rs.resource().attributes());
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& span : ss.spans()) {
        if (!Take(res_size, span.ByteSizeLong(), DropReasons().span_oversize,
                  [&] { return MapSpan(res, span, cfg.org_id, cfg.sessions.get(), p); })) {
          rejected++;
        }
      }
    }
  }
  return rejected;
}

std::int64_t Receiver::Core::DropMetrics(const otlp_collector_metrics::ExportMetricsServiceRequest& req) {
  std::uint64_t n = 0;
  for (const auto& rm : req.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) n += static_cast<std::uint64_t>(sm.metrics_size());
  }
  dropped_metrics.fetch_add(n);
  return 0;
}

Peer Receiver::Core::PeerOfGRPC(std::string_view text) {
  // Connections we handed over carry their descriptor as the peer text.
  if (text.starts_with("fd:")) {
    int fd = -1;
    try {
      fd = std::stoi(std::string(text.substr(3)));
    } catch (...) {
    }
    if (fd >= 0 && grpc_conns) {
      if (auto cp = grpc_conns->Find(fd)) return cfg.peers ? cp->Resolve(*cfg.peers, facts) : Peer{};
    }
    return Peer{};
  }
  std::string_view rest = text;
  if (rest.starts_with("ipv4:")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("ipv6:")) {
    rest.remove_prefix(5);
  } else {
    return Peer{};
  }
  return PeerFromRemoteAddr(cfg.peers.get(), facts, rest, pidlookup::Endpoint{});
}

Receiver::Receiver(Sink sink, Config cfg) : core_(std::make_shared<Core>(std::move(sink), std::move(cfg))) {}

Receiver::~Receiver() = default;

Status Receiver::Start(const task::Context&) {
  Core& c = *core_;
  if (!c.sink) return Fail(Error("otelrecv: nil sink"));
  if (!c.cfg.sessions) {
    log::Warn(
        "otelrecv: no session resolver wired — OTel records will not join tracked sessions (every event labelled "
        "otel.session.join=unjoined)");
  }
  if (c.cfg.sessions && !c.cfg.peers) {
    return Fail(Error(
        "otelrecv: a session resolver is wired without a peer resolver — records would join tracked sessions on a "
        "caller-supplied session id with no check that the sender owns it; wire Config.Peers"));
  }
  if (!c.cfg.peers && (!c.cfg.grpc_addr.empty() || !c.cfg.http_addr.empty())) {
    return Fail(Error(
        "otelrecv: a listener is configured without a peer resolver — no sender could be identified, so every batch "
        "would be refused at admission; wire Config.Peers"));
  }
  std::string grpc_addr = c.cfg.grpc_addr, http_addr = c.cfg.http_addr;
  if (auto st = RequireLoopback(grpc_addr); !st) {
    log::Error("otelrecv: OTLP/gRPC listener NOT STARTED: {}", st.error());
    std::lock_guard lk(c.mu);
    c.refused.push_back(st.error().Text());
    grpc_addr.clear();
  }
  if (auto st = RequireLoopback(http_addr); !st) {
    log::Error("otelrecv: OTLP/HTTP listener NOT STARTED: {}", st.error());
    std::lock_guard lk(c.mu);
    c.refused.push_back(st.error().Text());
    http_addr.clear();
  }

  if (!grpc_addr.empty()) {
    auto conns = std::make_shared<ConnSet>();
    std::weak_ptr<Core> weak = core_;
    auto accept = std::make_unique<GRPCAcceptLoop>(
        conns,
        [weak](int fd) {
          auto core = weak.lock();
          if (!core || !core->grpc_server) {
            ::close(fd);
            return;
          }
          grpc::AddInsecureChannelFromFd(core->grpc_server.get(), fd);
        },
        [weak](std::string_view local, std::string_view remote) {
          drops::Record(DropReasons().http1_request, "");
          auto core = weak.lock();
          if (!core) return;
          if (auto a = core->grpc_http1_log.Allow(); a.admitted) {
            log::Warn(
                "otelrecv: an HTTP/1.x request reached the OTLP/gRPC listener {} from {}, counted as {}/{}: an "
                "OTLP/HTTP exporter pointed at the gRPC port gets \"malformed HTTP response\"; point it at the "
                "OTLP/HTTP listener, or set its protocol to grpc{}",
                local, remote, "otel_grpc", "http1_request",
                HeldBack(a.suppressed, " (and {} more since the last line)"));
          }
        });
    if (auto st = accept->Listen(grpc_addr); !st) {
      return Fail(Wrap(st.error(), fmt::format("otelrecv: grpc listen {}", grpc_addr)));
    }
    grpc::ServerBuilder b;
    b.SetMaxReceiveMessageSize(kMaxGRPCMessage);
    grpc::ResourceQuota quota("otelrecv");
    quota.Resize(kGRPCMemoryQuota);
    b.SetResourceQuota(quota);
    b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConn);
    c.grpc_services.push_back(std::make_unique<LogsSvc>(&c));
    c.grpc_services.push_back(std::make_unique<TraceSvc>(&c));
    c.grpc_services.push_back(std::make_unique<MetricsSvc>(&c));
    for (auto& s : c.grpc_services) b.RegisterService(s.get());
    c.grpc_unknown = std::make_unique<UnknownSvc>(&c);
    b.RegisterCallbackGenericService(c.grpc_unknown.get());
    c.grpc_server = b.BuildAndStart();
    if (!c.grpc_server) return Fail(Error(fmt::format("otelrecv: grpc listen {}: the server did not start", grpc_addr)));
    c.grpc_conns = conns;
    c.grpc_bound = accept->BoundAddr();
    c.grpc_accept = std::move(accept);
    log::Info("otelrecv: OTLP/gRPC listening on {}", c.grpc_bound);
    c.grpc_accept->Serve();
  }

  if (!http_addr.empty()) {
    c.http_server = std::make_shared<HTTPServer>(core_);
    if (auto st = c.http_server->Listen(http_addr); !st) {
      return Fail(Wrap(st.error(), fmt::format("otelrecv: http listen {}", http_addr)));
    }
    c.http_bound = c.http_server->BoundAddr();
    log::Info("otelrecv: OTLP/HTTP listening on {}", c.http_bound);
    c.http_server->Serve();
  }
  return {};
}

namespace {

// A task that signals when it returns; shared by the waiter and the task.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [this] { return done; });
  }
  void Signal() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
};

}  // namespace

Status Receiver::Stop() {
  std::shared_ptr<Core> core = core_;
  std::vector<std::string> errs;
  if (core->grpc_server) {
    if (core->grpc_accept) core->grpc_accept->Stop();
    auto done = std::make_shared<Done>();
    // The task owns the core (server, connection set, services): when it is
    // abandoned it still holds what the stuck handler uses.
    std::thread([core, done] {
      core->grpc_server->Shutdown();
      done->Signal();
    }).detach();
    if (!done->WaitFor(kGracefulStopWait)) {
      const int n = core->grpc_conns ? core->grpc_conns->CloseAll() : 0;
      if (done->WaitFor(kGracefulStopWait)) {
        errs.push_back(fmt::format(
            "otelrecv: GracefulStop had not finished {} after it began; closed the {} gRPC connection(s) still open",
            "2s", n));
      } else {
        errs.push_back(fmt::format(
            "otelrecv: GracefulStop had not finished {} after it began; closed the {} gRPC connection(s) still open, "
            "and {} later a handler was still running: abandoned it",
            "2s", n, "2s"));
      }
    }
  }
  if (core->http_server) {
    if (auto st = core->http_server->Shutdown(kHTTPShutdownWait); !st) {
      errs.push_back(fmt::format(
          "otelrecv: OTLP/HTTP Shutdown had not finished {} after it began ({}); closed every connection, and a "
          "handler may still be running",
          "5s", st.error()));
    }
    core->http_server->Close();
  }
  if (errs.empty()) return {};
  std::string joined;
  for (const auto& e : errs) {
    if (!joined.empty()) joined += '\n';
    joined += e;
  }
  return Fail(Error(joined));
}

std::string Receiver::GRPCListenAddr() const { return core_->grpc_bound; }
std::string Receiver::HTTPListenAddr() const { return core_->http_bound; }
std::pair<std::uint64_t, std::uint64_t> Receiver::Stats() const {
  return {core_->received.load(), core_->emitted.load()};
}
std::uint64_t Receiver::Refused() const { return core_->refused_batches.load(); }
std::uint64_t Receiver::MetricsDropped() const { return core_->dropped_metrics.load(); }
std::vector<std::string> Receiver::RefusedListeners() const {
  std::lock_guard lk(core_->mu);
  return core_->refused;
}
std::vector<std::string> Receiver::ReportedPlatforms(std::chrono::nanoseconds window) const {
  return core_->reported.Within(window);
}
Admission Receiver::Admit(const Peer& p) { return core_->Admit(p); }
std::int64_t Receiver::Process(const otlp_collector_logs::ExportLogsServiceRequest& req, const Peer& p) {
  return core_->Process(req, p);
}
std::int64_t Receiver::ProcessTrace(const otlp_collector_trace::ExportTraceServiceRequest& req, const Peer& p) {
  return core_->ProcessTrace(req, p);
}
std::int64_t Receiver::DropMetrics(const otlp_collector_metrics::ExportMetricsServiceRequest& req) {
  return core_->DropMetrics(req);
}

}  // namespace tovra::otelrecv
