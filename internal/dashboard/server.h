// The local API server: the daemon's JSON API on 127.0.0.1 at the API port.
// Construction takes the audit, agent-registry and approval stores (the
// daemon hands in the handles it holds; a store not handed in is opened here
// and closed by Close), loads or creates the bearer token file and makes the
// approval CSRF token. Every request passes the access chain of Handle
// (loopback peer and Host gates, cross-origin writes refused, the public
// routes, CORS for /api/, the bearer token) before the route table.
//
//   auto srv = dashboard::Server::NewWithOpts(opts);   // stores and tokens
//   (*srv)->DiagFunc = ...;                            // providers, before start
//   if (auto st = (*srv)->StartAsync(8080); !st) ...;  // listening, serving
//   (*srv)->Shutdown();                                // graceful, then close
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/dashboard/agent_graph.h"
#include "internal/dashboard/artifacts_api.h"
#include "internal/dashboard/http.h"
#include "internal/dashboard/http_server.h"
#include "internal/dashboard/streams.h"
#include "internal/errors/error.h"
#include "internal/intercept/policy.h"

namespace tovra::approval {
class DB;
}
namespace tovra::audit {
class DB;
}
namespace tovra::auth {
class DB;
}
namespace tovra::flowbudget {
class Budget;
}
namespace tovra::risk {
class Engine;
}
namespace tovra::session {
class Store;
}
namespace tovra::unisession {
class Tracker;
}

namespace tovra::dashboard {

// What the daemon's deny hook answers when the broker does not hold the
// request: the deny then takes the store path.
inline constexpr Sentinel kErrDenyNotBrokerOwned{"approval deny: row is not broker-owned"};

// Carries out a deny through the daemon's approval runtime; the error tells
// the outcome (the broker's sentinels, or kErrDenyNotBrokerOwned).
using ApprovalDenyHook = std::function<Status(std::string_view request_id)>;
// The approval runtime's counters; nullopt when it has none to give.
using ApprovalCounters = std::function<std::optional<std::map<std::string, std::int64_t>>()>;
// The diagnostics report as JSON, given whether the caller holds the token.
using DiagProvider = std::function<Result<std::string>(bool authorized)>;

// The /health body while no health record is wired.
inline constexpr std::string_view kUnwiredHealthBody = "{\"status\":\"healthy\"}\n";

struct ServerOptions {
  std::string data_dir;
  intercept::PolicyConfig policy;
  std::string version;
  int proxy_port = 0;
  std::string ca_cert_path;
  // Stores the caller already holds, shared with it; each one left null is
  // opened in data_dir and closed by the server's close.
  std::shared_ptr<audit::DB> audit_db;
  std::shared_ptr<auth::DB> auth_db;
  std::shared_ptr<approval::DB> approval_db;
  // The whole /health body: one JSON object and a newline. Unset:
  // kUnwiredHealthBody.
  std::function<std::string()> health_body;
  // The audit chain verdict of /api/status ("audit_integrity"), one JSON
  // value. Unset: null.
  std::function<std::string()> audit_integrity;
  // Where the token message goes; null: standard error.
  std::ostream* err = nullptr;
  HTTPLimits limits;
  // Scores /api/check calls. Null: one built from the policy's risk block.
  std::shared_ptr<risk::Engine> risk_engine;
  // Sends one message to the audit live stream's subscribers; never blocks.
  // Unset: the server's own audit stream (Broadcast).
  std::function<void(std::string)> audit_broadcast;
  // Up to n of the log ring's newest lines, oldest first. Unset: the
  // process logger's ring.
  std::function<std::vector<std::string>(int n)> log_ring;

  // Providers from the hub, each absent when not wired: the forward proxy's
  // live sessions and its flow budget (/debug/flows too; null when there is
  // no proxy), the agent-session tracker and the cloud forwarder's newest
  // events (up to n, each one encoded JSON object).
  std::shared_ptr<session::Store> session_store;
  std::shared_ptr<flowbudget::Budget> flow_budget;
  std::shared_ptr<unisession::Tracker> session_tracker;
  std::function<std::vector<std::string>(int n)> recent_events;
};

// The live-view counters of the health record.
struct PollStats {
  std::uint64_t skipped_no_clients = 0;
  std::size_t sse_clients = 0;
  std::size_t graph_clients = 0;
  std::size_t http_stream_clients = 0;
};

// What the graph poller remembers between ticks.
struct GraphPollState {
  std::int64_t total = -1;  // the ring total at the last build; -1: none
  std::vector<AgentGraph> last;
};

class Server {
 public:
  // Errors: "open audit db: ...", "open auth db: ...", "open approval db:
  // ...", "generate dashboard token: ...", "generate approval csrf token: ...";
  // stores opened before the failure are closed.
  static Result<std::shared_ptr<Server>> NewWithOpts(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port and serves in the background; returns the
  // listen error. Once.
  Status StartAsync(int port);
  // Graceful stop within 5 s (logged when it does not finish), then close.
  void Shutdown();
  // Close only: the stores this server opened are closed. At most once,
  // however often Shutdown and Close are called.
  void Close();

  const std::string& DashboardToken() const { return token_; }
  const std::string& CSRFToken() const { return csrf_; }
  // "http://127.0.0.1:<port>" once listening; empty before.
  std::string URL() const;
  int Port() const;
  // The port a request's Host must name; StartAsync sets the bound port.
  void SetHostPort(int port) { host_port_ = port; }

  // Null unwires. Safe while serving.
  void SetApprovalDenyHook(ApprovalDenyHook hook);
  void SetApprovalCounters(ApprovalCounters counters);
  // The MCP inventory of /api/artifacts; null unwires. Safe while serving.
  void SetArtifactSource(std::shared_ptr<ArtifactSnapshotter> source);

  // The diagnostics provider of /api/diag; set before StartAsync.
  DiagProvider DiagFunc;

  // Offers one encoded message to every client of the audit stream
  // ("/api/events"); a client whose queue is full loses it. Never waits.
  void Broadcast(const std::string& message);
  PollStats pollStats() const;

  // One tick of the audit, graph and HTTP pollers (their tasks call these
  // every 2, 2 and 1 seconds while the server runs). The audit and HTTP
  // ticks take the ring total of the last tick and answer the new one.
  std::int64_t AuditTick(std::int64_t cursor);
  void GraphTick(GraphPollState& state);
  std::int64_t HTTPStreamTick(std::int64_t cursor);
  // The agent graphs of the newest 5000 ring rows and every relationship.
  std::vector<AgentGraph> CurrentGraphs();

  std::shared_ptr<audit::DB> AuditDB() const { return audit_db_; }
  std::shared_ptr<auth::DB> AuthDB() const { return auth_db_; }
  std::shared_ptr<approval::DB> ApprovalDB() const { return approval_db_; }
  const std::string& DataDir() const { return opts_.data_dir; }

  // One request through the access chain and the route table; what the HTTP
  // layer calls on the connection's task (and tests with a peer of their
  // choosing).
  void Handle(Request& req, ResponseWriter& w);

 private:
  explicit Server(ServerOptions opts);
  void Route(Request& req, ResponseWriter& w);
  void HandleHealth(Request& req, ResponseWriter& w);
  void HandleStatus(Request& req, ResponseWriter& w);
  void HandleDiag(Request& req, ResponseWriter& w);
  void HandleApprovals(Request& req, ResponseWriter& w);
  void HandleApprovalAction(Request& req, ResponseWriter& w);
  void DenyThroughStore(const std::string& id, ResponseWriter& w);
  void AddApprovalCounters(std::map<std::string, std::string>& status);
  ApprovalDenyHook approvalDenyHook() const;
  void HandleCheck(Request& req, ResponseWriter& w);
  void LogBlockedCheck(const std::string& tool, const std::string& args, int score, const std::string& level);
  void HandleDebugLogs(Request& req, ResponseWriter& w);
  void HandleDebugFlows(Request& req, ResponseWriter& w);
  void HandleArtifacts(Request& req, ResponseWriter& w);
  void HandleViewer(Request& req, ResponseWriter& w);

  void HandleAudit(Request& req, ResponseWriter& w);
  void HandleAgents(Request& req, ResponseWriter& w);
  void HandleAgentAction(Request& req, ResponseWriter& w);
  void HandlePolicy(Request& req, ResponseWriter& w);
  void HandleProviders(Request& req, ResponseWriter& w);
  void HandleSessions(Request& req, ResponseWriter& w);
  void HandleESSessions(Request& req, ResponseWriter& w);
  void HandleESEvents(Request& req, ResponseWriter& w);
  void HandleAgentGraphs(Request& req, ResponseWriter& w);
  void HandleAgentGraphByID(Request& req, ResponseWriter& w);
  void HandleHTTPStreamGraph(Request& req, ResponseWriter& w);
  void HandleSSE(Request& req, ResponseWriter& w);
  void HandleGraphStream(Request& req, ResponseWriter& w);
  void HandleHTTPStream(Request& req, ResponseWriter& w);
  void HandleSessionTimeline(Request& req, ResponseWriter& w);

  // The pollers: started by StartAsync, ended by close.
  void StartPollers();
  void StopPollers();
  // Waits up to d; true once the pollers are told to stop.
  bool WaitStop(std::chrono::milliseconds d);
  std::vector<audit::Entry> RingLast(int n) const;
  std::int64_t RingTotal() const;

  ServerOptions opts_;
  std::shared_ptr<audit::DB> audit_db_;
  std::shared_ptr<auth::DB> auth_db_;
  std::shared_ptr<approval::DB> approval_db_;
  bool own_audit_ = false, own_auth_ = false, own_approval_ = false;
  std::string token_;
  std::string csrf_;
  int host_port_ = 0;

  mutable std::shared_mutex appr_mu_;
  ApprovalDenyHook deny_hook_;
  ApprovalCounters counters_;

  std::shared_ptr<risk::Engine> risk_engine_;
  mutable std::mutex artifacts_mu_;
  std::shared_ptr<ArtifactSnapshotter> artifacts_;

  StreamClients sse_clients_;
  StreamClients graph_clients_;
  StreamClients http_stream_clients_;
  std::atomic<std::uint64_t> poll_skipped_no_clients_{0};
  std::mutex poll_mu_;
  std::condition_variable poll_cv_;
  bool poll_stop_ = false;
  std::vector<std::thread> pollers_;

  std::unique_ptr<HTTPServer> http_;
  std::once_flag close_once_;
  mutable std::mutex start_mu_;
};

}  // namespace tovra::dashboard
