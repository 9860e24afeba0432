// Root minting on first telemetry and by behaviour, with the refusal and
// relaunch memos. Both paths refuse unless the process the caller saw is
// provably the one alive now (same kernel start time).
#include "internal/drops/drops.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/procscan/classify.h"
#include "internal/procscan/signatures.h"
#include "internal/textfmt/duration.h"
#include "internal/unisession/drop_reasons.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

constexpr int kRelaunchHops = 4;

std::int64_t Micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool IsLauncherOf(const std::string& exe, const std::string& platform) {
  const std::string base = paths::Base(exe);
  if (procscan::IsScriptInterpreter(base)) return false;
  std::optional<std::string> p = procscan::MatchProcess(base, exe);
  return p && *p == platform;
}

void Count(const drops::Reason& r) { drops::Record(r, ""); }

}  // namespace

std::optional<Session> Tracker::LiveRootCopy(std::int64_t pid) {
  std::shared_lock lock(mu_);
  auto it = by_root_.find(pid);
  if (it == by_root_.end()) return std::nullopt;
  return DetachedCopy(it->second);
}

std::int64_t Tracker::LiveRootHolding(std::int64_t pid) {
  std::shared_lock lock(mu_);
  auto it = by_child_.find(pid);
  return it != by_child_.end() && by_root_.contains(it->second) ? it->second : 0;
}

bool Tracker::IsLiveRoot(std::int64_t pid) {
  std::shared_lock lock(mu_);
  return by_root_.contains(pid);
}

int Tracker::RefusedRecently(const MintKey& key) {
  MintNegative entry;
  {
    std::lock_guard lock(mint_mu_);
    auto it = mint_negative_.find(key);
    if (it == mint_negative_.end()) return 0;
    entry = it->second;
  }
  if (!(Now() < entry.until)) return 0;
  if (entry.attached_to == 0) return 1;
  return entry.attached_to == LiveRootHolding(key.pid) ? 2 : 0;
}

void Tracker::RememberRefusal(const MintKey& key, std::int64_t attached_to) {
  const TimePoint until = Now() + kMintMemoTTL;
  std::lock_guard lock(mint_mu_);
  if (mint_negative_.size() >= kMintMemoCap) {
    mint_negative_ = {};
    mint_negative_.reserve(64);
  }
  mint_negative_[key] = MintNegative{until, attached_to};
}

std::pair<std::optional<Session>, bool> Tracker::RelaunchRootRecently(const MintKey& key) {
  RelaunchMemo memo;
  {
    std::lock_guard lock(mint_mu_);
    auto it = mint_relaunch_.find(key);
    if (it == mint_relaunch_.end()) return {std::nullopt, false};
    memo = it->second;
  }
  if (Now() < memo.until) {
    if (memo.refused) {
      if (memo.cached != nullptr) Count(*memo.cached);
      return {std::nullopt, true};
    }
    std::shared_lock lock(mu_);
    auto it = by_root_.find(memo.root.pid);
    if (it != by_root_.end() && it->second.state == kStateActive && Micros(it->second.started_at) == memo.root.start_us) {
      return {DetachedCopy(it->second), false};
    }
  }
  std::lock_guard lock(mint_mu_);
  mint_relaunch_.erase(key);
  return {std::nullopt, false};
}

void Tracker::StoreRelaunchMemo(const MintKey& key, RelaunchMemo memo) {
  memo.until = Now() + kMintMemoTTL;
  std::lock_guard lock(mint_mu_);
  if (mint_relaunch_.size() >= kMintMemoCap) {
    mint_relaunch_ = {};
    mint_relaunch_.reserve(16);
  }
  mint_relaunch_[key] = memo;
}

std::optional<procscan::ScriptMatch> Tracker::MatchScriptWithin(const task::Context& ctx, const CommandLine& cl) {
  return cfg_.script_matcher->Match(ctx, cl.exe, cl.argv);
}

AgentInfo Tracker::MintInfo(std::int64_t pid, std::int64_t start_us, const std::string& platform,
                            const std::string& exe) {
  AgentInfo a;
  a.pid = pid;
  a.ppid = inspector_.ParentPID(pid);
  a.platform = platform;
  a.binary_path = exe;
  a.started_at = TimePoint(std::chrono::microseconds(start_us));
  a.start_time_us = start_us;
  procscan::SigningIdentity id = procscan::SigningIdentityFor(platform);
  a.team_id = std::move(id.team_id);
  a.signing_id = std::move(id.signing_id);
  return a;
}

Tracker::RootGate Tracker::GateRoot(std::int64_t pid, std::int64_t start_us, const drops::Reason& declined) {
  const Reasons& R = DropReasons();
  if (pid < 2) {
    Count(R.refused_no_pid);
    return {true, std::nullopt};
  }
  if (start_us == 0) {
    Count(R.refused_caller_start_unknown);
    return {true, std::nullopt};
  }
  if (IsProtectedPID(pid)) {
    // The daemon and its ancestors are never an agent root.
    Count(declined);
    return {true, std::nullopt};
  }
  // A live root minted for an earlier process with this pid is no answer:
  // the mint goes on, and Bootstrap ends the stale session.
  if (auto live = LiveRootCopy(pid); live && !StaleFor(*live, start_us)) return {true, std::move(live)};
  return {};
}

bool Tracker::StartProven(std::int64_t pid, std::int64_t start_us) {
  const Reasons& R = DropReasons();
  const std::optional<std::int64_t> start = inspector_.StartUnixMicro(pid);
  if (!start) {
    Count(R.refused_start_unreadable);
    return false;
  }
  if (*start != start_us) {
    Count(R.refused_recycled);
    return false;
  }
  return true;
}

std::optional<Session> Tracker::EnsureRoot(std::int64_t pid, std::int64_t start_us) {
  const Reasons& R = DropReasons();
  if (RootGate gate = GateRoot(pid, start_us, R.bootstrap_declined); gate.decided) return std::move(gate.session);
  const MintKey key{pid, start_us};
  switch (RefusedRecently(key)) {
    case 1:
      Count(R.not_agent_cached);
      return std::nullopt;
    case 2:
      Count(R.bootstrap_declined_cached);
      return std::nullopt;
    default:
      break;
  }
  if (auto [joined, refused] = RelaunchRootRecently(key); joined || refused) {
    if (joined) Count(R.relaunch_joined_cached);
    return joined;
  }
  if (!StartProven(pid, start_us)) return std::nullopt;
  const std::optional<CommandLine> cl = inspector_.ReadCommandLine(pid);
  if (!cl || cl->exe.empty()) {
    RememberRefusal(key, 0);
    Count(R.cmdline_unreadable);
    return std::nullopt;
  }
  task::Context ctx = task::WithTimeout(task::Background(), kMintMatchBudget);
  struct Cancel {
    task::Context& c;
    ~Cancel() { c.Cancel(); }
  } cancel{ctx};
  std::optional<procscan::AgentClass> agent =
      procscan::ClassifyAgent(ctx, procscan::ProcessCommand{cl->exe, cl->argv}, *cfg_.script_matcher);
  if (!agent) {
    RememberRefusal(key, 0);
    Count(R.not_agent);
    return std::nullopt;
  }
  const std::string platform = agent->platform;
  const std::optional<procscan::ScriptMatch>& script = agent->script;
  if (script && !script->package_dir.empty()) {
    std::vector<RelaunchHop> hops = RelaunchParents(pid, start_us, ctx, platform, script->package_dir);
    if (!hops.empty()) return JoinRelaunchRoot(key, platform, hops);
  }
  (void)Bootstrap({MintInfo(pid, start_us, platform, cl->exe)});
  if (auto live = LiveRootCopy(pid)) {
    Count(R.minted);
    log::Info("unisession: root minted on first telemetry pid={} platform={} local_id={} (the scanner's next tick "
              "finds it)",
              pid, platform, live->id);
    return live;
  }
  if (const std::int64_t holder = LiveRootHolding(pid); holder != 0) RememberRefusal(key, holder);
  Count(R.bootstrap_declined);
  return std::nullopt;
}

std::vector<Tracker::RelaunchHop> Tracker::RelaunchParents(std::int64_t pid, std::int64_t start_us,
                                                           const task::Context& ctx, const std::string& platform,
                                                           const std::string& package_dir) {
  std::vector<RelaunchHop> hops;
  const std::optional<std::uint32_t> uid = inspector_.UID(pid);
  if (!uid) return hops;
  std::int64_t cur = pid;
  std::int64_t prev_start = start_us;
  for (int i = 0; i < kRelaunchHops; ++i) {
    const std::int64_t parent = inspector_.ParentPID(cur);
    if (parent < 2 || IsProtectedPID(parent)) break;
    const std::optional<CommandLine> cl = inspector_.ReadCommandLine(parent);
    if (!cl) break;
    const std::optional<procscan::ScriptMatch> m = MatchScriptWithin(ctx, *cl);
    const bool same_package = m && m->package_dir == package_dir;
    const bool launcher = !m && IsLauncherOf(cl->exe, platform);
    if (!same_package && !launcher) break;
    const std::optional<std::uint32_t> puid = inspector_.UID(parent);
    if (!puid || *puid != *uid) break;
    const std::optional<std::int64_t> pstart = inspector_.StartUnixMicro(parent);
    if (!pstart || *pstart > prev_start) break;
    hops.push_back(RelaunchHop{parent, *pstart, cl->exe});
    prev_start = *pstart;
    if (launcher) break;
    if (IsLiveRoot(parent)) break;
    cur = parent;
  }
  return hops;
}

std::optional<Session> Tracker::JoinRelaunchRoot(const MintKey& key, const std::string& platform,
                                                 const std::vector<RelaunchHop>& hops) {
  const Reasons& R = DropReasons();
  const RelaunchHop& wrapper = hops.back();
  const std::optional<Session> existing = LiveRootCopy(wrapper.pid);
  if (existing && existing->start_unknown) {
    Count(R.relaunch_root_start_unknown);
    log::Info("unisession: relaunched pid={}: its wrapper pid={} is tracked as session {} without a kernel start "
              "time, so the join cannot be verified; not joined (remembered {})",
              key.pid, wrapper.pid, existing->id, textfmt::FormatDuration(kMintMemoTTL));
    StoreRelaunchMemo(key, RelaunchMemo{{}, {}, true, &R.relaunch_root_start_unknown_cached});
    return std::nullopt;
  }
  if (existing && Micros(existing->started_at) != wrapper.start_us) {
    Count(R.relaunch_root_mismatch);
    log::Warn("unisession: relaunched pid={}: its wrapper pid={} holds session {} minted for another process; not "
              "joined",
              key.pid, wrapper.pid, existing->id);
    StoreRelaunchMemo(key, RelaunchMemo{{}, {}, true, &R.relaunch_root_mismatch_cached});
    return std::nullopt;
  }
  bool created = false;
  if (!existing) {
    (void)Bootstrap({MintInfo(wrapper.pid, wrapper.start_us, platform, wrapper.exe)});
    created = IsLiveRoot(wrapper.pid);
  }
  enum class Outcome { kAdopted, kSenderRooted, kGone };
  Outcome outcome = Outcome::kGone;
  std::optional<Session> answer;
  {
    std::unique_lock lock(mu_);
    if (auto own = by_root_.find(key.pid); own != by_root_.end()) {
      outcome = Outcome::kSenderRooted;
      answer = DetachedCopy(own->second);
    } else if (auto w = by_root_.find(wrapper.pid);
               w != by_root_.end() && Micros(w->second.started_at) == wrapper.start_us) {
      (void)AttachChildLocked(key.pid, wrapper.pid);
      for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
        if (!by_root_.contains(hops[i].pid)) (void)AttachChildLocked(hops[i].pid, wrapper.pid);
      }
      outcome = Outcome::kAdopted;
      answer = DetachedCopy(w->second);
    }
  }
  if (outcome == Outcome::kGone) {
    Count(existing ? R.relaunch_root_gone : R.bootstrap_declined);
    return std::nullopt;
  }
  if (created) Count(R.minted);
  if (outcome == Outcome::kSenderRooted) {
    Count(R.relaunch_sender_rooted);
    log::Info("unisession: relaunched pid={} was rooted as session {} before it could be filed under its wrapper "
              "pid={}; answered with its own root, not remembered",
              key.pid, answer->id, wrapper.pid);
    return answer;
  }
  if (created) {
    log::Info("unisession: root minted on first telemetry pid={} platform={} local_id={} (for its relaunched pid={})",
              wrapper.pid, platform, answer->id, key.pid);
  }
  StoreRelaunchMemo(key, RelaunchMemo{MintKey{wrapper.pid, wrapper.start_us}, {}, false, nullptr});
  Count(R.relaunch_joined);
  return answer;
}

std::optional<Session> Tracker::EnsureRootBehavioural(std::int64_t pid, std::int64_t start_us,
                                                      std::string_view platform, std::string_view team_id,
                                                      std::string_view signing_id,
                                                      const std::map<std::string, std::string>& labels) {
  const Reasons& R = DropReasons();
  if (RootGate gate = GateRoot(pid, start_us, R.behavioural_declined); gate.decided) return std::move(gate.session);
  if (!StartProven(pid, start_us)) return std::nullopt;
  std::string exe;
  if (auto cl = inspector_.ReadCommandLine(pid)) exe = cl->exe;
  AgentInfo a;
  a.pid = pid;
  a.ppid = inspector_.ParentPID(pid);
  a.platform = platform.empty() ? "unknown" : std::string(platform);
  a.binary_path = exe;
  a.started_at = TimePoint(std::chrono::microseconds(start_us));
  a.start_time_us = start_us;
  a.team_id = team_id;
  a.signing_id = signing_id;
  a.identification_labels = labels;
  (void)Bootstrap({a});
  if (auto live = LiveRootCopy(pid)) {
    Count(R.behavioural_minted);
    log::Info("unisession: behavioural root minted pid={} platform={} local_id={}", pid, a.platform, live->id);
    return live;
  }
  Count(R.behavioural_declined);
  return std::nullopt;
}

}  // namespace tovra::unisession
