// The extensions' liveness records: the endpoint-security extension's
// heartbeats, the network extension's and its content filter's, and the
// revive decisions the watchdog takes from them. Times are monotonic
// readings of the service's clock; each record has its own lock, never held
// across a marker write or a send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/eslistener/frames.h"

namespace tovra::eslistener {

using Mono = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// How long a layer may stay silent before the watchdog calls it down.
inline constexpr Nanos kDownThreshold = std::chrono::seconds(30);
// A network extension beating but starting no flows this long is a zombie.
inline constexpr Nanos kZombieThreshold = std::chrono::seconds(90);
inline constexpr Nanos kFilterSilence = std::chrono::seconds(90);
inline constexpr Nanos kFilterStall = std::chrono::seconds(90);

// The AI agent processes currently running (the process scanner).
class ActiveCounter {
 public:
  virtual ~ActiveCounter() = default;
  virtual int ActiveCount() = 0;
};

// What the watchdog relaunches through (the reviver).
class ExtensionRelauncher {
 public:
  virtual ~ExtensionRelauncher() = default;
  virtual void RecordSuppression(std::string_view reason) = 0;
  virtual bool TryRelaunch(std::string_view reason) = 0;
};

using EvidenceFn = std::function<bool()>;

// The gate both revive decisions pass: open, or the reason it is closed.
struct GateResult {
  bool open = false;
  std::string blocked_by;
};
GateResult ReviveGateOpen(std::string_view reason, bool seen, ActiveCounter* counter, const EvidenceFn& cold_start,
                          const EvidenceFn& awaiting_approval);

struct ReviveDecision {
  std::string reason;  // "silence", "zombie" or empty
  std::string detail;  // NE only
  std::string blocked_by;
};

class ESLiveness {
 public:
  struct BeatOutcome {
    bool first = false;
    bool after_outage = false;
    Nanos down_for{0};
  };
  BeatOutcome RecordBeat(Mono at, std::uint64_t drops, const ESHeartbeat& hb);
  // Keeps hb as the control peer's latest when it came from peer.
  bool RecordPeerBeat(std::uint64_t peer, const ESHeartbeat& hb);
  void SetControlPeerSource(std::function<std::uint64_t()> source);
  std::optional<ESHeartbeat> PeerBeat();
  void ForgetPeerBeatUnless(std::uint64_t peer);
  void SetBlockedBy(std::string reason);
  // (silence, newly latched down).
  std::pair<Nanos, bool> CheckDown(Mono now, Nanos threshold);
  std::optional<Mono> LastBeat();
  bool Booted();
  std::uint64_t BeatCount();
  void StampRevive(Mono now);

  ReviveDecision Decide(Mono now, ActiveCounter* counter, Nanos recover_window, Mono watchdog_start,
                        const EvidenceFn& cold_start, const EvidenceFn& awaiting_approval,
                        const std::function<std::uint64_t()>& heartbeat_drops);
  std::string ReviveDetail(std::string_view reason, Mono watchdog_start, Mono now);

 private:
  std::uint64_t ControlPeerNowLocked() const { return control_peer_ ? control_peer_() : 0; }
  std::mutex mu_;
  std::optional<Mono> last_at_;
  ESHeartbeat last_;
  std::uint64_t beats_ = 0;
  bool down_ = false;
  Mono down_since_{};
  bool seen_ = false;
  std::optional<Mono> revived_at_;
  std::uint64_t drops_at_last_ = 0;
  std::string blocked_by_;
  ESHeartbeat peer_beat_;
  bool have_peer_beat_ = false;
  std::uint64_t peer_floor_ = 0;
  std::function<std::uint64_t()> control_peer_;
};

class NELiveness {
 public:
  struct BeatOutcome {
    bool first = false;
    std::int64_t old_pid = 0;
    bool restarted = false;
    bool recovered = false;
    Nanos down_for{0};
    // Set when the flow counters disagree in a way not warned about yet.
    std::optional<std::int64_t> skew;
  };
  BeatOutcome RecordBeat(Mono at, const NEHeartbeat& hb);
  // Latches down after more than threshold of silence: (silence, pid, newly).
  struct DownCheck {
    Nanos silence{0};
    std::int64_t pid = 0;
    bool newly_down = false;
    bool seen = false;
  };
  DownCheck CheckDown(Mono now, Nanos threshold);
  ReviveDecision Decide(Mono now, ActiveCounter* counter, Nanos recover_window, Nanos zombie_threshold,
                        Mono watchdog_start, const EvidenceFn& cold_start, const EvidenceFn& awaiting_approval);
  void SetBlockedBy(std::string reason);
  void StampRevive(Mono now);
  // The marker labels' view: the pid and the latest heartbeat.
  std::pair<std::int64_t, NEHeartbeat> Labels();
  // Beating: seen, latest beat under 30 seconds old.
  bool IsBeating(Mono now);
  // (advancing within window, age of the last advance).
  std::pair<bool, Nanos> FlowsAdvancing(Mono now, Nanos window);

 private:
  std::mutex mu_;
  std::optional<Mono> last_at_;
  std::int64_t pid_ = 0;
  NEHeartbeat last_;
  bool down_ = false;
  Mono down_since_{};
  bool seen_ = false;
  std::optional<Mono> revived_at_;
  std::string blocked_by_;
  std::uint64_t flows_started_hwm_ = 0;
  std::int64_t last_skew_ = 0;
  std::optional<Mono> flows_advanced_at_;
  bool flows_advanced_ = false;
};

class FilterLiveness {
 public:
  struct Outcome {
    bool first = false;
    bool restarted = false;
    std::int64_t old_pid = 0;
    Nanos stalled_for{0};
    bool blind_already_reported = false;
    bool resumed = false;
    Nanos silent_for{0};
  };
  Outcome Apply(Mono now, std::uint64_t dropped_beats, const NEFilterHeartbeat& hb);
  struct Silence {
    Nanos silence{0};
    std::int64_t pid = 0;
  };
  std::optional<Silence> CheckSilence(Mono now, bool proxy_beating, Nanos threshold);
  void LatchBlind(std::int64_t pid);

 private:
  std::mutex mu_;
  std::optional<Mono> last_at_;
  std::int64_t pid_ = 0;
  bool seen_ = false;
  std::int64_t silent_pid_ = 0;
  std::uint64_t flows_seen_hwm_ = 0;
  Mono flows_advanced_at_{};
  std::uint64_t beat_drops_ = 0;
  std::int64_t blind_pid_ = 0;
};

// The counters appended to the content filter's markers.
std::string FilterCountersDetail(const NEFilterHeartbeat& hb);
std::string SortedCounterMap(const std::map<std::string, std::uint64_t>& m);

// A duration cut to whole seconds in the compact form ("1m30s", "45s").
std::string WholeSeconds(Nanos d);

}  // namespace tovra::eslistener
