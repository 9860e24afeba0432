// A log file that rotates by size and keeps a few compressed backups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/log/writer.h"

namespace tovra::log {

struct RotateOptions {
  std::string path;
  // A write that would take the live file past this many bytes rotates first;
  // a single write larger than it fails.
  int64_t max_size = 50 * 1024 * 1024;
  // Backups beyond the newest max_backups, and backups older than max_age
  // (judged by the time in their name), are deleted; 0 keeps all.
  int max_backups = 3;
  std::chrono::hours max_age{14 * 24};
  // Backups are gzip-compressed, ".gz" added to their name.
  bool compress = true;
  // Wall time for backup names and ages; the system clock when null. Must
  // outlive the writer.
  clock::Clock* clock = nullptr;
  // Where lines go once the file is refused (see RotatingFile); not owned.
  int fallback_fd = 2;
};

// The writer behind the log file. A backup is named after the live file:
// its base name without extension, "-", the UTC time of rotation as
// YYYY-MM-DDTHH-MM-SS.mmm, then the extension ("tovra.log" gives
// "tovra-2024-05-01T12-30-00.250.log", compressed "...log.gz"). Should that
// name be taken, the time is moved on by a millisecond until it is free, so
// no backup overwrites another.
//
// The file (mode 0600, appended to when it exists) is opened on the first
// write, not here, and never through a link: a link at the path, anything but
// a regular file there (a FIFO never blocks the open) or a file owned by
// another user is refused, at the first open as at a rotation (which then
// renames nothing). A refused file sends this and every later write to
// fallback_fd instead, after one line saying why; other failures (a missing
// folder, a full disk) fail the write and the next write tries again. Deleting and compressing backups run on one background
// thread started at the first rotation; it ends when this object is destroyed.
// Writes are serialised by an internal lock; each Write lands whole in one file.
class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotateOptions opts);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status Write(std::string_view bytes) override;

  // Blocks until backup maintenance requested so far has run.
  void WaitMaintenance();

  // The backup name for a rotation at time t (before any collision step).
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  std::chrono::system_clock::time_point Now() const;
  Status OpenLocked(size_t next_write);
  Status OpenNewLocked();
  Status RotateLocked();
  Status FallBackLocked(const tovra::Error& why, std::string_view bytes);
  void ScheduleMaintenance();
  void MaintenanceLoop(std::stop_token stop);
  void RunMaintenance();

  const RotateOptions opts_;

  std::mutex mu_;  // guards fd_, size_ and refused_
  int fd_ = -1;
  int64_t size_ = 0;
  bool refused_ = false;  // the file was refused: writes go to fallback_fd

  std::mutex work_mu_;  // guards the counters and the thread's start
  std::condition_variable_any work_cv_;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
  std::jthread worker_;  // last member: stopped and joined first
};

}  // namespace tovra::log
