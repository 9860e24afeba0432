#include "internal/runtimehealth/watch.h"

#include <utility>

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/runtimehealth/figures.h"
#include "internal/runtimehealth/snapshot.h"
#include "internal/task/loop.h"

namespace tovra::runtimehealth {
namespace {

constexpr uint64_t kMiB = 1048576;

}  // namespace

Watch::Watch(uint64_t threshold, std::chrono::nanoseconds warn_every, Reader read, WarnSink warn,
             clock::Clock& clock)
    : threshold_(threshold),
      warn_every_(warn_every),
      read_(std::move(read)),
      warn_(std::move(warn)),
      clock_(&clock) {}

Watch::TickResult Watch::Tick(const clock::Time& now) {
  if (threshold_ == 0) return {};
  detail::StoreWarnThreshold(threshold_);
  const uint64_t heap = read_ ? read_() : 0;
  if (heap <= threshold_) {
    detail::ClearOverNow();
    return {};
  }
  const int64_t unix_seconds =
      std::chrono::floor<std::chrono::seconds>(now.wall.time_since_epoch()).count();
  const uint64_t samples = detail::RecordOver(unix_seconds);
  if (last_warn_ && now.mono - *last_warn_ < warn_every_) return {true, false};
  last_warn_ = now.mono;
  if (warn_) {
    warn_(fmt::format(
        "memory: heap in use {} MiB exceeds memory_warn_mb ({} MiB); {} samples over so far — read /health "
        "runtime.*, then profile with TOVRA_PPROF=1",
        heap / kMiB, threshold_ / kMiB, samples));
  }
  return {true, true};
}

Status Watch::Run(std::stop_token stop, std::chrono::nanoseconds interval) {
  return task::RunEvery(std::move(stop), interval, [this] { Tick(clock_->Now()); });
}

Watch NewWatch(uint64_t threshold, clock::Clock& clock) {
  detail::StoreWarnThreshold(threshold);
  return Watch(threshold, kDefaultWarnEvery, &HeapInuseBytes,
               [](const std::string& message) { log::Warn("{}", message); }, clock);
}

}  // namespace tovra::runtimehealth
