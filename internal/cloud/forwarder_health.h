// What the forwarder tells about itself: each lane's counters, the sums over
// both lanes, the upload boundary's label counters and the confidence-band
// counts of every event Enqueue accepted. Read without waiting for a lane's
// buffer lock, so a snapshot taken during traffic need not balance.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/cloud/event.h"
#include "internal/errors/error.h"

namespace tovra::json {
class Writer;
}  // namespace tovra::json

namespace tovra::cloud {

using HealthTime = std::chrono::system_clock::time_point;

struct LaneHealth {
  std::int64_t enqueued = 0;
  std::int64_t pushed = 0;
  std::int64_t push_errors = 0;
  std::int64_t overflowed = 0;
  std::int64_t buffer_len = 0;
  std::int64_t overflow_bytes = 0;       // unread spool bytes: size minus head
  std::int64_t overflow_disk_bytes = 0;  // the spool file's size
  HealthTime last_push_ok{};
  std::string last_push_err;
  HealthTime last_push_err_at{};
  std::int64_t overflow_cap_trim_failures = 0;
  std::int64_t in_flight = 0;
  std::int64_t recovered = 0;
  std::int64_t deduped = 0;
  std::int64_t dropped_total = 0;
  std::map<std::string, std::int64_t> dropped;  // always the six loss keys
};

struct BandSourceCounts {
  std::int64_t es = 0;
  std::int64_t other = 0;
};
struct BandLaneCounts {
  BandSourceCounts hot;
  BandSourceCounts bulk;
};
struct ConfidenceBandHealth {
  std::map<std::string, BandLaneCounts> enqueued;  // all five band names
  std::string semantics;
};

struct HealthSnapshot {
  std::int64_t enqueued = 0;
  std::int64_t pushed = 0;
  std::int64_t push_errors = 0;
  std::int64_t overflowed = 0;
  std::int64_t buffer_len = 0;
  std::int64_t overflow_bytes = 0;
  HealthTime last_push_ok{};
  std::string last_push_err;
  HealthTime last_push_err_at{};
  std::int64_t in_flight = 0;
  std::int64_t recovered = 0;
  std::int64_t deduped = 0;
  std::int64_t dropped_total = 0;
  std::map<std::string, std::int64_t> dropped;
  std::map<std::string, std::int64_t> label_values_refused;
  std::map<std::string, std::int64_t> label_values_unadvertised;
  std::map<std::string, std::int64_t> label_values_cut_to_basename;
  std::map<std::string, std::map<std::string, std::int64_t>> label_values_cut_to_basename_by_reason;
  LaneHealth hot;
  LaneHealth bulk;
  ConfidenceBandHealth confidence_band;
};

// The confidence-band counter: band × lane × source, each cell atomic.
class BandCounter {
 public:
  static constexpr std::array<std::string_view, 5> kBands{"none", "KNOWN_SAFE", "UNCERTAIN", "ANOMALOUS", "other"};

  void Add(const TovraEvent& e, bool hot);
  ConfidenceBandHealth Snapshot() const;

 private:
  std::array<std::atomic<std::int64_t>, 5 * 2 * 2> cells_{};
};

// The semantics text of the band counter's snapshot.
std::string_view BandSemantics();

// A lane block by its keys: times in RFC 3339 with up to nine fraction
// digits (an unset time as 0001-01-01T00:00:00Z), last_push_err left out
// when empty.
void WriteLaneHealth(json::Writer& w, const LaneHealth& h);
void WriteConfidenceBand(json::Writer& w, const ConfidenceBandHealth& b);
Result<std::string> EncodeLaneHealth(const LaneHealth& h);

}  // namespace tovra::cloud
