#include "internal/daemon/memory_limit.h"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/runtimehealth/snapshot.h"
#include "internal/runtimehealth/watch.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::daemon {
namespace {

// cgroup control files are a line each; anything larger is not one.
constexpr int64_t kCgroupFileCap = 4096;

// One cgroup limit file's content. allow_max: the word "max" means no limit.
Result<int64_t> ParseCgroupLimit(std::string_view path, std::string_view content, bool allow_max) {
  std::string_view text = textfmt::TrimSpaceASCII(content);
  if (allow_max && text == "max") return int64_t{0};
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  bool parsed = !text.empty() && ec == std::errc() && end == text.data() + text.size();
  if (!parsed || n == 0) return Fail(Errorf("{}: malformed content {}", path, textfmt::QuoteText(text)));
  if (n >= kCgroupUnlimitedBytes) return int64_t{0};
  return static_cast<int64_t>(n);
}

int64_t ConfiguredLimit(const cloud::DaemonConfig* config) {
  if (config == nullptr || !config->memory_limit_mb.has_value() || *config->memory_limit_mb <= 0) return 0;
  int64_t mb = *config->memory_limit_mb;
  if (mb > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return mb * kMiB;
}

constexpr std::string_view kLimiterNote =
    "past it the memory manager may spend up to half of all cores reclaiming memory, and /health "
    "runtime.gc_limiter_last_enabled_cycle moves when it does";

}  // namespace

Result<std::string> ReadCgroupFile(std::string_view path) { return safeopen::ReadFileNoFollow(path, kCgroupFileCap); }

Result<int64_t> CgroupMemoryLimit(const MemoryFileReader& read) {
  Result<std::string> v2 = read(kCgroupV2MemoryMax);
  if (v2) return ParseCgroupLimit(kCgroupV2MemoryMax, *v2, true);
  if (!IsNotExist(v2.error())) return Fail(Wrap(v2.error(), kCgroupV2MemoryMax));
  Result<std::string> v1 = read(kCgroupV1MemoryLimit);
  if (v1) return ParseCgroupLimit(kCgroupV1MemoryLimit, *v1, false);
  if (!IsNotExist(v1.error())) return Fail(Wrap(v1.error(), kCgroupV1MemoryLimit));
  return Fail(Errorf("neither {} nor {} exists", kCgroupV2MemoryMax, kCgroupV1MemoryLimit));
}

MemoryLimit ResolveMemoryLimit(const cloud::DaemonConfig* config, bool container_run, const MemoryFileReader& read,
                               const MemoryWarnFunc& warn) {
  int64_t configured = ConfiguredLimit(config);
  if (!container_run) return {configured, false};
  Result<int64_t> container = CgroupMemoryLimit(read);
  if (!container) {
    warn(fmt::format("memory: run mode could not read the container's cgroup memory limit ({}); reporting the "
                     "config.yaml limit only (none unless memory_limit_mb is set), so the heap warning is not tied "
                     "to the container's kill line",
                     container.error().Text()));
    return {configured, false};
  }
  if (*container > 0 && (configured == 0 || configured >= *container)) return {*container, true};
  return {configured, false};
}

int64_t ApplyMemoryLimitWith(const cloud::DaemonConfig* config, bool container_run, const MemoryFileReader& read,
                             const MemoryWarnFunc& warn) {
  MemoryLimit limit = ResolveMemoryLimit(config, container_run, read, warn);
  if (limit.bytes <= 0) return 0;
  // In a container the kill line is the whole process, not the heap alone:
  // leave a tenth for memory outside the allocator's reach.
  int64_t soft = container_run ? limit.bytes / 10 * 9 : limit.bytes;
  runtimehealth::SetSoftMemoryLimit(soft);
  if (!container_run) {
    log::Info("memory: soft runtime limit set to {} MiB (memory_limit_mb); {}", limit.bytes / kMiB, kLimiterNote);
    return limit.bytes;
  }
  runtimehealth::SetReportedMemoryLimit(limit.bytes);
  log::Info("memory: container limit {} MiB ({}); soft runtime limit {} MiB (90% of it); {}", limit.bytes / kMiB,
            limit.from_cgroup ? "the container's cgroup memory limit"
                              : "memory_limit_mb, lower than the container's cgroup",
            soft / kMiB, kLimiterNote);
  return limit.bytes;
}

int64_t ApplyMemoryLimit(const cloud::DaemonConfig* config, bool container_run) {
  return ApplyMemoryLimitWith(config, container_run, ReadCgroupFile,
                              [](const std::string& message) { log::Warn("{}", message); });
}

std::jthread StartMemoryWatch(std::stop_token stop, uint64_t threshold, clock::Clock& clock) {
  runtimehealth::Watch watch = runtimehealth::NewWatch(threshold, clock);
  if (threshold == 0) {
    log::Info("memory: heap warning disabled (memory_warn_mb <= 0); /health runtime.* still carries the heap");
    return {};
  }
  log::Info(
      "memory: warning in this log when heap in use exceeds {} MiB (memory_warn_mb), sampled every {}; count on "
      "/health runtime.heap_over_warn_samples",
      threshold / static_cast<uint64_t>(kMiB), textfmt::FormatDuration(kMemoryWatchPeriod));
  return std::jthread([watch = std::move(watch), stop](std::stop_token own) mutable {
    std::stop_source either;
    std::stop_callback on_run_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_own_stop(own, [&either] { either.request_stop(); });
    (void)watch.Run(either.get_token(), kMemoryWatchPeriod);
  });
}

}  // namespace tovra::daemon
