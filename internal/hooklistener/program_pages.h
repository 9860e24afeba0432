// The hook program's code and constants kept in large pages of the page
// cache. A hook starts on every tool call, and most of its start is the
// first touch of its own pages: where the page cache holds its file in large
// pages (as it does right after the file was written in one pass), the
// kernel maps its code with one entry, and a run is some tenth faster than
// where the file was read back in small pieces (after a reboot, or once the
// page cache let it go). So once a program has been served, its file's
// read-only segments are collapsed into large pages again, on a thread of
// their own and at most once per file every few seconds. The file is only
// read: nothing in it or in what the hook does changes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platform/unique_fd.h"

namespace tovra::hooklistener {

// The large-page-aligned offsets, in the file, of the large pages that hold
// an ELF file's read-only loadable segments (its code and constants), each
// whole within the file's size; at most kMaxProgramChunks. header: the
// file's first bytes (its header and program headers must lie within them);
// nothing for a file that is not a 64-bit little-endian ELF file.
inline constexpr std::size_t kMaxProgramChunks = 8;
std::vector<std::uint64_t> ReadOnlyChunks(std::span<const char> header, std::uint64_t file_size);

// Whether the daemon collapses a file so: a regular file owned by root that
// neither its group nor others may write (as the installed hook program is),
// so that no other account can have the daemon work on its files.
bool MayCollapse(const struct ::stat& st);

class ProgramPages {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    // How long after a file's collapse a served program of the same file is
    // let be.
    std::chrono::nanoseconds recheck = std::chrono::seconds(10);
    // How long after a collapse that failed (a file just written, no large
    // page free at the moment) the file is tried again.
    std::chrono::nanoseconds retry = std::chrono::seconds(1);
    // The steady clock when empty.
    std::function<Clock::time_point()> now;
    // platform::CollapseFileRange when empty.
    std::function<Status(int fd, std::uint64_t offset)> collapse;
    // Where the processes' records are ("/proc").
    std::string proc_root = "/proc";
  };

  ProgramPages();
  explicit ProgramPages(Options options);
  // Ends the worker, after the file it works on.
  ~ProgramPages();
  ProgramPages(const ProgramPages&) = delete;
  ProgramPages& operator=(const ProgramPages&) = delete;

  // The program of process pid, opened, when its file is due: not handled
  // within recheck and no file waiting for the worker or on it now. Taken
  // while the process lives (before its frame is served: a hook ends soon
  // after its verdict); an invalid descriptor otherwise.
  platform::UniqueFd Due(std::int64_t pid);
  // The worker (started the first time) collapses the file of program, a
  // descriptor from Due; after the verdict is written, so that its wake-up is
  // not on the frame's way.
  void Submit(platform::UniqueFd program);
  // Due, then Submit.
  void Note(std::int64_t pid) { Submit(Due(pid)); }
  // Waits until the worker has no file (for tests).
  void Drain();
  // Large pages collapsed so far.
  std::uint64_t Collapsed();

 private:
  struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    Clock::time_point at{};
  };
  void Loop();
  void Work(int fd);
  // The file's entry, or nullptr (mu_ held).
  Seen* Find(dev_t dev, ino_t ino);
  // Whether the file was handled within recheck (mu_ held).
  bool Recent(dev_t dev, ino_t ino, Clock::time_point now);
  Clock::time_point Now() const;

  Options opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int job_ = -1;
  bool working_ = false;
  bool stop_ = false;
  std::uint64_t collapsed_ = 0;
  std::thread worker_;
};

}  // namespace tovra::hooklistener
