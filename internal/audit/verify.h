// Reading the audit log back to prove or disprove it: the per-row signature
// check, the list and snapshot verifiers, the tail check against an outside
// witness, the links-only pass and the daemon's background chain
// verification.
//
// Verification never fails on a fault it finds. Faults are counted and
// reported as problem lines in VerifyResult ("INVALID signature", "BROKEN
// chain", "UNANCHORED head", "FOREIGN key", "OVERSIZED", "SHORT READ",
// "TRUNCATED tail"; "LINEAGE ANCHOR MISMATCH" comes from anchors.h). Only a
// failure to read the log is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/entry.h"
#include "internal/errors/error.h"
#include "internal/sqlite/pool.h"
#include "internal/task/context.h"

namespace tovra::audit {

class DB;

inline constexpr int64_t kDefaultMaxRowBytes = 16777216;

// The outcome of one verification; filled by VerifyAll or VerifyChainSnapshot
// and completed by CheckTail, CheckLineageAnchor (anchors.h) and the caller.
struct VerifyResult {
  int64_t examined = 0;
  int64_t sig_valid = 0;
  int64_t sig_invalid = 0;
  int64_t links_valid = 0;    // adjacent pairs whose link verified
  int64_t links_broken = 0;   // adjacent pairs whose link did not match
  int64_t unlinked = 0;       // adjacent pairs that carry no link
  bool unanchored_head = false;
  bool window_only = false;   // set by a caller that examined only the newest rows
  int64_t foreign_rows = 0;
  bool truncated_tail = false;
  int64_t witness_id = 0;
  int64_t table_rows = 0;     // 0 when not reconciled
  bool short_read = false;
  std::string lineage_anchored;  // "", "true", "false"; a caller may set "unavailable"
  bool lineage_mismatch = false;
  bool key_pinned = false;
  int64_t oversized_rows = 0;
  int64_t newest_id = 0;
  std::vector<std::string> problems;  // one line per fault, in the order found

  // No fault of any kind and at least one verified link (or exactly one row).
  bool Chained() const;
  // Chained, every row's signature checked and valid, provenance tested, the
  // whole log examined. An empty log is neither.
  bool FullyVerified() const;
};

// Decides, row by row, whether a row's signing key may sign it (lineage.h).
class ForeignChecker {
 public:
  virtual ~ForeignChecker() = default;
  // The reason when the row's key is refused; nullopt when accepted.
  virtual std::optional<std::string> Foreign(const Entry& row) = 0;
  // Whether an expected key is known at all, so provenance is tested.
  virtual bool Pinned() const = 0;
};

// True when the row's signature verifies over its signed columns, or over the
// older form with agent_id and agent_name null. Never raises.
bool VerifyEntry(const Entry& row);

// Verifies every row's signature; with `chain`, also the head anchor and every
// adjacent pair. Rows must be in ascending id order.
VerifyResult VerifyAll(std::span<const Entry> rows, bool chain);

// Completes `r` with the witness: a witness above the newest id present means
// rows were deleted from the end ("TRUNCATED tail"). A witness <= 0 tests nothing.
void CheckTail(VerifyResult& r, int64_t newest_present, int64_t witness);

// Both keys non-empty and different after trimming surrounding white space.
bool IsForeignKey(std::string_view row_key, std::string_view expected_key);

// The size of a row's two signed bodies, measured by the database.
struct RowMeta {
  int64_t body_bytes = 0;  // octets of arguments_json + response_json, NULL as 0
  bool oversized = false;  // body_bytes above the snapshot's budget
};

// One read transaction: every read through it sees exactly the rows
// committed before its first read, while the writer goes on committing.
// Belongs to one caller; must be closed (the destructor closes it too).
class ReadSnapshot {
 public:
  ReadSnapshot(ReadSnapshot&& o) noexcept;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ~ReadSnapshot();

  // A value of 0 or below leaves the budget unchanged.
  void SetMaxRowBytes(int64_t n) {
    if (n > 0) max_row_bytes_ = n;
  }
  int64_t MaxRowBytes() const { return max_row_bytes_; }
  int64_t NewestID() const { return newest_id_; }
  Result<int64_t> Count();
  // Signature of the pinned newest row; "" without a query for an empty table.
  Result<std::string> NewestSignature();
  // Visits the rows with id above `after_id` in ascending id order. Rows over
  // the budget arrive with both body columns absent. A visitor error stops
  // the walk and is returned unchanged.
  Status ForEachAfterIDMeta(int64_t after_id, const std::function<Status(const Entry&, const RowMeta&)>& visit);
  Status ForEachAfterID(int64_t after_id, const std::function<Status(const Entry&)>& visit);
  // Rolls the transaction back; an already ended snapshot is no error.
  Status Close();

 private:
  friend Result<ReadSnapshot> BeginReadSnapshot(DB& db);
  ReadSnapshot() = default;
  sqlite::Pool::Lease lease_;
  bool open_ = false;
  int64_t newest_id_ = 0;
  int64_t max_row_bytes_ = kDefaultMaxRowBytes;
};

// Flushes the writer, begins a read transaction and pins the newest id.
// Errors: "begin read snapshot: <cause>", "pin read snapshot: <cause>".
Result<ReadSnapshot> BeginReadSnapshot(DB& db);

// Walks the whole snapshot: key provenance, the per-row size budget, every
// signature and link, then reconciles the rows read with the rows present.
// A failed walk returns its error; the partial result is in *partial when given.
Result<VerifyResult> VerifyChainSnapshot(ReadSnapshot& snap, ForeignChecker& checker,
                                         VerifyResult* partial = nullptr);

// The links-only pass (no signature is verified).
struct ChainCounts {
  int64_t verified = 0;   // rows (the first signed row counts 1)
  int64_t broken_at = 0;  // id of the row where a link failed or the anchored first row; 0 for none
  int64_t unchained = 0;  // rows without a link
};
// On error the counts gathered so far are in *partial when given.
Result<ChainCounts> VerifyChainCountsContext(DB& db, const task::Context& ctx, ChainCounts* partial = nullptr);
Result<ChainCounts> VerifyChainCounts(DB& db);

// The last result of the background verification.
struct ChainStatus {
  bool computed = false;   // a run finished
  bool cancelled = false;  // abandoned by cancellation; no integrity result
  int64_t verified = 0;
  int64_t broken_at = 0;
  int64_t unchained = 0;
  std::optional<Error> err;
  std::chrono::system_clock::time_point started_at{};
  std::chrono::system_clock::time_point computed_at{};
  int64_t attempts = 0;  // runs started on this DB, this one included
};
using ChainStatusCallback = std::function<void(const ChainStatus&)>;

// Starts the links-only pass on a background thread unless one is running or
// a run has already computed a result without error (then nothing starts and
// the callback is never called). The callback runs on that thread after the
// status is stored. Stopped by the DB's Close.
void StartChainVerification(DB& db, ChainStatusCallback done = nullptr);
// Starts a new run only when the last finished run failed with an error.
bool RetryChainVerificationIfFailed(DB& db, ChainStatusCallback done = nullptr);
ChainStatus GetChainStatus(DB& db);

}  // namespace tovra::audit
