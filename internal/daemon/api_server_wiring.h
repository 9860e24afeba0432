// The local API server in the hub: its construction over the stores the hub
// holds (one handle per database file, shared with the forward proxy and the
// approval runtime), the diagnostics provider, and the approval runtime's
// deny hook and counters, installed after the services start and removed
// first when the runtime stops.
#pragma once

#include <memory>

#include "internal/daemon/daemon_parts.h"
#include "internal/dashboard/server.h"
#include "internal/errors/error.h"

namespace tovra::approval {
class DB;
}
namespace tovra::auth {
class DB;
}

namespace tovra::daemon {

class DaemonApp;
struct DaemonBuild;

// The hub's LocalAPIServer over a dashboard server.
class DashboardAPIServer final : public LocalAPIServer {
 public:
  explicit DashboardAPIServer(std::shared_ptr<dashboard::Server> server) : server_(std::move(server)) {}
  Status StartAsync(int port) override { return server_->StartAsync(port); }
  void Shutdown() override { server_->Shutdown(); }
  void Close() override { server_->Close(); }
  dashboard::Server& server() { return *server_; }

 private:
  std::shared_ptr<dashboard::Server> server_;
};

// The hub's one agent-registry and approval-store handles, opened on first
// use (closed by the build's release actions should the build fail).
Result<std::shared_ptr<auth::DB>> HubAuthDB(DaemonParts& parts, DaemonBuild& b);
Result<std::shared_ptr<approval::DB>> HubApprovalDB(DaemonParts& parts, DaemonBuild& b);

// The server of step 10 with the hub's stores and its diagnostics provider,
// kept in parts.api_server; null (after the error line "API server failed
// to create: ...") when it cannot be built: the daemon then runs without the
// local API.
std::shared_ptr<dashboard::Server> NewHubAPIServer(DaemonApp& app, DaemonBuild& b);

// Fills hook_lane.wire_approval_dashboard and unwires the server first
// thing in hook_lane.stop_approval, when the hub has an approval runtime.
void WireApprovalDashboard(DaemonParts& parts, const std::shared_ptr<dashboard::Server>& server);

}  // namespace tovra::daemon
