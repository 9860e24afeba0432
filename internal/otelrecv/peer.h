// Who sent an export: the local process that owns the remote end of the
// loopback connection, with its start time and user id. No claim inside the
// telemetry is trusted for this. Also the sender's agent session
// (LookupSender), the platform of each record (PlatformFor) and the platforms
// recently heard from by their own service names (ReportedPlatforms).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/cidr.h"
#include "internal/pidlookup/pidlookup.h"
#include "internal/unisession/session.h"

namespace tovra::unisession {
class Tracker;
}

namespace tovra::otelrecv {

// A zero Peer is an unidentified sender.
struct Peer {
  std::int64_t pid = 0;       // 0: no owner found
  std::int64_t start_us = 0;  // process start, Unix microseconds; 0 unknown
  std::uint32_t uid = 0;
  bool uid_ok = false;
  bool established = false;  // the owner lookup completed
  bool operator==(const Peer&) const = default;
};

class PeerResolver {
 public:
  virtual ~PeerResolver() = default;
  virtual Result<std::int64_t> OwnerPIDByPort(std::string_view remote_host, int remote_port,
                                              const pidlookup::Endpoint& local) const = 0;
};

// The agent-session tracker as the receiver reads it. Safe for concurrent use.
class SessionResolver {
 public:
  virtual ~SessionResolver() = default;
  virtual std::optional<unisession::EndedSession> EndedSessionByRootPID(std::int64_t pid) = 0;
  virtual unisession::HarnessClaim JudgeHarnessClaim(std::string_view claimed, std::int64_t root_pid,
                                                     std::string_view local_id) = 0;
  virtual std::optional<unisession::Session> SessionByPID(std::int64_t pid) = 0;
  // A resolver that can mint a root session on a sender's first telemetry.
  virtual bool OffersEnsureRoot() const { return false; }
  virtual std::optional<unisession::Session> EnsureRoot(std::int64_t /*pid*/, std::int64_t /*start_us*/) {
    return std::nullopt;
  }
};

// The PID lookup as a PeerResolver.
class LookupPeers final : public PeerResolver {
 public:
  explicit LookupPeers(pidlookup::Lookup lookup) : lookup_(lookup) {}
  Result<std::int64_t> OwnerPIDByPort(std::string_view remote_host, int remote_port,
                                      const pidlookup::Endpoint& local) const override {
    return lookup_.OwnerPIDByPort(remote_host, remote_port, local);
  }

 private:
  pidlookup::Lookup lookup_;
};

// The agent-session tracker as a SessionResolver, minting roots.
class TrackerSessions final : public SessionResolver {
 public:
  explicit TrackerSessions(std::shared_ptr<unisession::Tracker> t) : t_(std::move(t)) {}
  std::optional<unisession::EndedSession> EndedSessionByRootPID(std::int64_t pid) override;
  unisession::HarnessClaim JudgeHarnessClaim(std::string_view claimed, std::int64_t root_pid,
                                             std::string_view local_id) override;
  std::optional<unisession::Session> SessionByPID(std::int64_t pid) override;
  bool OffersEnsureRoot() const override { return true; }
  std::optional<unisession::Session> EnsureRoot(std::int64_t pid, std::int64_t start_us) override;

 private:
  std::shared_ptr<unisession::Tracker> t_;
};

// Whether the process classifies as a known AI agent (by its program, its
// script or its process title).
bool IsAgentProcess(std::int64_t pid);

// How a Peer's start time and user id are read.
struct PeerFacts {
  std::function<std::optional<std::int64_t>(std::int64_t pid)> start_us;
  std::function<std::optional<std::uint32_t>(std::int64_t pid)> uid;
};
// The process start time (from the process facts) in Unix microseconds.
std::optional<std::int64_t> ProcessStartMicros(std::int64_t pid);

// An IPv4-mapped IPv6 address as plain IPv4; any other address unchanged.
netaddr::Addr Unmapped(const netaddr::Addr& a);
// 127.0.0.0/8, ::1, or IPv4 loopback written as IPv4-mapped IPv6.
bool IsLoopbackAddr(const netaddr::Addr& a);

// This process's end of a connection from "ip:port" text; an IPv4-mapped
// address becomes plain IPv4; a text that does not parse gives a zero end.
pidlookup::Endpoint LocalEndOf(std::string_view addr);

// Splits "host:port" (brackets around an IPv6 host removed).
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// The owner of remote: pid 0 without asking when remote has no port above 0.
Result<std::int64_t> ResolveRemote(const PeerResolver& peers, std::string_view remote,
                                   const pidlookup::Endpoint& local);

// The identification cache of one accepted connection.
class ConnPeer {
 public:
  ConnPeer(std::string remote, pidlookup::Endpoint local) : remote_(std::move(remote)), local_(local) {}
  // The cached Peer, or one lookup; a failed lookup caches nothing.
  Peer Resolve(const PeerResolver& peers, const PeerFacts& facts);
  // The cached result without a lookup.
  std::pair<Peer, bool> Peek() const;
  const std::string& remote() const { return remote_; }

 private:
  const std::string remote_;
  const pidlookup::Endpoint local_;
  mutable std::mutex mu_;
  bool done_ = false;
  Peer cached_;
};

// The Peer of a connection known only by its addresses; nothing cached.
Peer PeerFromRemoteAddr(const PeerResolver* peers, const PeerFacts& facts, std::string_view remote,
                        const pidlookup::Endpoint& local);

struct SenderSession {
  std::string session_id;
  std::int64_t root_pid = 0;
  std::string platform;
  std::string state;  // "tracked", "ended" or empty
  bool is_root = false;
  bool ended_mismatch = false;
};

SenderSession LookupSender(SessionResolver* sessions, const Peer& p);

// The record's platform and the source of that choice.
std::pair<std::string, std::string> PlatformFor(const std::map<std::string, std::string>& resource_attrs,
                                                std::string_view action_type, const SenderSession& s);

// The platforms that named themselves by service name, with the time each
// was last heard from.
class ReportedPlatforms {
 public:
  explicit ReportedPlatforms(std::function<std::chrono::system_clock::time_point()> now);
  void Observe(std::string_view platform, std::string_view source);
  // Platform keys last observed strictly after now - window, ascending.
  std::vector<std::string> Within(std::chrono::nanoseconds window) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> last_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace tovra::otelrecv
