#include "internal/otelrecv/peer.h"

#include <charconv>
#include <set>

#include "internal/drops/default.h"
#include "internal/harness/registry.h"
#include "internal/log/log.h"
#include "internal/netaddr/cidr.h"
#include "internal/otelrecv/drop_reasons.h"
#include "internal/procscan/classify.h"
#include "internal/procscan/process_facts.h"
#include "internal/procscan/script_rules.h"
#include "internal/task/context.h"
#include "internal/textfmt/space.h"
#include "internal/textfmt/quote.h"
#include "internal/textutil/cut.h"
#include "internal/unisession/tracker.h"

namespace tovra::otelrecv {

std::optional<unisession::EndedSession> TrackerSessions::EndedSessionByRootPID(std::int64_t pid) {
  return t_->EndedSessionByRootPID(pid);
}
unisession::HarnessClaim TrackerSessions::JudgeHarnessClaim(std::string_view claimed, std::int64_t root_pid,
                                                            std::string_view local_id) {
  return t_->JudgeHarnessClaim(claimed, root_pid, local_id);
}
std::optional<unisession::Session> TrackerSessions::SessionByPID(std::int64_t pid) { return t_->SessionByPID(pid); }
std::optional<unisession::Session> TrackerSessions::EnsureRoot(std::int64_t pid, std::int64_t start_us) {
  return t_->EnsureRoot(pid, start_us);
}

bool IsAgentProcess(std::int64_t pid) {
  if (pid <= 0) return false;
  auto cmd = procscan::ReadProcessCommand(pid);
  if (!cmd || cmd->exe.empty()) return false;
  static procscan::ScriptMatcher* matcher = new procscan::ScriptMatcher();
  task::Context ctx = task::WithTimeout(task::Background(), procscan::kClassifyBudget);
  const bool agent = procscan::ClassifyAgent(ctx, *cmd, *matcher).has_value();
  ctx.Cancel();
  return agent;
}

std::optional<std::int64_t> ProcessStartMicros(std::int64_t pid) {
  auto t = procscan::ProcessStartTime(pid);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count();
}

netaddr::Addr Unmapped(const netaddr::Addr& a) {
  if (a.v4) return a;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return a;
  }
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return a;
  netaddr::Addr out;
  out.v4 = true;
  for (int i = 0; i < 4; ++i) out.bytes[i] = a.bytes[12 + i];
  return out;
}

bool IsLoopbackAddr(const netaddr::Addr& in) {
  const netaddr::Addr a = Unmapped(in);
  if (a.v4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return true;
  }
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;  // too many colons
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

pidlookup::Endpoint LocalEndOf(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return {};
  auto a = netaddr::ParseAddr(host);
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (!a || ec != std::errc() || ptr != port.data() + port.size()) return {};
  pidlookup::Endpoint e;
  e.addr = Unmapped(*a);
  e.port = p;
  return e;
}

Result<std::int64_t> ResolveRemote(const PeerResolver& peers, std::string_view remote,
                                   const pidlookup::Endpoint& local) {
  std::string host, port;
  if (!SplitHostPort(remote, host, port)) return 0;
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p <= 0) return 0;
  return peers.OwnerPIDByPort(host, p, local);
}

namespace {

Peer Describe(std::int64_t pid, const PeerFacts& facts) {
  Peer out;
  out.pid = pid;
  out.established = true;
  if (pid > 0) {
    auto start = facts.start_us ? facts.start_us(pid) : ProcessStartMicros(pid);
    out.start_us = start.value_or(0);
    auto uid = facts.uid ? facts.uid(pid) : procscan::ProcessUID(pid);
    if (uid) {
      out.uid = *uid;
      out.uid_ok = true;
    }
  }
  return out;
}

}  // namespace

Peer ConnPeer::Resolve(const PeerResolver& peers, const PeerFacts& facts) {
  std::lock_guard lk(mu_);
  if (done_) return cached_;
  auto pid = ResolveRemote(peers, remote_, local_);
  if (!pid) return Peer{};
  cached_ = Describe(*pid, facts);
  done_ = true;
  return cached_;
}

std::pair<Peer, bool> ConnPeer::Peek() const {
  std::lock_guard lk(mu_);
  if (!done_) return {Peer{}, false};
  return {cached_, true};
}

Peer PeerFromRemoteAddr(const PeerResolver* peers, const PeerFacts& facts, std::string_view remote,
                        const pidlookup::Endpoint& local) {
  if (peers == nullptr) return Peer{};
  auto pid = ResolveRemote(*peers, remote, local);
  if (!pid) return Peer{};
  return Describe(*pid, facts);
}

SenderSession LookupSender(SessionResolver* sessions, const Peer& p) {
  if (sessions == nullptr || p.pid == 0) return {};
  const auto minted = [&]() -> std::optional<SenderSession> {
    if (!sessions->OffersEnsureRoot()) return std::nullopt;
    auto m = sessions->EnsureRoot(p.pid, p.start_us);
    if (!m) return std::nullopt;
    return SenderSession{m->id, m->root_pid, m->platform, "tracked", true, false};
  };
  if (auto s = sessions->SessionByPID(p.pid)) {
    if (s->root_pid == p.pid) return SenderSession{s->id, s->root_pid, s->platform, "tracked", true, false};
    if (auto m = minted()) return *m;
    return SenderSession{s->id, s->root_pid, s->platform, "tracked", false, false};
  }
  if (auto m = minted()) return *m;
  auto ended = sessions->EndedSessionByRootPID(p.pid);
  if (!ended) return {};
  if (p.start_us != 0 && ended->root_started_at != unisession::TimePoint{} &&
      std::chrono::duration_cast<std::chrono::microseconds>(ended->root_started_at.time_since_epoch()).count() ==
          p.start_us) {
    return SenderSession{ended->session_id, p.pid, ended->platform, "ended", true, false};
  }
  SenderSession out;
  out.ended_mismatch = true;
  return out;
}

namespace {

std::mutex unaliased_mu;
std::set<std::string>& Unaliased() {
  static std::set<std::string> s;
  return s;
}

void NoteUnaliasedServiceName(std::string_view name) {
  const std::string cut(name.substr(0, textutil::CutIndex(name, 64)));
  bool added = false;
  {
    std::lock_guard lk(unaliased_mu);
    auto& s = Unaliased();
    if (s.count(cut) == 0 && s.size() < 32) {
      s.insert(cut);
      added = true;
    }
  }
  if (added) {
    log::Info(
        "otelrecv: OTel service.name {} is not in the harness Registry, so its records name no platform "
        "(otel_platform/service_name_unaliased); if it is a harness, add it to that row's OTelServiceNames with the "
        "measurement",
        textfmt::QuoteText(cut));
  }
}

}  // namespace

std::pair<std::string, std::string> PlatformFor(const std::map<std::string, std::string>& res,
                                                std::string_view action_type, const SenderSession& s) {
  const Reasons& R = DropReasons();
  std::string_view name;
  if (auto it = res.find("service.name"); it != res.end()) name = textfmt::TrimSpace(it->second);
  const harness::Harness* row = name.empty() ? nullptr : harness::ByOTelServiceName(name);
  if (!s.platform.empty()) {
    if (s.is_root) {
      if (row != nullptr && row->platform != s.platform) {
        drops::Record(R.root_service_name_contradicts_session, action_type);
      } else if (!name.empty() && row == nullptr) {
        drops::Record(R.service_name_unaliased, action_type);
      }
      return {s.platform, "peer_session"};
    }
    if (row != nullptr && row->platform != s.platform) {
      drops::Record(R.nested_harness_claim, action_type);
      return {std::string(row->platform), "nested_service_name"};
    }
    return {s.platform, "peer_descendant"};
  }
  if (row != nullptr) return {std::string(row->platform), "service_name_alias"};
  if (!name.empty()) {
    drops::Record(R.service_name_unaliased, action_type);
    NoteUnaliasedServiceName(name);
    return {"", ""};
  }
  drops::Record(R.service_name_missing, action_type);
  return {"", ""};
}

ReportedPlatforms::ReportedPlatforms(std::function<std::chrono::system_clock::time_point()> now)
    : now_(std::move(now)) {}

void ReportedPlatforms::Observe(std::string_view platform, std::string_view source) {
  if (platform.empty() || (source != "service_name_alias" && source != "nested_service_name")) return;
  const harness::Harness* row = harness::ByPlatform(platform);
  if (row == nullptr || row->IsHost()) return;
  auto lane = row->lanes.find(harness::kLaneIntentOTel);
  if (lane == row->lanes.end() || lane->second.status != harness::kStatusVerified) return;
  std::lock_guard lk(mu_);
  last_[std::string(platform)] = now_();
}

std::vector<std::string> ReportedPlatforms::Within(std::chrono::nanoseconds window) const {
  std::lock_guard lk(mu_);
  const auto cutoff = now_() - std::chrono::duration_cast<std::chrono::system_clock::duration>(window);
  std::vector<std::string> out;
  for (const auto& [k, t] : last_) {
    if (t > cutoff) out.push_back(k);
  }
  return out;
}

}  // namespace tovra::otelrecv
