// The OTLP receiver: up to two listeners, OTLP over gRPC and OTLP over HTTP,
// each only on a loopback address. An export is accepted only from a sender
// tied to a local process and admitted; its log records and spans become
// cloud events, one by one, handed to the sink. Metrics are counted and
// dropped.
//
// The gRPC listener is our own accept loop: it tracks every connection (at
// most 128 open), notes an HTTP/1 request sent to it, and hands the socket
// to the gRPC server, so both ends of each connection are known. The server
// decodes within a 256 MiB memory bound beside the 4 MiB message bound.
//
// A Receiver is a handle on state that its tasks share: a stop that gives up
// on a stuck handler leaves that task owning what it still uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloud/event.h"
#include "internal/errors/error.h"
#include "internal/otelrecv/peer.h"
#include "internal/task/context.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tovra::otelrecv {

namespace otlp_collector_logs = ::opentelemetry::proto::collector::logs::v1;
namespace otlp_collector_trace = ::opentelemetry::proto::collector::trace::v1;
namespace otlp_collector_metrics = ::opentelemetry::proto::collector::metrics::v1;

inline constexpr std::size_t kRecordBound = 65536;
inline constexpr int kMaxStreamsPerConn = 64;
inline constexpr int kMaxHTTPInFlight = 64;
inline constexpr int kMaxGRPCMessage = 4 << 20;
inline constexpr std::size_t kGRPCMemoryQuota = 256u << 20;
inline constexpr std::chrono::seconds kGracefulStopWait{2};
inline constexpr std::chrono::seconds kHTTPShutdownWait{5};

inline constexpr std::string_view kLogsPartialMessage =
    "otelrecv: log records past the 64 KiB record bound (record or resource attributes) were rejected";
inline constexpr std::string_view kSpansPartialMessage =
    "otelrecv: spans past the 64 KiB record bound (span or resource attributes) were rejected";

struct Config {
  std::string grpc_addr;  // empty: no gRPC listener
  std::string http_addr;  // empty: no HTTP listener
  std::string org_id;
  std::shared_ptr<SessionResolver> sessions;  // optional
  std::shared_ptr<PeerResolver> peers;        // required with a listener or sessions
  std::function<std::optional<std::int64_t>(std::int64_t pid)> peer_start;  // optional
  std::function<std::optional<std::uint32_t>(std::int64_t pid)> peer_uid;   // optional
  std::function<bool(std::uint32_t uid)> admit_uid;                         // optional
  // Whether the sender's process may send at all (an agent, not any local
  // program); unset admits every process whose user is admitted.
  std::function<bool(std::int64_t pid)> admit_process;
};

using Sink = std::function<void(cloud::TovraEvent)>;

enum class Admission { kOK = 0, kUnidentified = 1, kRefused = 2 };

class Receiver {
 public:
  // Builds; starts nothing.
  Receiver(Sink sink, Config cfg);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Status Start(const task::Context& ctx);
  // The joined stop errors. The gRPC side waits 2 s for its graceful stop,
  // then closes every connection and waits 2 s more; a handler still running
  // then is abandoned (its task keeps what it uses alive).
  Status Stop();

  // The bound addresses once listening ("127.0.0.1:4317"); empty otherwise.
  std::string GRPCListenAddr() const;
  std::string HTTPListenAddr() const;

  std::pair<std::uint64_t, std::uint64_t> Stats() const;  // received, emitted
  std::uint64_t Refused() const;
  std::uint64_t MetricsDropped() const;
  std::vector<std::string> RefusedListeners() const;
  std::vector<std::string> ReportedPlatforms(std::chrono::nanoseconds window) const;

  // The processing steps, shared by both listeners (the peer admitted):
  // each returns the number of items rejected.
  Admission Admit(const Peer& p);
  std::int64_t Process(const otlp_collector_logs::ExportLogsServiceRequest& req, const Peer& p);
  std::int64_t ProcessTrace(const otlp_collector_trace::ExportTraceServiceRequest& req, const Peer& p);
  std::int64_t DropMetrics(const otlp_collector_metrics::ExportMetricsServiceRequest& req);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// requireLoopback: empty passes; "localhost" in any case or a loopback IP
// passes; anything else is refused with its reason.
Status RequireLoopback(std::string_view addr);

}  // namespace tovra::otelrecv
