// The kernel's one-line stat record of a process (its main thread's,
// /proc/<pid>/task/<pid>/stat) alone: parent, start time and state. For
// callers that need only these facts on a hot path (the hook socket reads
// them for every connection and every ancestor): one open and one read into a
// buffer on the stack, no allocation on success. ReadProcess (process.h)
// gives the same facts plus the user id and the command line at the price of
// two more files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::platform {

struct ProcessStat {
  int pid = 0;
  int ppid = 0;
  // Start time in clock ticks since boot (field 22), as ProcessInfo's. Fixed
  // at fork, kept across exec, different for a later process reusing the
  // pid: with the pid it is the process's identity token.
  std::uint64_t start_ticks = 0;
  char state = '?';
  // Process group (field 5).
  int pgid = 0;
  // Session (field 6) and the controlling terminal's device number (field
  // 7, 0 when the process has none).
  int sid = 0;
  int tty_nr = 0;
  // The kernel's short name of the program (at most 15 bytes, so it stays
  // in the string's own storage).
  std::string comm;
  // User and system CPU time in clock ticks (fields 14 and 15): the main
  // thread's in a kMainThread record, the whole process's in a kProcess one.
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // Resident pages (field 24).
  std::int64_t rss_pages = 0;
};

// Which stat record is read: the main thread's (cheap, the hot path) or the
// process's own, whose CPU times are summed over every thread.
enum class StatRecord { kMainThread, kProcess };

// Reads the stat record of pid's main thread (/proc/<pid>/task/<pid>/stat),
// which holds the process's own parent, state and start time, or with
// kProcess the process's record (/proc/<pid>/stat). Fails like ReadProcess:
// IsNotExist for a missing process or a thread id that is not a process id,
// invalid for pid <= 0, "malformed" for a record that does not parse.
Result<ProcessStat> ReadProcessStat(int pid, StatRecord record = StatRecord::kMainThread);

// Parses one stat record of pid. The fields start after the last ')': the
// command name may hold spaces and parentheses.
Result<ProcessStat> ParseProcessStat(int pid, std::string_view record);

// The machine's boot time in Unix microseconds (btime of /proc/stat), read
// once per process after the first successful read.
std::optional<std::int64_t> BootTimeMicros();

// The wall-clock start of a process in Unix microseconds, to a clock tick's
// precision: the value ProcessStartTime gives for the same process, in whole
// microseconds. Nothing when the boot time or the tick rate is unknown.
std::optional<std::int64_t> ProcessStartMicros(const ProcessStat& st);

}  // namespace tovra::platform
