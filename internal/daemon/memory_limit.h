// The daemon's memory limit and heap watch: memory_limit_mb (and, in a
// container run, the container's own cgroup limit) becomes the process's soft
// memory limit in the prepare phase; the watch samples the heap in use once a
// minute against memory_warn_mb.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/cloud/daemon_config.h"
#include "internal/errors/error.h"

namespace tovra::daemon {

inline constexpr int64_t kMiB = 1048576;
// Cgroup limits at or above this many bytes are the kernel's "unlimited".
inline constexpr uint64_t kCgroupUnlimitedBytes = uint64_t{1} << 62;
inline constexpr std::string_view kCgroupV2MemoryMax = "/sys/fs/cgroup/memory.max";
inline constexpr std::string_view kCgroupV1MemoryLimit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
inline constexpr std::chrono::seconds kMemoryWatchPeriod{60};

// Reads a whole small file; a missing file must fail with an error that
// IsNotExist recognises.
using MemoryFileReader = std::function<Result<std::string>(std::string_view path)>;
// Receives one formatted warning.
using MemoryWarnFunc = std::function<void(const std::string& message)>;

struct MemoryLimit {
  int64_t bytes = 0;         // 0: none
  bool from_cgroup = false;  // the container's limit rather than memory_limit_mb
  bool operator==(const MemoryLimit&) const = default;
};

// Sets the soft memory limit from the configuration (null: none) and answers
// the limit in bytes, 0 for none. container_run: a container run-mode state
// was loaded in the prepare phase. Logs one info line when a limit is set;
// nothing otherwise. Call once, before any other thread starts.
int64_t ApplyMemoryLimit(const cloud::DaemonConfig* config, bool container_run);
// The same with the cgroup reader and the warning sink given (tests).
int64_t ApplyMemoryLimitWith(const cloud::DaemonConfig* config, bool container_run, const MemoryFileReader& read,
                             const MemoryWarnFunc& warn);

// The limit to apply. memory_limit_mb counts only above 0 (a value too large
// for bytes saturates at INT64_MAX). In a container run the container's limit
// wins unless memory_limit_mb is lower; an unreadable cgroup limit is one
// warning and leaves the configured limit.
MemoryLimit ResolveMemoryLimit(const cloud::DaemonConfig* config, bool container_run, const MemoryFileReader& read,
                               const MemoryWarnFunc& warn);

// The container's memory limit in bytes from cgroup v2 (memory.max) or, when
// that file is absent, cgroup v1; 0 when the cgroup sets none.
Result<int64_t> CgroupMemoryLimit(const MemoryFileReader& read);

// The link-safe reader ApplyMemoryLimit uses for the cgroup files.
Result<std::string> ReadCgroupFile(std::string_view path);

// Creates the heap watch for threshold bytes (publishing the threshold to the
// health record), logs how it runs and, with a threshold above 0, starts the
// thread that samples every kMemoryWatchPeriod until stop is requested (or
// the returned thread is asked to stop). With threshold 0 no thread starts
// and the result is not joinable. clock must outlive the thread.
std::jthread StartMemoryWatch(std::stop_token stop, uint64_t threshold, clock::Clock& clock);

}  // namespace tovra::daemon
