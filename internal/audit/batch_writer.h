// The batch writer: the only way a row enters audit_log and the only holder
// of the chain head. Callers hand in row builders; the writer builds, signs and
// inserts them in queue order, in batches, each row seeing the signature of
// the row inserted just before it.
//
// The chain head is read inside each batch's write transaction (BEGIN
// IMMEDIATE), so no other connection or process can write between reading the
// head and linking onto it: two producers never fork the chain. A row that
// cannot be built or inserted is dropped alone (counted under a declared drop
// reason); the rest of its batch is written. The queue is bounded; a builder
// refused for lack of room is counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/audit/entry.h"
#include "internal/errors/error.h"
#include "internal/sqlite/pool.h"

namespace tovra::audit {

// Receives the previous row's signature and returns the row. Runs inside the
// batch's transaction, one row after another in queue order, on the writer's
// signing thread or the thread that is flushing, and may run more than once for
// one queued row (a busy database makes the batch run again, and a row that
// cannot be inserted makes the rows after it be built again over the true
// head): it must return an equivalent row each time and must not write to or
// flush the audit database. An error (or an exception) drops this row alone.
using RowBuilder = std::function<Result<Entry>(std::string_view previous_signature)>;

inline constexpr Sentinel kErrClosed{"audit: database closed"};
inline constexpr Sentinel kErrNoWriter{"audit: writer not initialized"};
inline constexpr Sentinel kErrQueueFull{"audit: write queue full"};
inline constexpr Sentinel kErrInsertTimedOut{"audit: insert timed out"};

struct InsertResult {
  int64_t id = 0;  // 0 on failure
  std::optional<Error> err;
};

class Batcher {
 public:
  using SignStep = std::function<Entry(Entry row, std::string_view previous_signature)>;
  // Receives each batch's committed rows in order, after the commit; it may
  // move them out.
  using CommitObserver = std::function<void(std::vector<Entry>& committed)>;

  struct Options {
    std::size_t max_pending = 65536;  // queued rows beyond this are refused
    // Nor may the queued rows hold more than this: a writer that falls
    // behind holds about a second of rows at 20,000 a second, not whatever
    // its producers manage to queue.
    std::size_t max_pending_bytes = std::size_t{32} << 20;
    std::chrono::milliseconds tick{250};
    std::size_t wake_rows = 100;
    std::chrono::milliseconds sync_timeout{30000};
    // When set, a batch's commit does not checkpoint the write-ahead log
    // itself: once the log holds wal_checkpoint_pages or more after a commit,
    // this is called (on the writing thread) to have it checkpointed elsewhere.
    std::function<void()> on_wal_full;
    int wal_checkpoint_pages = 2000;
  };

  // Starts the writer task. pool must outlive the writer.
  Batcher(sqlite::Pool& pool, SignStep sign, CommitObserver on_commit, Options opts);
  Batcher(sqlite::Pool& pool, SignStep sign, CommitObserver on_commit) : Batcher(pool, sign, on_commit, Options{}) {}
  ~Batcher();

  // Queues a builder; never waits for the database. kErrClosed after Close,
  // kErrQueueFull when the queue is at one of its bounds. bytes: the memory
  // the builder holds (HeldBytes of its row); a builder of unknown size
  // counts as kUnsizedRowBytes.
  Status Enqueue(RowBuilder build, std::size_t bytes = kUnsizedRowBytes);
  // max_pending unsized rows fill max_pending_bytes by default.
  static constexpr std::size_t kUnsizedRowBytes = 512;
  // Queues and waits for the row's id, at most sync_timeout (kErrInsertTimedOut;
  // the row may still be written later).
  Result<int64_t> EnqueueSync(RowBuilder build);
  // Writes everything queued now, on the caller's thread, in transactions of
  // at most kMaxBatchRows rows.
  void Flush();

  static constexpr std::size_t kMaxBatchRows = 1000;
  // Refuses new rows, writes the queued ones and ends the task. Idempotent.
  void Close();

  // "rows_written", "rows_lost", "batches_ok", "batches_failed" and
  // "queue_overflow" (builders refused because the queue was full, by count
  // or by bytes).
  std::map<std::string, int64_t> Stats() const;

 private:
  struct Reply;
  struct Pending {
    RowBuilder build;
    std::shared_ptr<Reply> reply;  // null when nobody waits
    std::size_t bytes = 0;
  };
  struct Attempt;
  class SignStage;

  Status Push(RowBuilder build, std::shared_ptr<Reply> reply, std::size_t bytes);
  void Loop(std::stop_token stop);
  // Writes rows[begin, end) as one batch, with retries, and answers its
  // waiters. False when the chain head could not be read: nothing was
  // written and the rows are still the caller's.
  bool WriteBatch(std::deque<Pending>& rows, std::size_t begin, std::size_t end);
  // One attempt at the batch; busy errors come back for a retry.
  Status TryWrite(sqlite3* db, std::deque<Pending>& rows, std::size_t begin, std::size_t end, Attempt& out);
  static int WalHook(void* self, sqlite3* db, const char* schema, int pages);
  // Runs a row's builder, then the signing step.
  Result<Entry> BuildAndSign(Pending& row, std::string_view previous_signature);

  sqlite::Pool& pool_;
  SignStep sign_;
  CommitObserver on_commit_;
  Options opts_;

  std::mutex close_mu_;  // serialises Close
  std::mutex flush_mu_;  // held for a whole flush: flushes never overlap
  std::mutex mu_;        // guards pending_, closed_, wake_
  std::condition_variable cv_;
  std::deque<Pending> pending_;
  std::size_t pending_bytes_ = 0;  // of pending_
  bool closed_ = false;
  bool wake_ = false;

  std::atomic<int64_t> rows_written_{0};
  std::atomic<int64_t> rows_lost_{0};
  std::atomic<int64_t> batches_ok_{0};
  std::atomic<int64_t> batches_failed_{0};
  std::atomic<int64_t> queue_overflow_{0};

  std::unique_ptr<SignStage> stage_;  // only with a signing step
  std::jthread task_;
};

}  // namespace tovra::audit
