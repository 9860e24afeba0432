// Process inspection through /proc: liveness, start time, parent and command
// line. Nothing here sends a signal, so a probe can never disturb a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::platform {

enum class ProcessLiveness {
  kRunning,  // exists and is not a zombie
  kGone,     // no such process, or a zombie / dead one
  kUnknown,  // cannot tell: pid out of range, or /proc unreadable
};

// Whether a process id names a live process. A pid <= 0 or above INT32_MAX is
// kUnknown without looking: such values come from outside (JSON, files) and
// would otherwise mean "every process", a process group, or another pid after
// truncation. A thread id that is not a process id counts as kGone.
ProcessLiveness ProbeProcess(int64_t pid);

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  // Start time in clock ticks since boot (/proc/<pid>/stat field 22); with
  // pid it identifies a process across pid reuse.
  uint64_t start_ticks = 0;
  // State letter from /proc/<pid>/stat ('R', 'S', 'Z', ...).
  char state = '?';
  // The kernel's short name of the program (comm, at most 15 bytes).
  std::string name;
  // Real user id.
  uint32_t uid = 0;
  // The command line split at NULs; empty for kernel threads and zombies.
  std::vector<std::string> argv;
  // True when the command line was longer than the read cap (1 MiB).
  bool argv_truncated = false;
};

// Reads a process's record. A missing process (or a thread id) fails with an
// error for which IsNotExist holds; pid <= 0 fails as invalid.
Result<ProcessInfo> ReadProcess(int pid);

// The command line of pid split at NULs (at most 1 MiB read; truncated tells
// whether it was cut). Empty for kernel threads and zombies.
struct CommandLineArgs {
  std::vector<std::string> argv;
  bool truncated = false;
};
Result<CommandLineArgs> ReadCommandLineArgs(int pid);

// The target of pid's exe link: the program the kernel runs. A program
// replaced on disk reads without its " (deleted)" mark. Fails (IsNotExist or
// a permission error) when the link cannot be read.
Result<std::string> ProcessExecutable(int pid);

// The target of pid's cwd link. A folder that was removed (" (deleted)") is
// unknown: it fails as not existing.
Result<std::string> ProcessWorkingDir(int pid);

// The direct children of pid, from every thread's children list (a child's
// parent is the thread that forked it). Empty when unreadable.
std::vector<int> ProcessChildren(int pid);

// Every descendant of pid, breadth first, at most 64 generations deep and
// 4,096 pids; pid itself is not listed.
inline constexpr int kDescendantDepth = 64;
inline constexpr std::size_t kDescendantCap = 4096;
std::vector<int> ProcessDescendants(int pid);

// The wall-clock start time of a process read by ReadProcess (boot time from
// /proc/stat plus start_ticks), to a clock tick's precision.
Result<std::chrono::system_clock::time_point> ProcessStartTime(const ProcessInfo& info);

}  // namespace tovra::platform
