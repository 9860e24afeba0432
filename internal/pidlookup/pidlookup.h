// Which process holds the other end of a local TCP connection that reached
// the daemon: the forward proxy asks for the client of each connection, the
// telemetry receiver for the sender of a request. The socket-table scan is a
// platform operation behind replaceable hooks; around it this package bounds
// concurrency with slots, retries an ambiguous answer once, classifies and
// counts every outcome, keeps two latency histograms, rate-limits its
// warnings and renders process names into safe display labels.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/netaddr/cidr.h"

namespace tovra::pidlookup {

inline constexpr Sentinel kErrNoClientLookup{"pidlookup: no client lookup on this OS"};
inline constexpr Sentinel kErrAmbiguousOwner{"pidlookup: more than one process holds the endpoint"};
inline constexpr Sentinel kErrOwnerLookupIncomplete{"pidlookup: owner lookup could not finish"};
inline constexpr Sentinel kErrOwnerLookupShed{"pidlookup: owner lookup shed, every slot busy"};
// "pidlookup: owner lookup could not finish: this process's end of the
// connection was not given (got ip:port)"; Is(err, kErrOwnerLookupIncomplete)
// holds and IsNoLocalEnd tells it apart.
Error NoLocalEndError(std::string_view got);
bool IsNoLocalEnd(const Error& err);

// An address and port of this process's end of a connection.
struct Endpoint {
  std::optional<netaddr::Addr> addr;
  int port = 0;
};
std::string ToString(const Endpoint& e);
// The check this platform's hooks run first: a valid, specified address with
// a non-zero port.
Status CheckLocalEnd(const Endpoint& local);

struct ProcessInfo {
  std::int64_t PID = 0;
  std::string ProcessName;
  std::string ProcessPath;
};

enum class ClientOutcome : int {
  kResolved = 1,
  kSelf = 2,
  kNoOwner = 3,
  kShed = 4,
  kIncomplete = 5,
  kAmbiguous = 6,
  kNotTCP = 7,
  kUnsupported = 8,
};
std::string_view String(ClientOutcome o);

inline constexpr std::array<int, 5> kBucketBoundsMs = {10, 50, 200, 1000, 2000};

struct LatencySnapshot {
  std::uint64_t Total = 0;
  std::array<std::uint64_t, 6> Buckets{};
  std::uint64_t MaxMs = 0;
};
// "le_10" ... "le_2000" and "gt_2000".
std::map<std::string, std::uint64_t> ByLabel(const LatencySnapshot& s);

struct ClientCounters {
  std::map<std::string, std::uint64_t> outcomes;  // by outcome text, values 1..8
  std::uint64_t retried = 0;
};
struct OwnerCounters {
  std::uint64_t shed = 0, incomplete = 0, ambiguous = 0;
};

ClientCounters ClientCounts();
OwnerCounters OwnerCounts();
LatencySnapshot ClientHistogram();
LatencySnapshot OwnerHistogram();

// The platform operations. Each is also given the daemon's own pid.
struct Hooks {
  std::function<Result<std::pair<std::int64_t, bool>>(std::string_view remote_ip, int remote_port,
                                                      const Endpoint& local, std::int64_t self)>
      client;
  std::function<std::optional<ProcessInfo>(std::int64_t pid, std::int64_t self)> describe;
  std::function<Result<std::int64_t>(std::string_view remote_host, int remote_port, const Endpoint& local,
                                     std::int64_t self)>
      owner;
  // Time for latencies and the warning clocks; waits for the retry.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<void(std::string_view line)> warn;
};
// This build's hooks: the socket-owner scan (socket_owner.h) for the client
// and owner lookups and the process description; where the platform table
// says the platform has none, no client lookup, no description and no owner.
Hooks PlatformHooks();
// Replaces the package's hooks and clears every counter, histogram and
// warning clock (tests only).
void SetHooksForTesting(Hooks hooks);

class Lookup {
 public:
  static Lookup New(std::int64_t self_pid) { return Lookup(self_pid); }
  std::int64_t SelfPID() const { return self_; }

  std::pair<std::optional<ProcessInfo>, ClientOutcome> ClientOf(std::string_view remote,
                                                               const Endpoint& local) const;
  Result<std::int64_t> OwnerPIDByPort(std::string_view remote_host, int remote_port,
                                      const Endpoint& local) const;

 private:
  explicit Lookup(std::int64_t self) : self_(self) {}
  std::int64_t self_;
};

// A process name or path made safe to show: invalid bytes as \xNN, the
// backslash, U+2026 and hidden or control characters escaped, cut with "…"
// to at most 4,096 bytes.
std::string ClientLabel(std::string_view text);

}  // namespace tovra::pidlookup
