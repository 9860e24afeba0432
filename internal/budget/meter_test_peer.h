// Test access to a meter's buckets and state without a snapshot.
#pragma once

#include <mutex>
#include <string>

#include "internal/budget/meter.h"

namespace tovra::budget {

class MeterTestPeer {
 public:
  // Bucket indices: 0 daily rows, 1 daily bytes, 2 hourly rows, 3 hourly bytes.
  static void SetLevel(Meter& m, int bucket, double level) {
    std::lock_guard lock(m.mu_);
    m.buckets_.b[bucket].level = level;
  }
  static double Level(Meter& m, int bucket) {
    std::lock_guard lock(m.mu_);
    return m.buckets_.b[bucket].level;
  }
  static double Capacity(Meter& m, int bucket) {
    std::lock_guard lock(m.mu_);
    return m.buckets_.b[bucket].capacity;
  }
  // The state as last evaluated, without the evaluation a snapshot makes.
  static std::string State(Meter& m) {
    std::lock_guard lock(m.mu_);
    return m.state_;
  }
  static std::string BootID(Meter& m) { return m.boot_id_; }
};

}  // namespace tovra::budget
