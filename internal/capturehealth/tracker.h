// The capture-health tracker. Every capture lane calls Track once per
// captured event; the daemon's probe feeds the process-wide loss total in
// (TrackDrops) and asks for a Snapshot, which judges each lane: whether it is
// seeing events at all, how much it lost, how much of what it delivered was
// cut, and how many events the machine lost before capture. The tracker
// never blocks or changes a lane.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/drops/counter.h"

namespace tovra::capturehealth {

using SysTime = std::chrono::system_clock::time_point;

// A zero SysTime{} stands for "never" and is written 0001-01-01T00:00:00Z.
struct Issue {
  std::string severity;  // "warn" or "error"
  std::string category;  // lane name, or "event_drops"
  std::string message;
  SysTime since{};
  std::int64_t duration_seconds = 0;  // omitted when 0
  bool operator==(const Issue&) const = default;
};

struct Check {
  std::string status;  // "healthy", "idle", "degraded", "failing"
  SysTime last_event_at{};
  std::int64_t events_total = 0;
  std::string unsupported;
  std::int64_t events_dropped = 0;
  double fidelity_pct = 0;
  std::int64_t events_suppressed = 0;
  std::int64_t events_truncated = 0;
  double content_fidelity_pct = 0;
  double fidelity_window_pct = 0;
  bool fidelity_windowed = false;
  std::string fidelity_window_source;
  std::int64_t window_captured = 0;
  std::int64_t window_lost = 0;
  std::int64_t window_span_seconds = 0;
  std::int64_t window_seconds = 0;  // omitted when 0
  std::vector<std::string> notices;
};

struct Snapshot {
  std::string status;  // "healthy", "degraded" or "failing"
  std::vector<Issue> issues;
  std::map<std::string, Check> checks;
};

// The snapshot as JSON: keys in the declared order, issues and notices left
// out when empty, times in RFC 3339 with trimmed fractions.
std::string ToJSON(const Snapshot& s);

using LaneCondition = std::function<std::pair<Issue, bool>()>;
using LaneNotice = std::function<std::pair<Issue, bool>()>;
using DropSource = std::function<std::map<drops::LayerClass, std::uint64_t>()>;

// The sum of the loss-class entries.
std::uint64_t LossOnlyTotal(const std::map<drops::LayerClass, std::uint64_t>& counts);

class Tracker {
 public:
  // expect_active_agent may be empty: every snapshot then takes an agent as
  // active. The clock must outlive the tracker; its wall time is the
  // tracker's time.
  explicit Tracker(std::function<bool()> expect_active_agent, clock::Clock& clk = clock::System());

  void Track(std::string_view lane);
  // The process-wide cumulative loss total; rolls the drop window and the
  // lane windows. Called by the probe right before each snapshot.
  void TrackDrops(std::uint64_t total);
  void SetDropSource(DropSource source);
  void SetLaneCondition(std::string_view lane, LaneCondition cond);
  // An empty notice removes the key.
  void SetLaneNotice(std::string_view lane, std::string_view key, LaneNotice notice);
  void SetUnsupported(std::string_view lane, std::string_view reason);
  ::tovra::capturehealth::Snapshot Snapshot() const;
  // Moves the lane's last event and window starts d earlier (tests).
  void RewindForTesting(std::string_view lane, std::chrono::nanoseconds d);

 private:
  struct Window {
    SysTime start{};
    std::int64_t captured = 0, lost = 0;
  };
  struct PathState {
    SysTime last_event_at{};
    std::int64_t count = 0;
    SysTime first_seen_at{};
    SysTime window_start{};
    std::int64_t drops_at_window_start = 0, events_at_window_start = 0;
    std::vector<Window> completed;  // oldest first, at most 5
  };
  struct Sums {
    std::int64_t lost = 0, suppressed = 0, truncated = 0;
  };

  SysTime Now() const { return clk_.Now().wall; }
  Sums CountsFor(std::string_view lane, const std::map<drops::LayerClass, std::uint64_t>& d) const;
  std::int64_t TotalEventsLocked() const;
  std::int64_t LaneEventsLocked(std::string_view lane) const;
  void RollLaneWindowsLocked(SysTime now);
  void JudgeLane(std::string_view lane, SysTime now, bool active, const std::map<drops::LayerClass, std::uint64_t>& d,
                 ::tovra::capturehealth::Snapshot& out) const;

  clock::Clock& clk_;
  mutable std::shared_mutex mu_;
  SysTime started_at_;
  std::map<std::string, PathState, std::less<>> paths_;
  std::function<bool()> expect_active_agent_;
  std::map<std::string, LaneCondition, std::less<>> conditions_;
  std::map<std::string, std::map<std::string, LaneNotice>, std::less<>> notices_;
  std::map<std::string, std::string, std::less<>> unsupported_;
  DropSource dropped_by_layer_;
  SysTime drop_window_start_{};
  std::uint64_t drops_at_window_start_ = 0;
  std::int64_t events_at_window_start_ = 0;
  std::uint64_t last_drop_total_ = 0;
  SysTime last_drop_at_{};
};

}  // namespace tovra::capturehealth
