#include "internal/unisession/tracker.h"

#include <unistd.h>

#include <algorithm>

#include "internal/log/log.h"
#include "internal/task/loop.h"
#include "internal/unisession/session_ids.h"

namespace tovra::unisession {
namespace {

TrackerConfig Configure(std::vector<Option> options) {
  TrackerConfig cfg;
  for (Option& o : options) {
    if (o) o(cfg);
  }
  return cfg;
}

// Ancestors climbed when the daemon's own lineage is recorded; a deeper
// lineage than this does not occur on a real machine.
constexpr int kMaxLineage = 64;
// Generations the parent walk of a lookup climbs (the descendant sweep's).
constexpr int kWalkGenerations = 8;

}  // namespace

Option WithLifecycleCallback(LifecycleCallback cb) {
  return [cb = std::move(cb)](TrackerConfig& c) { c.on_lifecycle = cb; };
}
Option WithAgentResolver(std::shared_ptr<AgentResolver> resolver) {
  return [resolver = std::move(resolver)](TrackerConfig& c) { c.agent_resolver = resolver; };
}
Option WithClock(clock::Clock& clk) {
  return [&clk](TrackerConfig& c) { c.clock = &clk; };
}
Option WithInspector(std::shared_ptr<Inspector> inspector) {
  return [inspector = std::move(inspector)](TrackerConfig& c) { c.inspector = inspector; };
}
Option WithHomesRoot(std::string root) {
  return [root = std::move(root)](TrackerConfig& c) { c.homes_root = root; };
}
Option WithScriptMatcher(std::shared_ptr<procscan::ScriptMatcher> matcher) {
  return [matcher = std::move(matcher)](TrackerConfig& c) { c.script_matcher = matcher; };
}
Option WithSelfPID(std::int64_t pid) {
  return [pid](TrackerConfig& c) { c.self_pid = pid; };
}
Option WithoutReaper() {
  return [](TrackerConfig& c) { c.start_reaper = false; };
}

std::string CategoryFor(std::string_view platform) {
  static constexpr std::string_view kElectron[] = {"zed",    "kiro",   "trae",     "void",          "cursor",
                                                   "pearai", "vscode", "windsurf", "claude-desktop"};
  for (std::string_view p : kElectron) {
    if (p == platform) return "electron";
  }
  if (platform == "copilot") return "extension_hosted";
  if (platform == "claude-browser-ext") return "browser_extension";
  return "cli";
}

Tracker::Tracker(std::vector<Option> options)
    : cfg_(Configure(std::move(options))),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : clock::System()),
      inspector_(cfg_.inspector ? *cfg_.inspector : PlatformInspector()) {
  if (!cfg_.script_matcher) {
    cfg_.script_matcher = std::make_shared<procscan::ScriptMatcher>();
    owns_matcher_ = true;
  }
  const std::int64_t self = cfg_.self_pid > 0 ? cfg_.self_pid : static_cast<std::int64_t>(::getpid());
  protected_.insert(self);
  std::int64_t p = self;
  for (int i = 0; i < kMaxLineage; ++i) {
    std::optional<std::int64_t> up = inspector_.Creator(p);
    if (!up || *up <= 1 || !protected_.insert(*up).second) break;
    p = *up;
  }
  if (cfg_.start_reaper) {
    reaper_ = std::jthread([this](std::stop_token st) { (void)task::RunEvery(st, kReapPeriod, [this] { ReapOnce(); }); });
  }
}

Tracker::~Tracker() { Stop(); }

void Tracker::Stop() {
  reaper_.request_stop();
  if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
  // A matcher handed in may serve others; only the tracker's own stops here.
  if (owns_matcher_) cfg_.script_matcher->Stop();
}

TimePoint Tracker::Now() { return clock_.Now().wall; }

bool Tracker::IsProtectedPID(std::int64_t pid) const { return pid <= 1 || protected_.contains(pid); }

std::int64_t Tracker::FindRootLocked(std::int64_t pid) const {
  if (by_root_.contains(pid)) return pid;
  if (auto it = by_child_.find(pid); it != by_child_.end()) return it->second;
  return 0;
}

std::int64_t Tracker::LiveRootLocked(std::int64_t pid) const {
  const std::int64_t r = FindRootLocked(pid);
  return r != 0 && by_root_.contains(r) ? r : 0;
}

Session* Tracker::LiveLocked(std::int64_t root) {
  auto it = by_root_.find(root);
  return it == by_root_.end() ? nullptr : &it->second;
}

void Tracker::SetChildLocked(std::int64_t child, std::int64_t root) {
  if (auto it = by_child_.find(child); it != by_child_.end() && it->second != root) {
    if (Session* old = LiveLocked(it->second)) old->child_pids.erase(child);
  }
  by_child_[child] = root;
  FollowBinderLocked(child);
}

bool Tracker::AttachChildLocked(std::int64_t child, std::int64_t root) {
  if (IsProtectedPID(child) || child == root) return false;
  SetChildLocked(child, root);
  if (Session* s = LiveLocked(root)) s->child_pids.insert(child);
  return true;
}

void Tracker::UnmapChildLocked(std::int64_t child) {
  by_child_.erase(child);
  FollowBinderLocked(child);
}

void Tracker::Deliver(Session& s, std::string_view word) {
  if (cfg_.on_lifecycle) cfg_.on_lifecycle(s, word);
}

void Tracker::EndSessionLocked(std::int64_t root, TimePoint end, bool unmap_children) {
  auto it = by_root_.find(root);
  if (it == by_root_.end()) return;
  Session& s = it->second;
  if (unmap_children) {
    for (std::int64_t c : s.child_pids) {
      if (auto ci = by_child_.find(c); ci != by_child_.end() && ci->second == root) by_child_.erase(ci);
    }
  }
  s.state = std::string(kStateEnded);
  Deliver(s, kSessionEnd);
  Session ended = std::move(s);
  by_root_.erase(it);
  RecordEndedLocked(root, ended, end);
}

void Tracker::RecordEndedLocked(std::int64_t root, const Session& s, TimePoint end) {
  std::vector<std::string> ids = DropHarnessAliasesLocked(root);
  for (auto it = ended_by_root_.begin(); it != ended_by_root_.end();) {
    if (end - it->second.ended_at > kEndedRetention) {
      const std::int64_t pid = it->first;
      ++it;
      DeleteEndedLocked(pid);
    } else {
      ++it;
    }
  }
  while (ended_by_root_.size() >= kEndedCap) {
    auto oldest = std::min_element(ended_by_root_.begin(), ended_by_root_.end(),
                                   [](const auto& a, const auto& b) { return a.second.ended_at < b.second.ended_at; });
    if (oldest == ended_by_root_.end()) break;
    DeleteEndedLocked(oldest->first);
  }
  DeleteEndedLocked(root);
  EndedSession e{s.id, s.agent_id, s.platform, s.started_at, end, ids};
  ended_by_root_[root] = std::move(e);
  for (const std::string& id : ids) {
    auto& roots = ended_by_harness_id_[id];
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  }
}

void Tracker::DeleteEndedLocked(std::int64_t pid) {
  auto it = ended_by_root_.find(pid);
  if (it == ended_by_root_.end()) return;
  for (const std::string& id : it->second.harness_ids) {
    auto hi = ended_by_harness_id_.find(id);
    if (hi == ended_by_harness_id_.end()) continue;
    std::erase(hi->second, pid);
    if (hi->second.empty()) ended_by_harness_id_.erase(hi);
  }
  ended_by_root_.erase(it);
}

std::optional<Session> Tracker::SessionByPID(std::int64_t pid) { return SessionByPIDWithConfidence(pid).first; }

std::pair<std::optional<Session>, AttributionConfidence> Tracker::SessionByPIDWithConfidence(std::int64_t pid) {
  {
    std::shared_lock lock(mu_);
    if (auto it = by_root_.find(pid); it != by_root_.end()) {
      return {DetachedCopy(it->second), AttributionConfidence::kDirect};
    }
    if (auto ci = by_child_.find(pid); ci != by_child_.end()) {
      if (auto it = by_root_.find(ci->second); it != by_root_.end()) {
        return {DetachedCopy(it->second), AttributionConfidence::kChild};
      }
    }
  }
  if (pid <= 1) return {std::nullopt, AttributionConfidence::kOrphan};
  const std::int64_t walked = WalkParentChain(pid);
  if (walked == 0) return {std::nullopt, AttributionConfidence::kOrphan};
  std::shared_lock lock(mu_);
  if (auto it = by_root_.find(walked); it != by_root_.end()) {
    return {DetachedCopy(it->second), AttributionConfidence::kWalked};
  }
  return {std::nullopt, AttributionConfidence::kOrphan};
}

std::int64_t Tracker::WalkParentChain(std::int64_t pid) {
  {
    std::shared_lock lock(mu_);
    if (auto it = unresolved_.find(pid); it != unresolved_.end() && Now() < it->second) return 0;
  }
  // Verified creators only: a recorded parent that was created after its
  // child is a reused pid, and the climb stops there.
  std::int64_t p = pid;
  for (int i = 0; i < kWalkGenerations; ++i) {
    const std::optional<std::int64_t> up = inspector_.Creator(p);
    if (!up) break;
    const std::int64_t parent = *up;
    if (parent <= 1 || parent == p) break;
    {
      std::shared_lock lock(mu_);
      if (const std::int64_t r = LiveRootLocked(parent); r != 0) return r;
    }
    p = parent;
  }
  MarkUnresolved(pid);
  return 0;
}

void Tracker::MarkUnresolved(std::int64_t pid) {
  std::unique_lock lock(mu_);
  if (unresolved_.size() > kUnresolvedReset) {
    unresolved_ = {};
    unresolved_.reserve(64);
  }
  unresolved_[pid] = Now() + kUnresolvedTTL;
}

std::size_t Tracker::UnresolvedCountForTesting() {
  std::shared_lock lock(mu_);
  return unresolved_.size();
}

std::optional<std::int64_t> Tracker::RootPIDForTrustedChild(std::int64_t pid) {
  std::shared_lock lock(mu_);
  if (by_root_.contains(pid)) return pid;
  if (auto it = by_child_.find(pid); it != by_child_.end()) return it->second;
  return std::nullopt;
}

std::vector<Session> Tracker::ActiveSessions() {
  std::shared_lock lock(mu_);
  std::vector<Session> out;
  out.reserve(by_root_.size());
  for (const auto& [_, s] : by_root_) {
    if (s.state == kStateActive || s.state == kStateDraining) out.push_back(DetachedCopy(s));
  }
  return out;
}

std::map<std::string, int> Tracker::ActiveByPlatform() {
  std::shared_lock lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [_, s] : by_root_) {
    if (s.state == kStateActive || s.state == kStateDraining) out[s.platform]++;
  }
  return out;
}

std::optional<EndedSession> Tracker::EndedSessionByRootPID(std::int64_t pid) {
  std::shared_lock lock(mu_);
  auto it = ended_by_root_.find(pid);
  if (it == ended_by_root_.end() || Now() - it->second.ended_at > kEndedRetention) return std::nullopt;
  return it->second;
}

void Tracker::EndAllActive() {
  std::unique_lock lock(mu_);
  std::vector<std::int64_t> roots;
  roots.reserve(by_root_.size());
  for (const auto& [root, s] : by_root_) {
    if (s.state != kStateEnded) roots.push_back(root);
  }
  for (std::int64_t root : roots) {
    auto it = by_root_.find(root);
    Session& s = it->second;
    s.state = std::string(kStateEnded);
    Deliver(s, kSessionEnd);
    for (std::int64_t c : s.child_pids) by_child_.erase(c);
    by_root_.erase(it);
    (void)DropHarnessAliasesLocked(root);
  }
}

void Tracker::ReapOnce() {
  std::vector<std::int64_t> want_wd;
  {
    std::shared_lock lock(mu_);
    for (const auto& [root, s] : by_root_) {
      if (s.state == kStateActive && s.working_dir.empty() && s.work_dir_retries < kWorkDirAttempts) {
        want_wd.push_back(root);
      }
    }
  }
  std::unordered_map<std::int64_t, std::string> wd;
  for (std::int64_t root : want_wd) wd[root] = inspector_.WorkingDir(root, kReaperWorkDirBudget);

  std::unique_lock lock(mu_);
  const TimePoint tick = Now();
  std::vector<std::int64_t> expire;
  for (auto& [root, s] : by_root_) {
    bool ends = s.state == kStateDraining && tick - s.last_event > kDrainTimeout;
    if (s.state == kStateActive && s.working_dir.empty() && s.work_dir_retries < kWorkDirAttempts) {
      if (auto it = wd.find(root); it != wd.end()) {
        s.work_dir_retries++;
        if (!it->second.empty()) s.working_dir = it->second;
      }
    }
    if (s.state == kStateActive && !inspector_.Alive(root)) ends = true;
    // A root whose pid now names a later process ends as if it had exited.
    if (s.state == kStateActive && !ends && !s.start_unknown) {
      if (std::optional<std::int64_t> now_start = inspector_.StartUnixMicro(root);
          now_start && StaleFor(s, *now_start)) {
        ends = true;
      }
    }
    if (ends) {
      expire.push_back(root);
    } else {
      FlushPendingResumeLocked(s, Now());
    }
  }
  for (std::int64_t root : expire) EndSessionLocked(root, tick, /*unmap_children=*/true);
}

std::optional<TerminateTarget> Tracker::TerminateTargetByCloudSessionID(std::string_view cloud_id) {
  if (cloud_id.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& [root, s] : by_root_) {
    if (s.state != kStateActive && s.state != kStateDraining) continue;
    if (CloudSessionUUID(s.id) != cloud_id) continue;
    TerminateTarget t;
    t.local_id = s.id;
    t.root_pid = root;
    for (std::int64_t c : s.child_pids) {
      if (c <= 1 || c == root || IsProtectedPID(c)) continue;
      auto ci = by_child_.find(c);
      if (ci == by_child_.end() || ci->second != root) continue;
      t.child_pids.push_back(c);
    }
    t.platform = s.platform;
    t.signing_id = s.signing_id;
    t.state = s.state;
    return t;
  }
  return std::nullopt;
}

std::vector<std::string> Tracker::HarnessIDsForTesting(std::int64_t root) {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (auto it = harness_by_root_.find(root); it != harness_by_root_.end()) {
    for (const HarnessDecl& d : it->second) out.push_back(d.id);
  }
  return out;
}

}  // namespace tovra::unisession
