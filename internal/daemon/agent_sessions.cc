#include "internal/daemon/agent_sessions.h"

#include "internal/log/log.h"
#include "internal/procscan/signatures.h"
#include "internal/unisession/session_ids.h"

namespace tovra::daemon {

void TrackerSessions::EndAllActive() {
  const std::vector<unisession::Session> active = t_->ActiveSessions();
  t_->EndAllActive();
  t_->Stop();
  for (const unisession::Session& s : active) {
    log::Info("unisession: session ended at shutdown pid={} platform={} local_id={}", s.root_pid, s.platform, s.id);
  }
}

std::optional<std::string> TrackerSessions::CloudSessionIDForPID(std::int64_t pid) const {
  std::optional<unisession::Session> s = t_->SessionByPID(pid);
  if (!s || s->id.empty()) return std::nullopt;
  return unisession::CloudSessionUUID(s->id);
}

hookadmit::TrackedSession ToTrackedSession(const unisession::Session& s) {
  hookadmit::TrackedSession t;
  t.id = s.id;
  t.root_pid = s.root_pid;
  t.platform = s.platform;
  t.signing_id = s.signing_id;
  t.agent_id = s.agent_id;
  t.working_dir = s.working_dir;
  t.session_name = s.session_name;
  t.model = s.model;
  return t;
}

std::optional<hookadmit::TrackedSession> HookSessions::SessionByPID(std::int64_t pid) {
  std::optional<unisession::Session> s = t_->SessionByPID(pid);
  if (!s) return std::nullopt;
  return ToTrackedSession(*s);
}

hookadmit::HarnessClaim HookSessions::JudgeHarnessClaim(std::string_view claimed_session_id, std::int64_t root_pid,
                                                        std::string_view session_id) {
  switch (t_->JudgeHarnessClaim(claimed_session_id, root_pid, session_id)) {
    case unisession::HarnessClaim::kSenders:
      return hookadmit::HarnessClaim::kSameSession;
    case unisession::HarnessClaim::kOthers:
      return hookadmit::HarnessClaim::kOtherSession;
    case unisession::HarnessClaim::kUnknown:
      break;
  }
  return hookadmit::HarnessClaim::kNoBinding;
}

std::optional<hookadmit::TrackedSession> HookSessions::EnsureRoot(std::int64_t pid, std::int64_t start_micros) {
  std::optional<unisession::Session> s = t_->EnsureRoot(pid, start_micros);
  if (!s) return std::nullopt;
  return ToTrackedSession(*s);
}

void BuildAgentSessionTracker(DaemonParts& parts, DaemonBuild& b) {
  std::vector<unisession::Option> opts;
  // The event lanes fill the slot later; the tracker always has a callback,
  // which forwards to whatever the slot holds when a session changes.
  opts.push_back(unisession::WithLifecycleCallback(
      [slot = parts.on_session_lifecycle](const unisession::Session& s, std::string_view word) {
        if (slot && *slot) (*slot)(s, word);
      }));
  auto db = auth::OpenDB(b.data_dir);
  if (!db) {
    log::Warn("auth: open db for unisession resolver: {} (sessions will lack agent_id fallback)", db.error());
  } else {
    std::shared_ptr<auth::DB> handle = *db;
    b.AddRelease([handle] {
      if (auto st = handle->Close(); !st) log::Warn("failed start: closing the unisession resolver's auth db: {}", st.error());
    });
    opts.push_back(unisession::WithAgentResolver(std::make_shared<RegistryAgentResolver>(handle)));
  }
  auto tracker = std::make_shared<unisession::Tracker>(std::move(opts));
  parts.session_tracker = tracker;
  parts.sessions = std::make_shared<TrackerSessions>(tracker);
  parts.cloud_session_uuid = [](std::string_view name) { return unisession::CloudSessionUUID(name); };
  if (parts.hook_lane.attach_session_tracker) {
    parts.hook_lane.attach_session_tracker(std::make_shared<HookSessions>(tracker));
  }
}

namespace {

// Attaches the descendants of tracked roots from one scan's full list.
void EnrollFromScan(unisession::Tracker& t, const std::vector<procscan::ProcessEntry>& all) {
  if (all.empty()) return;
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  pairs.reserve(all.size());
  for (const procscan::ProcessEntry& e : all) pairs.emplace_back(e.pid, e.ppid);
  auto [enrolled, evicted] = t.EnrollDescendants(pairs);
  if (enrolled >= 1 || evicted >= 1) {
    log::Info("unisession: descendant sweep: +{} enrolled, -{} evicted", enrolled, evicted);
  }
}

}  // namespace

ScannerService::ScannerService(std::shared_ptr<unisession::Tracker> tracker, std::chrono::nanoseconds interval)
    : tracker_(std::move(tracker)) {
  std::weak_ptr<unisession::Tracker> weak = tracker_;
  scanner_ = std::make_shared<procscan::Scanner>(
      interval, [weak](const std::vector<procscan::AgentProcess>& agents, const std::vector<procscan::ProcessEntry>& all) {
        auto t = weak.lock();
        if (!t) return;
        std::vector<unisession::AgentInfo> list;
        list.reserve(agents.size());
        for (const procscan::AgentProcess& p : agents) {
          procscan::SigningIdentity id = procscan::SigningIdentityFor(p.platform);
          unisession::AgentInfo a;
          a.pid = p.pid;
          a.ppid = p.ppid;
          a.platform = p.platform;
          a.binary_path = p.binary_path;
          a.started_at = p.started_at;
          a.start_time_us = p.start_time_us;
          a.team_id = std::move(id.team_id);
          a.signing_id = std::move(id.signing_id);
          list.push_back(std::move(a));
        }
        (void)t->Bootstrap(list);
        EnrollFromScan(*t, all);
      });
  scanner_->SetOnEveryTick([weak](const std::vector<procscan::ProcessEntry>& all) {
    if (auto t = weak.lock()) EnrollFromScan(*t, all);
  });
}

ScannerService::~ScannerService() { (void)Stop(); }

Status ScannerService::Start(const task::Context& stop) {
  if (task_.joinable()) return {};
  task_ = std::jthread([scanner = scanner_, stop](std::stop_token own) {
    scanner->Start(task::WithStopToken(stop, own));
  });
  return {};
}

Status ScannerService::Stop() {
  scanner_->Stop();
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  return {};
}

void BuildProcessScannerService(DaemonParts& parts) {
  if (!parts.session_tracker) return;
  auto svc = std::make_shared<ScannerService>(parts.session_tracker, std::chrono::seconds(5));
  parts.scanner = svc;
  parts.process_scanner = svc;
}

}  // namespace tovra::daemon
