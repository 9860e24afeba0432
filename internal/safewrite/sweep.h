// The sweep that follows every atomic replacement: temporary files of the
// same target that earlier writers left behind when they stopped between
// their create and their rename are removed once they are an hour old and
// their writer no longer runs. The sweep never fails its caller; it reports
// through throttled warnings.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/logthrottle/throttle.h"

namespace tovra::safewrite::detail {

// Names listed in one sweep before it stops with an error.
inline constexpr int kMaxSweepEntries = 4096;
// A temporary file younger than this is never removed.
inline constexpr std::chrono::seconds kStaleAge{3600};
inline constexpr std::chrono::seconds kSweepReportInterval{60};

struct TempNameMatch {
  bool is_temp = false;
  uint64_t pid = 0;  // 0 for the form <base>.tmp
};
// Whether entry is a temporary file of target base: exactly base + ".tmp", or
// base.P.H.tmp with P a canonical decimal > 0 and H 16 lowercase hex digits.
TempNameMatch TempNamePID(std::string_view base, std::string_view entry);

// True only when process n certainly no longer runs; pids outside 1..INT32_MAX
// are never reported gone.
bool PidGone(uint64_t n);

enum class Outcome { kKept, kRemoved, kSkipped, kFailed };
struct RemoveResult {
  Outcome outcome = Outcome::kKept;
  int64_t bytes = 0;
  std::optional<Error> error;
};
RemoveResult RemoveIfStale(const std::string& path, uint64_t pid, std::chrono::system_clock::time_point now);

struct SweepReport {
  int64_t removed = 0;
  int64_t removed_bytes = 0;
  int64_t skipped = 0;
  std::string first_skipped;
  int64_t failed = 0;
  std::optional<Error> first_failure;
  std::optional<Error> list_error;

  // Counts one outcome of the entry `name` (kept is not counted).
  void Add(std::string_view name, const RemoveResult& result);
};

// Hands each entry name of dir (without "." and "..") to visit; stops with
// "stopped after 4096 entries" when there are more.
Status EachEntryName(DIR* dir, const std::function<void(std::string_view)>& visit);

// Sweeps the folder of path for stale temporary files of its base name.
SweepReport SweepStaleTemps(std::string_view path);

struct SweepThrottles {
  SweepThrottles();
  explicit SweepThrottles(clock::Clock& clock);
  logthrottle::Throttle removed, skipped, failed, listing;
};
using WarnSink = std::function<void(std::string_view message)>;

// Writes each non-empty part of the tally as one warning when its throttle admits it.
void LogSweepReport(const SweepReport& report, std::string_view base, std::string_view dir, SweepThrottles& throttles,
                    const WarnSink& warn);

// SweepStaleTemps and LogSweepReport with the process's throttles and log::Warn.
void SweepAndReport(std::string_view path);

}  // namespace tovra::safewrite::detail
