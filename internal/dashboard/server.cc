#include "internal/dashboard/server.h"

#include <array>
#include <iostream>

#include <fmt/format.h>

#include "internal/approval/store.h"
#include "internal/audit/db.h"
#include "internal/auth/db.h"
#include "internal/clock/clock.h"
#include "internal/dashboard/access.h"
#include "internal/dashboard/cloud_scoring.h"
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/token_file.h"
#include "internal/log/log.h"
#include "internal/risk/engine.h"

namespace tovra::dashboard {
namespace {

constexpr std::chrono::seconds kShutdownGrace{5};

enum class RouteID {
  kHealth,
  kStatus,
  kDiag,
  kApprovals,
  kApprovalAction,
  kArtifacts,
  kCheck,
  kDebugFlows,
  kDebugLogs,
  kCloudScores,
  kCloudSummary,
  kCloudEventScore,
  kCloudJustification,
  kCloudHealth,
  kAudit,
  kAgents,
  kAgentAction,
  kAgentGraphs,
  kAgentGraphByID,
  kGraphStream,
  kPolicy,
  kProviders,
  kEvents,
  kHTTPStream,
  kHTTPStreamGraph,
  kSessions,
  kSessionTimeline,
  kESSessions,
  kESEvents
};

struct RouteEntry {
  std::string_view pattern;
  RouteID id;
};

// The route table. A pattern ending in "/" serves its whole subtree; the
// others their own path only.
constexpr std::array kRoutes{
    RouteEntry{"/health", RouteID::kHealth},
    RouteEntry{"/api/status", RouteID::kStatus},
    RouteEntry{"/api/diag", RouteID::kDiag},
    RouteEntry{"/api/artifacts", RouteID::kArtifacts},
    RouteEntry{"/api/check", RouteID::kCheck},
    RouteEntry{"/api/audit", RouteID::kAudit},
    RouteEntry{"/api/agents", RouteID::kAgents},
    RouteEntry{"/api/agents/", RouteID::kAgentAction},
    RouteEntry{"/api/agents/graphs", RouteID::kAgentGraphs},
    RouteEntry{"/api/agents/graphs/", RouteID::kAgentGraphByID},
    RouteEntry{"/api/agents/graphs/stream", RouteID::kGraphStream},
    RouteEntry{"/api/approvals", RouteID::kApprovals},
    RouteEntry{"/api/approvals/", RouteID::kApprovalAction},
    RouteEntry{"/api/policy", RouteID::kPolicy},
    RouteEntry{"/api/providers", RouteID::kProviders},
    RouteEntry{"/api/events", RouteID::kEvents},
    RouteEntry{"/api/stream/http", RouteID::kHTTPStream},
    RouteEntry{"/api/stream/http/graph", RouteID::kHTTPStreamGraph},
    RouteEntry{"/api/sessions", RouteID::kSessions},
    RouteEntry{"/api/sessions/timeline", RouteID::kSessionTimeline},
    RouteEntry{"/api/es/sessions", RouteID::kESSessions},
    RouteEntry{"/api/es/events", RouteID::kESEvents},
    RouteEntry{"/debug/flows", RouteID::kDebugFlows},
    RouteEntry{"/debug/logs", RouteID::kDebugLogs},
    RouteEntry{"/api/cloud/scores", RouteID::kCloudScores},
    RouteEntry{"/api/cloud/summary", RouteID::kCloudSummary},
    RouteEntry{"/api/cloud/event/", RouteID::kCloudEventScore},
    RouteEntry{"/api/cloud/justification", RouteID::kCloudJustification},
    RouteEntry{"/api/cloud/health", RouteID::kCloudHealth},
};

const RouteEntry* Match(std::string_view path) {
  const RouteEntry* best = nullptr;
  for (const RouteEntry& r : kRoutes) {
    const bool subtree = r.pattern.back() == '/';
    const bool hit = subtree ? path.substr(0, r.pattern.size()) == r.pattern : path == r.pattern;
    if (hit && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

bool IsSubtreePattern(std::string_view with_slash) {
  for (const RouteEntry& r : kRoutes) {
    if (r.pattern == with_slash) return true;
  }
  return false;
}

void NotFound(ResponseWriter& w) { WritePlain(w, 404, "404 page not found"); }

void Forbidden(ResponseWriter& w) { WritePlain(w, 403, "forbidden"); }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {}

Server::~Server() { Close(); }

Result<std::shared_ptr<Server>> Server::NewWithOpts(ServerOptions opts) {
  std::shared_ptr<Server> s(new Server(std::move(opts)));
  ServerOptions& o = s->opts_;
  s->audit_db_ = std::move(o.audit_db);
  if (!s->audit_db_) {
    auto db = audit::OpenDB(o.data_dir);
    if (!db) return Fail(Wrap(db.error(), "open audit db"));
    s->audit_db_ = *db;
    s->own_audit_ = true;
  }
  s->auth_db_ = std::move(o.auth_db);
  if (!s->auth_db_) {
    auto db = auth::OpenDB(o.data_dir);
    if (!db) {
      s->Close();
      return Fail(Wrap(db.error(), "open auth db"));
    }
    s->auth_db_ = *db;
    s->own_auth_ = true;
  }
  s->approval_db_ = std::move(o.approval_db);
  if (!s->approval_db_) {
    auto db = approval::DB::Open(o.data_dir);
    if (!db) {
      s->Close();
      return Fail(Wrap(db.error(), "open approval db"));
    }
    s->approval_db_ = *db;
    s->own_approval_ = true;
  }
  auto token = LoadOrCreateToken(o.data_dir, o.err != nullptr ? *o.err : std::cerr);
  if (!token) {
    s->Close();
    return Fail(Wrap(token.error(), "generate dashboard token"));
  }
  s->token_ = std::move(*token);
  auto csrf = NewHexToken();
  if (!csrf) {
    s->Close();
    return Fail(Wrap(csrf.error(), "generate approval csrf token"));
  }
  s->csrf_ = std::move(*csrf);
  s->risk_engine_ = std::move(o.risk_engine);
  if (!s->risk_engine_) {
    const risk::RiskConfig* rc = o.policy.risk ? &*o.policy.risk : nullptr;
    s->risk_engine_ = risk::NewEngineFromPolicy(clock::System(), rc);
  }
  return s;
}

Status Server::StartAsync(int port) {
  std::lock_guard lock(start_mu_);
  if (http_) return Fail(Errorf("listen tcp 127.0.0.1:{}: the local API server is already started", port));
  auto http = std::make_unique<HTTPServer>([this](Request& req, ResponseWriter& w) { Handle(req, w); }, opts_.limits);
  // The pollers run from here until close, also when listening fails.
  StartPollers();
  if (auto st = http->Listen("127.0.0.1", port); !st) return st;
  host_port_ = http->Port();
  const std::string addr = http->Addr();
  http->Serve([addr](const Error& err) {
    log::Error("dashboard: HTTP server stopped serving on {}: {} \u2014 /health and the local API are DOWN for this daemon",
               addr, err);
  });
  http_ = std::move(http);
  return {};
}

std::string Server::URL() const {
  const int port = Port();
  return port > 0 ? fmt::format("http://127.0.0.1:{}", port) : std::string();
}

int Server::Port() const {
  std::lock_guard lock(start_mu_);
  return http_ ? http_->Port() : 0;
}

void Server::Shutdown() {
  HTTPServer* http = nullptr;
  {
    std::lock_guard lock(start_mu_);
    http = http_.get();
  }
  if (http != nullptr) {
    if (auto st = http->Shutdown(kShutdownGrace); !st) {
      log::Warn("dashboard: graceful shutdown did not finish in 5s: {}", st.error());
    }
  }
  Close();
}

void Server::Close() {
  std::call_once(close_once_, [this] {
    StopPollers();
    if (own_audit_ && audit_db_) {
      if (auto st = audit_db_->Close(); !st) log::Warn("dashboard: closing the audit db: {}", st.error());
    }
    if (own_auth_ && auth_db_) {
      if (auto st = auth_db_->Close(); !st) log::Warn("dashboard: closing the auth db: {}", st.error());
    }
    if (own_approval_ && approval_db_) {
      if (auto st = approval_db_->Close(); !st) log::Warn("dashboard: closing the approval db: {}", st.error());
    }
  });
}

void Server::SetApprovalDenyHook(ApprovalDenyHook hook) {
  std::unique_lock lock(appr_mu_);
  deny_hook_ = std::move(hook);
}

void Server::SetApprovalCounters(ApprovalCounters counters) {
  std::unique_lock lock(appr_mu_);
  counters_ = std::move(counters);
}

ApprovalDenyHook Server::approvalDenyHook() const {
  std::shared_lock lock(appr_mu_);
  return deny_hook_;
}

void Server::Handle(Request& req, ResponseWriter& w) {
  // The peer must be on loopback, and the Host must name this server on
  // loopback: a page of another site whose name was rebound to 127.0.0.1
  // sends its own host name.
  if (!LoopbackPeer(req.peer) || !HostAllowed(req.Header("Host"), host_port_)) return Forbidden(w);
  // A write sent by a page of another origin never reaches a handler.
  if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" && req.HasHeader("Origin") &&
      !IsLocalhostOrigin(req.Header("Origin"))) {
    return WriteJSONError(w, 403, "cross-origin request refused");
  }
  const bool api = StartsWith(req.path, "/api/");
  if (api) {
    const std::string origin = req.Header("Origin");
    if (!origin.empty() && IsLocalhostOrigin(origin)) w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Vary", "Origin");
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Tovra-CSRF");
    if (req.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
  }
  // The public routes: the viewer page, which holds no data, and the
  // diagnostics report, which asks for the token only to decide on log lines.
  if (req.path == "/viewer") return HandleViewer(req, w);
  if (req.path == "/api/diag") return HandleDiag(req, w);
  if (req.path != "/health" && !BearerMatches(req.Header("Authorization"), token_)) {
    w.SetHeader("Content-Type", kPlainContentType);
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(401);
    w.Write("{\"error\":\"unauthorized\"}\n");
    return;
  }
  Route(req, w);
}

void Server::Route(Request& req, ResponseWriter& w) {
  const RouteEntry* r = Match(req.path);
  if (r == nullptr) {
    if (!req.path.empty() && req.path.back() != '/' && IsSubtreePattern(req.path + "/")) {
      std::string to = req.path + "/";
      if (!req.query.empty()) to += "?" + req.query;
      w.SetHeader("Location", to);
      w.SetHeader("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      if (req.method == "GET") w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", to));
      return;
    }
    return NotFound(w);
  }
  switch (r->id) {
    case RouteID::kHealth:
      return HandleHealth(req, w);
    case RouteID::kStatus:
      return HandleStatus(req, w);
    case RouteID::kDiag:
      return HandleDiag(req, w);
    case RouteID::kApprovals:
      return HandleApprovals(req, w);
    case RouteID::kApprovalAction:
      return HandleApprovalAction(req, w);
    case RouteID::kArtifacts:
      return HandleArtifacts(req, w);
    case RouteID::kCheck:
      return HandleCheck(req, w);
    case RouteID::kDebugFlows:
      return HandleDebugFlows(req, w);
    case RouteID::kDebugLogs:
      return HandleDebugLogs(req, w);
    case RouteID::kCloudScores:
      return HandleCloudRoute(CloudRoute::kScores, opts_.policy, req, w);
    case RouteID::kCloudSummary:
      return HandleCloudRoute(CloudRoute::kSummary, opts_.policy, req, w);
    case RouteID::kCloudEventScore:
      return HandleCloudRoute(CloudRoute::kEventScore, opts_.policy, req, w);
    case RouteID::kCloudJustification:
      return HandleCloudRoute(CloudRoute::kJustification, opts_.policy, req, w);
    case RouteID::kCloudHealth:
      return HandleCloudRoute(CloudRoute::kHealth, opts_.policy, req, w);
    case RouteID::kAudit:
      return HandleAudit(req, w);
    case RouteID::kAgents:
      return HandleAgents(req, w);
    case RouteID::kAgentAction:
      return HandleAgentAction(req, w);
    case RouteID::kAgentGraphs:
      return HandleAgentGraphs(req, w);
    case RouteID::kAgentGraphByID:
      return HandleAgentGraphByID(req, w);
    case RouteID::kGraphStream:
      return HandleGraphStream(req, w);
    case RouteID::kPolicy:
      return HandlePolicy(req, w);
    case RouteID::kProviders:
      return HandleProviders(req, w);
    case RouteID::kEvents:
      return HandleSSE(req, w);
    case RouteID::kHTTPStream:
      return HandleHTTPStream(req, w);
    case RouteID::kHTTPStreamGraph:
      return HandleHTTPStreamGraph(req, w);
    case RouteID::kSessions:
      return HandleSessions(req, w);
    case RouteID::kSessionTimeline:
      return HandleSessionTimeline(req, w);
    case RouteID::kESSessions:
      return HandleESSessions(req, w);
    case RouteID::kESEvents:
      return HandleESEvents(req, w);
  }
}

void Server::HandleHealth(Request&, ResponseWriter& w) {
  w.SetHeader("Content-Type", kJSONContentType);
  w.WriteHeader(200);
  if (opts_.health_body) {
    w.Write(opts_.health_body());
  } else {
    w.Write(std::string(kUnwiredHealthBody));
  }
}

}  // namespace tovra::dashboard
