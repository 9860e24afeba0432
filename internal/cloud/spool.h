// One forwarder lane's overflow spool: an append-only file of events, one
// JSON line each, read back into the lane's front at every flush.
//
// The persisted head (spool path + ".head", bound to the file by a SHA-256
// fingerprint of its first 256 bytes) only moves over lines whose events are
// settled: pushed, booked as lost, or appended again. Reading moves an
// in-memory position instead, so nothing is read twice in one process, and a
// process that dies holding read-back events finds them again at its next
// start (at least once). Every change of the file's front runs with the head
// file removed first, writes the new front to a temporary file and renames
// it over the spool; only then is the new head written.
//
// Not safe for concurrent use: the lane serialises every call.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/cloud/event.h"
#include "internal/errors/error.h"

namespace tovra::cloud {

inline constexpr std::int64_t kSpoolDefaultCap = std::int64_t{2} << 30;         // 2 GiB
inline constexpr std::int64_t kSpoolDefaultCompactMin = std::int64_t{64} << 20;  // 64 MiB
inline constexpr std::size_t kSpoolMaxLine = std::size_t{1} << 20;               // newline included
inline constexpr std::size_t kSpoolFingerprintBytes = 256;
inline constexpr std::size_t kSpoolHeadFileMax = 4096;

struct SpoolOptions {
  std::string path;
  std::string lane;  // "hot" or "bulk", for log lines
  std::int64_t cap = 0;          // 0 or less: kSpoolDefaultCap
  std::int64_t compact_min = 0;  // 0 or less: kSpoolDefaultCompactMin
  std::size_t batch_size = 256;
  // Ingest's estimated now; nullopt while no usable reading exists (expiry
  // pauses then).
  std::function<std::optional<std::chrono::system_clock::time_point>()> ingest_now;
  // The upload-boundary policy, applied again to each event read back.
  std::function<void(TovraEvent&)> reapply;
  // Runs the cap trim's and the torn removal's change of the spool's front.
  std::function<Status(const std::function<Status()>& change)> front_change_hook;
};

// What one read back collected. Settle(ticket) once the events are settled.
struct SpoolRead {
  std::vector<TovraEvent> events;
  std::uint64_t ticket = 0;  // 0: nothing to settle
};

// The outcome of a change of the spool's front whose change call failed.
enum class FrontChange { kMade, kNotMade, kReplaced, kUndetermined };

class Spool {
 public:
  explicit Spool(SpoolOptions options);

  // Appends the events, one line each (a missing newline after the last line
  // is written first, so a torn line never swallows them), then applies the
  // size cap. Answers how many were lost (booked under overflow_spool).
  std::size_t Append(std::span<const TovraEvent> events);
  std::size_t Append(std::span<const TovraEvent* const> events);

  // Reads up to min(room, 2 × batch size) events from the read position.
  SpoolRead ReadBack(std::size_t room);
  // The events of that read are settled: the persisted head may move over
  // them (in read order: a ticket settles only behind every earlier one).
  void Settle(std::uint64_t ticket);

  std::int64_t Head() const { return head_; }
  std::int64_t ReadPosition() const { return read_pos_; }
  std::uint64_t CapTrimFailures() const { return cap_trim_failures_; }
  std::uint64_t Recovered() const { return recovered_; }
  const std::string& path() const { return opt_.path; }

  // Housekeeping of a data folder at start-up: the legacy single spool is
  // merged into the bulk spool; trim temporaries older than an hour go.
  static void MigrateLegacy(const std::string& dir);
  static void SweepStaleTrimTemps(const std::string& dir, std::chrono::system_clock::time_point now);

 private:
  struct Pending {
    std::uint64_t ticket;
    std::int64_t end;
    bool settled;
  };

  std::int64_t Cap() const;
  void LoadHead(std::int64_t size);
  void SetHead(std::int64_t n);
  void ResetAll();
  std::optional<std::int64_t> Reread();
  void ShiftReread(std::int64_t end, std::int64_t shift);
  void ShiftPositions(std::int64_t cut);
  std::uint64_t AddTicket(std::int64_t end, bool settled);
  void AdvanceSettled();
  void Compact(std::int64_t size);
  Status CapTrim();
  FrontChange ReplaceFront(const struct stat& read, const struct stat* leave, std::int64_t d,
                           const std::function<Status()>& change);
  bool IsExpired(const TovraEvent& e, const std::optional<std::chrono::system_clock::time_point>& now) const;

  SpoolOptions opt_;
  bool head_loaded_ = false;
  std::int64_t head_ = 0;  // persisted: every line before it is settled
  std::string head_fp_;
  std::int64_t read_pos_ = 0;  // in memory: every line before it was read
  std::deque<Pending> pending_;
  std::uint64_t next_ticket_ = 1;
  std::int64_t reread_through_ = 0;
  std::string reread_fp_;
  std::int64_t oversize_booked_at_ = -1;
  std::uint64_t cap_trim_failures_ = 0;
  std::string front_err_;  // the last failed front change's error
  std::uint64_t recovered_ = 0;
};

// The lower-case hex SHA-256 of the file's first min(n, 256) bytes.
Result<std::string> SpoolFingerprint(const std::string& path, std::int64_t n);

}  // namespace tovra::cloud
