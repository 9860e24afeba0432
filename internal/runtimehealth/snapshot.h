// The process-wide memory-health figures and the "runtime" block of the
// health record built from them.
//
// The figures are atomics: the watch (watch.h) and the daemon write them, any
// request thread may take a Snapshot at the same time. Each figure is read on
// its own, so a snapshot may pair a new sample count with an older last-over
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/runtimehealth/figures.h"

namespace tovra::runtimehealth {

// The snapshot's key for the live thread count (figure num_threads).
inline constexpr std::string_view kKeyNumThreads = "num_threads";
// The snapshot's key for the process's own soft memory limit, present beside
// "memory_limit_bytes" when an outside limit is reported.
inline constexpr std::string_view kKeyOwnMemoryLimit = "runtime_memory_limit_bytes";

// The "runtime" block: a JSON object with its keys in byte order. Reads the
// figures now (ReadMemoryFigures). The first time in the process that a
// figure is unavailable, logs one warning naming the missing figures.
std::string Snapshot();
// The same block built from figures read by the caller.
std::string SnapshotFrom(const MemoryFigures& figures);

// The memory limit the snapshot reports when the daemon runs under an outside
// (container) limit; bytes <= 0 means none.
void SetReportedMemoryLimit(int64_t bytes);

// The process's own soft memory limit: a setting that the daemon sets once
// before its subsystems start and the health record reports. The allocator of
// this build enforces no limit by itself. bytes <= 0 or INT64_MAX clears it.
void SetSoftMemoryLimit(int64_t bytes);
// The soft memory limit, or nothing when none is set. Does not change it.
std::optional<int64_t> SoftMemoryLimit();

// The over-threshold figures as the watch leaves them.
struct WatchFigures {
  uint64_t over_samples = 0;  // samples above the threshold since start
  int64_t last_over_unix = 0; // Unix seconds of the last such sample; 0: none
  bool over_now = false;      // the last sample was above the threshold
  uint64_t warn_threshold = 0; // bytes; 0: warning off
};
WatchFigures CurrentWatchFigures();

namespace detail {
// Written by Watch::Tick only.
void StoreWarnThreshold(uint64_t bytes);
void ClearOverNow();
// Sets the over-now flag and the last over time; returns the new sample count.
uint64_t RecordOver(int64_t unix_seconds);
}  // namespace detail

// Zeroes every process-wide figure and re-arms the once-only warning. Tests.
void ResetForTesting();

}  // namespace tovra::runtimehealth
