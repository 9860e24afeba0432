// Credential taint: per agent session, which credential files a process of
// the session has read, and the credential-exfiltration finding when the
// session later connects to a host that the allow test refuses. Each finding
// names every live read with its lineage (how the reading process relates to
// the process that connected). A session holds at most 256 reads (later
// paths are counted, not recorded) and the tracker at most 16384 sessions
// (the one with the oldest last read gives way, counted). All times are the
// events' own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/divergence/result.h"
#include "internal/drops/reason.h"

namespace tovra::divergence {

struct ReaderIdentity {
  std::int64_t PID = 0;
  std::int32_t PIDVersion = 0;
  std::string Path;
  std::string SigningID;
  bool IsPlatformBinary = false;
};

// 1: the operating system resolved the host name; anything else: the
// process chose it (a TLS server name, for example).
enum class NameProvenance : int { kProcessChosen = 0, kOSResolved = 1 };
std::string_view String(NameProvenance p);

inline constexpr std::string_view kLineageUnknown = "unknown";
inline constexpr std::string_view kLineageSamePIDUnverified = "same-pid-unverified";
inline constexpr std::string_view kLineagePIDReused = "pid-reused";
inline constexpr std::string_view kLineageSameProcess = "same-process";
inline constexpr std::string_view kLineageDescendant = "descendant";
inline constexpr std::string_view kLineageUnrelated = "unrelated";

inline constexpr auto kTaintTTL = std::chrono::minutes(15);
inline constexpr std::size_t kTaintSweepAt = 4096;
inline constexpr std::size_t kTaintReadsPerSession = 256;
inline constexpr std::size_t kTaintSessionCap = 16384;

// "credential_taint"/"reads_per_session_cap" and
// "credential_taint"/"session_evicted_at_cap" (loss), counted with the
// action "FILE_READ".
const drops::Reason& TaintReadCapReason();
const drops::Reason& TaintSessionEvictedReason();

using HostTest = std::function<bool(std::string_view host)>;
using HostObserver = std::function<void(std::string_view host)>;
using LineageResolver = std::function<bool(std::int64_t pid, std::int64_t ancestor)>;

class TaintTracker {
 public:
  TaintTracker();

  // None restores the provider-host default.
  void SetAllowlist(HostTest allow);
  void SetUnverifiedSuppressionObserver(HostObserver observer);
  void SetLineageResolver(LineageResolver resolver);

  void MarkWithReader(std::string_view session_id, std::string_view path, std::chrono::system_clock::time_point at,
                      const ReaderIdentity& reader);
  void Mark(std::string_view session_id, std::string_view path, std::chrono::system_clock::time_point at);
  std::optional<Result> CheckExfilFrom(std::string_view session_id, std::string_view host,
                                       std::chrono::system_clock::time_point at, NameProvenance provenance,
                                       std::int64_t egress_pid, std::int32_t egress_pid_version);
  std::optional<Result> CheckExfil(std::string_view session_id, std::string_view host,
                                   std::chrono::system_clock::time_point at, NameProvenance provenance);
  bool IsTainted(std::string_view session_id, std::chrono::system_clock::time_point at) const;
  void Reap(std::string_view session_id);

  std::size_t Sessions() const;
  std::uint64_t ReadsNotRecorded() const;
  std::uint64_t SessionsEvicted() const;

 private:
  struct TaintedRead {
    std::string path;
    ReaderIdentity reader;
  };
  struct SessionTaint {
    std::vector<TaintedRead> reads;
    std::chrono::system_clock::time_point last_read{};
  };
  std::string Attribute(const TaintedRead& read, std::int64_t egress_pid, std::int32_t egress_version) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, SessionTaint> taints_;
  std::chrono::nanoseconds ttl_ = kTaintTTL;
  std::size_t max_sessions_ = kTaintSweepAt;
  HostTest allow_host_;
  HostObserver on_unverified_;
  LineageResolver is_descendant_of_;
  std::uint64_t reads_not_recorded_ = 0;
  std::uint64_t sessions_evicted_ = 0;
};

}  // namespace tovra::divergence
