// The process's memory figures as this build can honestly read them: the
// allocator's own statistics (glibc mallinfo2) and the kernel's counters of
// the process (/proc/self/status). A figure with no counterpart here (there
// is no garbage collector, or an interposed allocator keeps no statistics) is
// absent and reads as 0 where a number is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::runtimehealth {

struct MemoryFigures {
  // Bytes the allocator has handed out and not had back (arena chunks in use
  // plus chunks mapped on their own).
  std::optional<uint64_t> heap_objects_bytes;
  // Bytes the allocator holds in its arenas but has not handed out.
  std::optional<uint64_t> heap_unused_bytes;
  // Resident memory of the whole process (VmRSS).
  std::optional<uint64_t> sys_bytes;
  // Completed collection cycles: nothing collects here, so never provided.
  std::optional<uint64_t> num_gc;
  // Threads of the process (Threads).
  std::optional<uint64_t> num_threads;
  // Collection cycle of the collector's last processor-time limit: never
  // provided, for the same reason.
  std::optional<uint64_t> gc_limiter_last_enabled_cycle;
};

// The figures' names, as listed in a snapshot's "metrics_unavailable".
inline constexpr std::string_view kFigureHeapObjects = "heap_objects_bytes";
inline constexpr std::string_view kFigureHeapUnused = "heap_unused_bytes";
inline constexpr std::string_view kFigureSys = "sys_bytes";
inline constexpr std::string_view kFigureNumGC = "num_gc";
inline constexpr std::string_view kFigureNumThreads = "num_threads";
inline constexpr std::string_view kFigureGCLimiter = "gc_limiter_last_enabled_cycle";

// All six figures, read together. Never fails: a source that cannot be read
// leaves its figures absent. Safe from any thread.
MemoryFigures ReadMemoryFigures();

// Heap in use: heap_objects_bytes + heap_unused_bytes; 0 when the allocator
// provides neither. Cheaper than ReadMemoryFigures (no file is read).
uint64_t HeapInuseBytes();

// The figures of a /proc/<pid>/status text: VmRSS (in bytes) into sys_bytes
// and Threads into num_threads; a line that is missing or malformed leaves
// its figure untouched.
void ParseProcStatus(std::string_view text, MemoryFigures* figures);

}  // namespace tovra::runtimehealth
