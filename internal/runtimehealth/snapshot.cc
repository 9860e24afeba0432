#include "internal/runtimehealth/snapshot.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::runtimehealth {
namespace {

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

constinit std::atomic<uint64_t> over_samples{0};
constinit std::atomic<int64_t> last_over_unix{0};
constinit std::atomic<bool> over_now{false};
constinit std::atomic<uint64_t> warn_threshold{0};
constinit std::atomic<int64_t> reported_limit{0};
constinit std::atomic<int64_t> soft_limit{kNoLimit};
constinit std::atomic<bool> missing_warned{false};

void OptionalInt(json::Writer& w, std::optional<int64_t> v) {
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

}  // namespace

void SetReportedMemoryLimit(int64_t bytes) { reported_limit.store(bytes > 0 ? bytes : 0); }

void SetSoftMemoryLimit(int64_t bytes) { soft_limit.store(bytes > 0 ? bytes : kNoLimit); }

std::optional<int64_t> SoftMemoryLimit() {
  int64_t v = soft_limit.load();
  if (v == kNoLimit) return std::nullopt;
  return v;
}

WatchFigures CurrentWatchFigures() {
  return WatchFigures{over_samples.load(), last_over_unix.load(), over_now.load(), warn_threshold.load()};
}

namespace detail {
void StoreWarnThreshold(uint64_t bytes) { warn_threshold.store(bytes); }
void ClearOverNow() { over_now.store(false); }
uint64_t RecordOver(int64_t unix_seconds) {
  over_now.store(true);
  last_over_unix.store(unix_seconds);
  return over_samples.fetch_add(1) + 1;
}
}  // namespace detail

std::string Snapshot() { return SnapshotFrom(ReadMemoryFigures()); }

std::string SnapshotFrom(const MemoryFigures& f) {
  std::vector<std::string_view> missing;
  auto value = [&missing](const std::optional<uint64_t>& v, std::string_view name) -> uint64_t {
    if (!v) {
      missing.push_back(name);
      return 0;
    }
    return *v;
  };
  const uint64_t heap_objects = value(f.heap_objects_bytes, kFigureHeapObjects);
  const uint64_t heap_unused = value(f.heap_unused_bytes, kFigureHeapUnused);
  const uint64_t sys = value(f.sys_bytes, kFigureSys);
  const uint64_t num_gc = value(f.num_gc, kFigureNumGC);
  const uint64_t threads = value(f.num_threads, kFigureNumThreads);
  const uint64_t limiter = value(f.gc_limiter_last_enabled_cycle, kFigureGCLimiter);
  if (!missing.empty() && !missing_warned.exchange(true)) {
    log::Warn("runtimehealth: {} of 6 runtime memory figures unavailable ({}); they read as 0", missing.size(),
              fmt::join(missing, ", "));
  }

  const int64_t reported = reported_limit.load();
  const std::optional<int64_t> own = SoftMemoryLimit();
  const int64_t last_over = last_over_unix.load();

  // Keys in byte order, as a map is encoded.
  json::Writer w;
  w.BeginObject();
  w.UintField("gc_limiter_last_enabled_cycle", limiter);
  w.UintField("heap_inuse_bytes", heap_objects + heap_unused);
  w.Key("heap_last_over_at");
  if (last_over != 0) {
    w.String(textfmt::FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(last_over))));
  } else {
    w.Null();
  }
  w.UintField("heap_objects_bytes", heap_objects);
  w.BoolField("heap_over_threshold_now", over_now.load());
  w.UintField("heap_over_warn_samples", over_samples.load());
  w.UintField("heap_warn_bytes", warn_threshold.load());
  w.Key("memory_limit_bytes");
  OptionalInt(w, reported > 0 ? std::optional<int64_t>(reported) : own);
  if (!missing.empty()) {
    w.Key("metrics_unavailable");
    w.BeginArray();
    for (std::string_view name : missing) w.String(name);
    w.EndArray();
  }
  w.UintField("num_gc", num_gc);
  w.UintField(kKeyNumThreads, threads);
  if (reported > 0) {
    w.Key(kKeyOwnMemoryLimit);
    OptionalInt(w, own);
  }
  w.UintField("sys_bytes", sys);
  w.EndObject();
  // Nothing written above can fail the writer.
  auto text = w.Finish();
  return text ? std::move(*text) : std::string("{}");
}

void ResetForTesting() {
  over_samples.store(0);
  last_over_unix.store(0);
  over_now.store(false);
  warn_threshold.store(0);
  reported_limit.store(0);
  soft_limit.store(kNoLimit);
  missing_warned.store(false);
}

}  // namespace tovra::runtimehealth
