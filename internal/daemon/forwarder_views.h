// What the daemon shows of its cloud forwarder: the forwarder block of the
// health record, the five totals of the status record, the live view's
// recent events and the budget meter's blocks. The hub holds them as
// functions (each call takes a fresh snapshot) for the local API server and
// the heartbeat; every one is empty without a cloud forwarder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/budget/meter.h"
#include "internal/cloud/event.h"
#include "internal/cloud/forwarder_health.h"
#include "internal/errors/error.h"

namespace tovra::daemon {

// The forwarder totals of the status record.
struct ForwarderCounters {
  std::int64_t enqueued = 0;
  std::int64_t pushed = 0;
  std::int64_t push_errors = 0;
  std::int64_t overflowed = 0;
  std::int64_t dropped = 0;
  bool operator==(const ForwarderCounters&) const = default;
};

struct ForwarderViews {
  // The forwarder's health snapshot (events today count its enqueued total).
  std::function<cloud::HealthSnapshot()> health;
  // The forwarder block of the health record, at the current time.
  std::function<Result<std::string>()> health_json;
  std::function<ForwarderCounters()> counters;
  std::function<std::vector<cloud::TovraEvent>(std::size_t n)> recent_events;
  // The budget block with the forwarder's enqueued total; nullopt without a meter.
  std::function<std::optional<budget::Health>()> budget_health;
  std::function<budget::HeartbeatBlock()> budget_heartbeat;
};

// The forwarder block: the totals, both lane blocks, the confidence bands,
// the label counters, and the last push (with the whole seconds since it) and
// the last push error only when there was one.
Result<std::string> ForwarderHealthJSON(std::chrono::system_clock::time_point now, const cloud::HealthSnapshot& s);
ForwarderCounters ForwarderCountersOf(const cloud::HealthSnapshot& s);

}  // namespace tovra::daemon
