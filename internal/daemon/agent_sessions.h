// The daemon's side of the agent-session tracker and the process scanner:
// the tracker built over the agent registry's user resolver, the narrow
// views the hub and the hook intake hold of it, and the scanner service.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "internal/auth/db.h"
#include "internal/daemon/daemon_build.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/daemon/service.h"
#include "internal/hookadmit/anchors.h"
#include "internal/procscan/scanner.h"
#include "internal/unisession/tracker.h"

namespace tovra::daemon {

// The agent registry's operating-system user resolver as the tracker asks it.
class RegistryAgentResolver final : public unisession::AgentResolver {
 public:
  explicit RegistryAgentResolver(std::shared_ptr<auth::DB> db) : resolver_(auth::NewOSUserResolver(std::move(db))) {}
  std::string ResolveByOSUser(std::string_view user_name) override { return resolver_.ResolveByOSUser(user_name); }

 private:
  auth::OSUserResolver resolver_;
};

// The hub's view (parts().sessions). EndAllActive logs each session it ends
// ("unisession: session ended at shutdown pid=… platform=… local_id=…") and
// also ends the tracker's reap loop: the daemon is stopping and no later
// pass has work.
class TrackerSessions final : public AgentSessions {
 public:
  explicit TrackerSessions(std::shared_ptr<unisession::Tracker> t) : t_(std::move(t)) {}
  std::size_t ActiveCount() const override { return t_->ActiveSessions().size(); }
  void EndAllActive() override;
  std::optional<std::string> CloudSessionIDForPID(std::int64_t pid) const override;
  std::optional<std::int64_t> RootPIDForTrustedChild(std::int64_t pid) const override {
    return t_->RootPIDForTrustedChild(pid);
  }

 private:
  std::shared_ptr<unisession::Tracker> t_;
};

// The hook intake's view of the tracker.
class HookSessions final : public hookadmit::SessionTracker {
 public:
  explicit HookSessions(std::shared_ptr<unisession::Tracker> t) : t_(std::move(t)) {}
  std::optional<hookadmit::TrackedSession> SessionByPID(std::int64_t pid) override;
  hookadmit::HarnessClaim JudgeHarnessClaim(std::string_view claimed_session_id, std::int64_t root_pid,
                                            std::string_view session_id) override;
  std::optional<hookadmit::TrackedSession> EnsureRoot(std::int64_t pid, std::int64_t start_micros) override;

 private:
  std::shared_ptr<unisession::Tracker> t_;
};

hookadmit::TrackedSession ToTrackedSession(const unisession::Session& s);

// Build step 1's part: opens the agent registry for the resolver (warning
// "auth: open db for unisession resolver: <cause> (sessions will lack
// agent_id fallback)" when it fails; closing it is a release action), builds
// the tracker with the hub's lifecycle slot and the resolver, and fills
// parts.session_tracker, parts.sessions, parts.cloud_session_uuid and the
// hook intake's tracker.
void BuildAgentSessionTracker(DaemonParts& parts, DaemonBuild& b);

// The process scanner service: the scanner runs on a task of its own from
// Start to Stop. Each changed agent report is bootstrapped into the tracker
// and enrols its descendants, and so does each tick's process table.
class ScannerService final : public Service, public AgentProcessCount {
 public:
  ScannerService(std::shared_ptr<unisession::Tracker> tracker, std::chrono::nanoseconds interval);
  ~ScannerService() override;
  Status Start(const task::Context& stop) override;
  Status Stop() override;
  int ActiveCount() override { return scanner_->ActiveCount(); }
  procscan::Scanner& scanner() { return *scanner_; }

 private:
  std::shared_ptr<unisession::Tracker> tracker_;
  std::shared_ptr<procscan::Scanner> scanner_;
  std::jthread task_;
};

// Build step 6's part: parts.scanner and parts.process_scanner.
void BuildProcessScannerService(DaemonParts& parts);

}  // namespace tovra::daemon
