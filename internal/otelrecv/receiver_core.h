// The state a Receiver's tasks share (package-internal).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloud/event.h"
#include "internal/drops/reason.h"
#include "internal/logthrottle/throttle.h"
#include "internal/otelrecv/grpc_listener.h"
#include "internal/otelrecv/receiver.h"

namespace grpc {
class Server;
class Service;
class CallbackGenericService;
}  // namespace grpc

namespace tovra::otelrecv {

class HTTPServer;

struct Receiver::Core {
  Core(Sink s, Config c);
  ~Core();

  Config cfg;
  Sink sink;
  PeerFacts facts;

  std::atomic<std::uint64_t> received{0}, emitted{0}, dropped_metrics{0}, refused_batches{0};
  otelrecv::ReportedPlatforms reported;

  std::array<std::unique_ptr<logthrottle::Throttle>, 13> http_refusal_log;
  logthrottle::Throttle grpc_unknown_log, grpc_http1_log, http_no_items_log, http_panic_log;
  std::atomic<int> http_in_flight{0};

  std::mutex mu;  // refused, the servers' set-up and the stop
  std::vector<std::string> refused;

  // gRPC; set once bound.
  std::shared_ptr<ConnSet> grpc_conns;
  std::unique_ptr<GRPCAcceptLoop> grpc_accept;
  std::vector<std::unique_ptr<grpc::Service>> grpc_services;
  std::unique_ptr<grpc::CallbackGenericService> grpc_unknown;
  std::unique_ptr<grpc::Server> grpc_server;
  std::string grpc_bound;

  // HTTP; set once its address passed the loopback check.
  std::shared_ptr<HTTPServer> http_server;
  std::string http_bound;

  Admission Admit(const Peer& p);
  std::int64_t Process(const otlp_collector_logs::ExportLogsServiceRequest& req, const Peer& p);
  std::int64_t ProcessTrace(const otlp_collector_trace::ExportTraceServiceRequest& req, const Peer& p);
  // One log record or span of a resource: refused (false) when it or its
  // resource is over the record bound, counted under oversize; else mapped
  // and, when it maps to an event, handed to the sink.
  bool Take(std::size_t resource_size, std::size_t item_size, const drops::Reason& oversize,
            const std::function<std::optional<cloud::TovraEvent>()>& map);
  std::int64_t DropMetrics(const otlp_collector_metrics::ExportMetricsServiceRequest& req);
  // The Peer of a gRPC call by the server's text for its peer.
  Peer PeerOfGRPC(std::string_view peer_text);
};

}  // namespace tovra::otelrecv
