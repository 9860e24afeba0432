#include "internal/divergence/taint.h"

#include "internal/divergence/hosts.h"
#include "internal/divergence/path_tests.h"
#include "internal/drops/default.h"
#include "internal/drops/registry.h"

namespace tovra::divergence {
namespace {

[[maybe_unused]] const drops::Reason& kReadCap = TaintReadCapReason();
[[maybe_unused]] const drops::Reason& kEvicted = TaintSessionEvictedReason();

HostTest DefaultAllow() {
  return [](std::string_view host) { return IsSuppressionSafeProviderHost(host); };
}

}  // namespace

const drops::Reason& TaintReadCapReason() {
  static const drops::Reason r = drops::Loss("credential_taint", "reads_per_session_cap");
  return r;
}

const drops::Reason& TaintSessionEvictedReason() {
  static const drops::Reason r = drops::Loss("credential_taint", "session_evicted_at_cap");
  return r;
}

std::string_view String(NameProvenance p) {
  return p == NameProvenance::kOSResolved ? "os-resolved" : "process-chosen";
}

TaintTracker::TaintTracker() : allow_host_(DefaultAllow()) { taints_.reserve(128); }

void TaintTracker::SetAllowlist(HostTest allow) {
  std::lock_guard lock(mu_);
  allow_host_ = allow ? std::move(allow) : DefaultAllow();
}

void TaintTracker::SetUnverifiedSuppressionObserver(HostObserver observer) {
  std::lock_guard lock(mu_);
  on_unverified_ = std::move(observer);
}

void TaintTracker::SetLineageResolver(LineageResolver resolver) {
  std::lock_guard lock(mu_);
  is_descendant_of_ = std::move(resolver);
}

void TaintTracker::Mark(std::string_view session_id, std::string_view path, std::chrono::system_clock::time_point at) {
  MarkWithReader(session_id, path, at, ReaderIdentity{});
}

void TaintTracker::MarkWithReader(std::string_view session_id, std::string_view path,
                                  std::chrono::system_clock::time_point at, const ReaderIdentity& reader) {
  if (session_id.empty()) return;
  // May read the file: before the lock.
  if (!MayHaveYieldedSecret(path)) return;
  std::uint64_t not_recorded = 0, evicted = 0;
  {
    std::lock_guard lock(mu_);
    const std::string sid(session_id);
    if (taints_.size() >= max_sessions_) {
      std::erase_if(taints_, [&](const auto& e) { return at - e.second.last_read > ttl_; });
    }
    if (!taints_.contains(sid)) {
      // Live sessions are kept up to the hard cap; past it the session with
      // the oldest last read gives way.
      while (taints_.size() >= kTaintSessionCap) {
        auto oldest = taints_.begin();
        for (auto it = taints_.begin(); it != taints_.end(); ++it) {
          if (it->second.last_read < oldest->second.last_read) oldest = it;
        }
        taints_.erase(oldest);
        ++evicted;
      }
    }
    SessionTaint& s = taints_[sid];
    if (at > s.last_read) s.last_read = at;
    bool known = false;
    for (TaintedRead& r : s.reads) {
      if (r.path != path) continue;
      known = true;
      if (r.reader.PID == 0 && reader.PID != 0) r.reader = reader;
      break;
    }
    if (!known) {
      if (s.reads.size() < kTaintReadsPerSession) {
        s.reads.push_back(TaintedRead{std::string(path), reader});
      } else {
        ++not_recorded;
      }
    }
    reads_not_recorded_ += not_recorded;
    sessions_evicted_ += evicted;
  }
  if (not_recorded > 0) drops::Record(TaintReadCapReason(), "FILE_READ");
  if (evicted > 0) drops::RecordN(TaintSessionEvictedReason(), "FILE_READ", evicted);
}

std::string TaintTracker::Attribute(const TaintedRead& read, std::int64_t egress_pid,
                                    std::int32_t egress_version) const {
  if (read.reader.PID == 0 || egress_pid == 0) return std::string(kLineageUnknown);
  if (read.reader.PID == egress_pid) {
    if (read.reader.PIDVersion == 0 || egress_version == 0) return std::string(kLineageSamePIDUnverified);
    return std::string(read.reader.PIDVersion != egress_version ? kLineagePIDReused : kLineageSameProcess);
  }
  if (is_descendant_of_ && is_descendant_of_(egress_pid, read.reader.PID)) return std::string(kLineageDescendant);
  return std::string(kLineageUnrelated);
}

std::optional<Result> TaintTracker::CheckExfilFrom(std::string_view session_id, std::string_view host,
                                                   std::chrono::system_clock::time_point at,
                                                   NameProvenance provenance, std::int64_t egress_pid,
                                                   std::int32_t egress_pid_version) {
  if (session_id.empty() || host.empty()) return std::nullopt;
  HostObserver observer;
  {
    std::lock_guard lock(mu_);
    auto it = taints_.find(std::string(session_id));
    if (it == taints_.end()) return std::nullopt;
    if (at - it->second.last_read > ttl_) {
      taints_.erase(it);
      return std::nullopt;
    }
    if (allow_host_ && allow_host_(host)) {
      if (provenance != NameProvenance::kOSResolved) observer = on_unverified_;
    } else {
      Result r;
      r.Type = "credential_exfil";
      r.ActualPath = host;
      r.ActualAction = "NET_EGRESS";
      r.SessionID = session_id;
      r.Score = 95;
      r.Severity = "critical";
      r.EgressPID = egress_pid;
      r.EgressPIDVersion = egress_pid_version;
      for (const TaintedRead& read : it->second.reads) {
        if (!r.DeclaredPath.empty()) r.DeclaredPath += '\n';
        r.DeclaredPath += read.path;
        r.Reads.push_back(ReadAttribution{read.path, read.reader.Path, read.reader.SigningID, read.reader.PID,
                                          read.reader.PIDVersion, read.reader.IsPlatformBinary,
                                          Attribute(read, egress_pid, egress_pid_version)});
      }
      return r;
    }
  }
  if (observer) observer(host);
  return std::nullopt;
}

std::optional<Result> TaintTracker::CheckExfil(std::string_view session_id, std::string_view host,
                                               std::chrono::system_clock::time_point at, NameProvenance provenance) {
  return CheckExfilFrom(session_id, host, at, provenance, 0, 0);
}

bool TaintTracker::IsTainted(std::string_view session_id, std::chrono::system_clock::time_point at) const {
  if (session_id.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = taints_.find(std::string(session_id));
  return it != taints_.end() && at - it->second.last_read <= ttl_;
}

void TaintTracker::Reap(std::string_view session_id) {
  std::lock_guard lock(mu_);
  taints_.erase(std::string(session_id));
}

std::size_t TaintTracker::Sessions() const {
  std::lock_guard lock(mu_);
  return taints_.size();
}

std::uint64_t TaintTracker::ReadsNotRecorded() const {
  std::lock_guard lock(mu_);
  return reads_not_recorded_;
}

std::uint64_t TaintTracker::SessionsEvicted() const {
  std::lock_guard lock(mu_);
  return sessions_evicted_;
}

}  // namespace tovra::divergence
