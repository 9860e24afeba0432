#include "internal/daemon/api_server_wiring.h"

#include <iostream>

#include "internal/approval/store.h"
#include "internal/auth/db.h"
#include "internal/crypto/ca.h"
#include "internal/daemon/api_view_providers.h"
#include "internal/daemon/approval_wiring.h"
#include "internal/daemon/daemon_app.h"
#include "internal/daemon/daemon_build.h"
#include "internal/daemon/forward_proxy_slot.h"
#include "internal/dashboard/audit_chain.h"
#include "internal/dashboard/diag_report.h"
#include "internal/dashboard/health_record.h"
#include "internal/log/log.h"

namespace tovra::daemon {

Result<std::shared_ptr<auth::DB>> HubAuthDB(DaemonParts& parts, DaemonBuild& b) {
  if (parts.auth_db) return parts.auth_db;
  auto db = auth::OpenDB(b.data_dir);
  if (!db) return Fail(db.error());
  parts.auth_db = *db;
  b.AddRelease([db = *db] { (void)db->Close(); });
  return parts.auth_db;
}

Result<std::shared_ptr<approval::DB>> HubApprovalDB(DaemonParts& parts, DaemonBuild& b) {
  if (parts.approval_db) return parts.approval_db;
  auto db = approval::DB::Open(b.data_dir);
  if (!db) return Fail(db.error());
  parts.approval_db = *db;
  b.AddRelease([db = *db] { (void)db->Close(); });
  return parts.approval_db;
}

std::shared_ptr<dashboard::Server> NewHubAPIServer(DaemonApp& app, DaemonBuild& b) {
  DaemonParts& parts = app.parts();
  dashboard::ServerOptions o;
  o.data_dir = b.data_dir;
  o.policy = app.settings().policy.file;
  o.version = app.settings().version;
  o.proxy_port = b.port;
  o.ca_cert_path = crypto::CACertPath(b.data_dir);
  o.err = app.settings().err;
  o.audit_db = parts.audit_db;
  // "/health" is the health record, built after the server in the same
  // step; "/api/status" carries the audit chain's verdict.
  DaemonApp* hub = &app;
  o.health_body = [hub]() -> std::string {
    if (const std::shared_ptr<dashboard::HealthRecord> h = hub->parts().health) return h->Body();
    return std::string(dashboard::kUnwiredHealthBody);
  };
  o.audit_integrity = [db = parts.audit_db] { return dashboard::AuditIntegrityJSON(db.get()); };
  WireAPIViewProviders(app, b, o);
  // A store that does not open fails the server as its own open would.
  auto auth = HubAuthDB(parts, b);
  if (!auth) {
    log::Error("API server failed to create: {}", Wrap(auth.error(), "open auth db"));
    return nullptr;
  }
  o.auth_db = *auth;
  auto appr = HubApprovalDB(parts, b);
  if (!appr) {
    log::Error("API server failed to create: {}", Wrap(appr.error(), "open approval db"));
    return nullptr;
  }
  o.approval_db = *appr;
  auto srv = dashboard::Server::NewWithOpts(std::move(o));
  if (!srv) {
    log::Error("API server failed to create: {}", srv.error());
    return nullptr;
  }
  std::shared_ptr<dashboard::Server> server = *srv;
  // The report of `tovra diag`, built by the daemon for itself: its own
  // /health over loopback, and the forwarder's live backlog.
  const int port = app.settings().api_port;
  DaemonApp* a = &app;
  server->DiagFunc = [port, a](bool authorized) -> Result<std::string> {
    dashboard::DiagReport r = dashboard::CollectDiag(port, authorized);
    if (const auto& fwd = a->parts().event_forwarder) r.forwarder_queue_depth = static_cast<std::int64_t>(fwd->BufferLen());
    auto text = dashboard::EncodeDiagReport(r);
    if (!text) return Fail(text.error());
    return *text + "\n";
  };
  parts.api_server = server;
  WireApprovalDashboard(parts, server);
  return server;
}

void WireApprovalDashboard(DaemonParts& parts, const std::shared_ptr<dashboard::Server>& server) {
  std::shared_ptr<ApprovalBrokerRuntime> rt = parts.approval_broker;
  if (!rt || !server) return;
  std::weak_ptr<dashboard::Server> weak = server;
  parts.hook_lane.wire_approval_dashboard = [rt, weak] {
    auto s = weak.lock();
    if (!s) return;
    s->SetApprovalCounters([rt] { return rt->Counters(); });
    s->SetApprovalDenyHook([rt](std::string_view id) -> Status {
      auto [found, st] = rt->DenyFromHTTP(id);
      if (!found) return Fail(Error(dashboard::kErrDenyNotBrokerOwned));
      return st;
    });
  };
  std::function<void()> stop = parts.hook_lane.stop_approval;
  parts.hook_lane.stop_approval = [weak, stop] {
    if (auto s = weak.lock()) {
      s->SetApprovalDenyHook(nullptr);
      s->SetApprovalCounters(nullptr);
    }
    if (stop) stop();
  };
}

}  // namespace tovra::daemon
