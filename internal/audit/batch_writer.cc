#include "internal/audit/batch_writer.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "internal/audit/drop_reasons.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/logthrottle/table.h"
#include "internal/sqlite/error.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/stmt.h"

namespace tovra::audit {
namespace {

constexpr int kAttempts = 6;
constexpr std::string_view kHeadSQL = "SELECT signature FROM audit_log WHERE id = (SELECT MAX(id) FROM audit_log)";
// Smaller batches are built and signed on the writing thread itself: handing
// rows to the signing thread is not worth it for a few.
constexpr std::size_t kPipelineMinRows = 16;
// The writer takes built rows in groups of this many (or what is left), so
// the signing thread wakes it once per group, not once per row.
constexpr std::size_t kHandOffRows = 8;

// A database that fails every batch, or rows that all fail alike, would
// otherwise write a warning per batch or per row.
constexpr std::chrono::seconds kLossLineInterval{10};
logthrottle::Table& LossLines() {
  static auto* t = new logthrottle::Table(kLossLineInterval);
  return *t;
}

void Rollback(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) (void)sqlite::Exec(db, "ROLLBACK");
}

}  // namespace

struct Batcher::Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<InsertResult> result;

  void Set(InsertResult r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

struct Batcher::Attempt {
  struct RowFailure {
    std::size_t index;
    const drops::Reason* reason;
    Error err;
  };
  std::vector<Entry> committed;
  std::vector<std::pair<std::size_t, int64_t>> ids;  // queue index -> row id
  std::vector<RowFailure> failures;
  bool head_unreadable = false;
};

// The build-and-sign half of a batch, on a thread of its own: while the
// writer inserts one row, this stage already builds and signs the next over
// that row's signature (the signature is the costly part of a row). It runs
// ahead on the assumption that every row it hands over is inserted; when one
// is not, the writer cancels it and starts it again after that row from the
// true head, so each row still covers the signature of the row inserted just
// before it.
class Batcher::SignStage {
 public:
  struct Built {
    std::size_t index;
    Result<Entry> row;
  };

  explicit SignStage(Batcher& owner) : owner_(owner) {
    thread_ = std::jthread([this] { Run(); });
  }
  ~SignStage() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    thread_.join();
  }

  // Builds rows[begin, end) over head. No job may be running; rows must stay
  // unchanged until the job has ended (Take answered false, or Cancel).
  void Start(std::deque<Pending>& rows, std::size_t begin, std::size_t end, std::string head) {
    if (begin >= end) return;
    {
      std::lock_guard lock(mu_);
      rows_ = &rows;
      next_ = begin;
      end_ = end;
      head_ = std::move(head);
      job_ = true;
    }
    work_cv_.notify_one();
  }

  // Appends the next built rows, in order, to out, waiting for a group of
  // them. False when the job has ended and every row was taken.
  bool Take(std::vector<Built>& out) {
    std::unique_lock lock(mu_);
    want_ = std::min(kHandOffRows, ready_.size() + (end_ - next_));
    writer_waiting_ = true;
    ready_cv_.wait(lock, [&] { return ready_.size() >= want_ || !job_; });
    writer_waiting_ = false;
    if (ready_.empty()) return false;
    for (Built& b : ready_) out.push_back(std::move(b));
    ready_.clear();
    return true;
  }

  // Ends the job after the row being built and waits for that; rows built but
  // not taken are discarded. Nothing to do without a job.
  void Cancel() {
    std::unique_lock lock(mu_);
    cancel_ = true;
    ready_cv_.wait(lock, [&] { return !job_; });
    cancel_ = false;
    ready_.clear();
    rows_ = nullptr;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || job_; });
      if (stop_) return;
      std::deque<Pending>& rows = *rows_;
      std::string prev = std::move(head_);
      while (next_ < end_ && !cancel_) {
        const std::size_t i = next_;
        lock.unlock();
        Result<Entry> row = owner_.BuildAndSign(rows[i], prev);
        if (row) prev = row->signature;
        lock.lock();
        ready_.push_back(Built{i, std::move(row)});
        next_ = i + 1;
        if (writer_waiting_ && ready_.size() >= want_) ready_cv_.notify_one();
      }
      job_ = false;
      ready_cv_.notify_all();
    }
  }

  Batcher& owner_;
  std::mutex mu_;
  std::condition_variable work_cv_;   // wakes the stage
  std::condition_variable ready_cv_;  // wakes the writer
  std::deque<Pending>* rows_ = nullptr;
  std::size_t next_ = 0;  // next row to build
  std::size_t end_ = 0;
  std::string head_;
  bool job_ = false;
  bool cancel_ = false;
  bool stop_ = false;
  bool writer_waiting_ = false;
  std::size_t want_ = 0;
  std::vector<Built> ready_;
  std::jthread thread_;
};

Batcher::Batcher(sqlite::Pool& pool, SignStep sign, CommitObserver on_commit, Options opts)
    : pool_(pool), sign_(std::move(sign)), on_commit_(std::move(on_commit)), opts_(opts) {
  (void)DropReasons();
  if (sign_) stage_ = std::make_unique<SignStage>(*this);
  task_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

Batcher::~Batcher() { Close(); }

Status Batcher::Push(RowBuilder build, std::shared_ptr<Reply> reply, std::size_t bytes) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      drops::Record(DropReasons().writer_closed, kDropActionType);
      return Fail(Error(kErrClosed));
    }
    if (pending_.size() >= opts_.max_pending || pending_bytes_ + bytes > opts_.max_pending_bytes) {
      queue_overflow_.fetch_add(1, std::memory_order_relaxed);
      drops::Record(DropReasons().queue_full, kDropActionType);
      return Fail(Error(kErrQueueFull));
    }
    const bool waits = reply != nullptr;
    pending_.push_back(Pending{std::move(build), std::move(reply), bytes});
    pending_bytes_ += bytes;
    if (pending_.size() >= opts_.wake_rows || waits) {
      wake_ = true;
      wake = true;
    }
  }
  if (wake) cv_.notify_one();
  return {};
}

Status Batcher::Enqueue(RowBuilder build, std::size_t bytes) { return Push(std::move(build), nullptr, bytes); }

Result<int64_t> Batcher::EnqueueSync(RowBuilder build) {
  auto reply = std::make_shared<Reply>();
  if (auto st = Push(std::move(build), reply, kUnsizedRowBytes); !st) return Fail(st.error());
  std::unique_lock lock(reply->mu);
  if (!reply->cv.wait_for(lock, opts_.sync_timeout, [&] { return reply->result.has_value(); })) {
    return Fail(Error(kErrInsertTimedOut));
  }
  if (reply->result->err) return Fail(*reply->result->err);
  return reply->result->id;
}

void Batcher::Loop(std::stop_token stop) {
  for (;;) {
    bool done = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, opts_.tick, [&] { return wake_ || closed_ || stop.stop_requested(); });
      wake_ = false;
      done = closed_ || stop.stop_requested();
    }
    Flush();
    if (done) break;
  }
}

Result<Entry> Batcher::BuildAndSign(Pending& row, std::string_view previous_signature) {
  std::optional<Result<Entry>> built;
  try {
    built.emplace(row.build(previous_signature));
    if (*built && sign_) built.emplace(sign_(std::move(**built), previous_signature));
  } catch (const std::exception& e) {
    built.emplace(Fail(Error(fmt::format("audit: row builder threw: {}", e.what()))));
  } catch (...) {
    built.emplace(Fail(Error("audit: row builder threw")));
  }
  return std::move(*built);
}

Status Batcher::TryWrite(sqlite3* db, std::deque<Pending>& rows, std::size_t begin, std::size_t end, Attempt& out) {
  if (auto st = sqlite::Exec(db, "BEGIN IMMEDIATE"); !st) return Fail(Wrap(st.error(), "begin tx"));
  // Read inside the write transaction: nobody can append between this read
  // and the commit, so the batch always links onto the true newest row.
  std::string prev;
  {
    sqlite::Stmt head(db, kHeadSQL);
    auto row = head.Step();
    if (!row) {
      Rollback(db);
      out.head_unreadable = !sqlite::IsBusy(row.error());
      return Fail(Wrap(row.error(), "read chain head"));
    }
    if (*row) prev = head.Text(0);
  }
  sqlite::Stmt ins(db, InsertEntrySQL());
  if (ins.error()) {
    Error err = Wrap(*ins.error(), "prepare insert");
    Rollback(db);
    return Fail(err);
  }
  out.committed.reserve(end - begin);
  out.ids.reserve(end - begin);

  enum class Outcome { kInserted, kRowFailed, kAttemptFailed };
  std::optional<Error> attempt_error;
  // Inserts one built row; on success it becomes the head.
  auto insert = [&](std::size_t i, Entry& e) {
    ins.Reset();
    BindEntryValues(ins, e);
    auto r = ins.Run();
    if (!r) {
      Error err = Wrap(r.error(), "insert audit entry");
      // A busy database or a transaction SQLite has rolled back fails the
      // attempt; anything else is this row's own fault.
      if (sqlite::IsBusy(err) || sqlite3_get_autocommit(db) != 0) {
        attempt_error = err;
        return Outcome::kAttemptFailed;
      }
      out.failures.push_back({i, &DropReasons().row_insert_failed, err});
      return Outcome::kRowFailed;
    }
    e.id = sqlite3_last_insert_rowid(db);
    prev = e.signature;
    out.ids.emplace_back(i, e.id);
    out.committed.push_back(std::move(e));
    return Outcome::kInserted;
  };
  auto fail_attempt = [&] {
    ins.Reset();
    Rollback(db);
    return Fail(*attempt_error);
  };

  if (!stage_ || end - begin < kPipelineMinRows) {
    for (std::size_t i = begin; i < end; ++i) {
      Result<Entry> built = BuildAndSign(rows[i], prev);
      if (!built) {
        out.failures.push_back({i, &DropReasons().row_build_failed, built.error()});
        continue;
      }
      if (insert(i, *built) == Outcome::kAttemptFailed) return fail_attempt();
    }
  } else {
    // However this attempt ends, the stage is idle afterwards.
    struct Idle {
      SignStage& stage;
      ~Idle() { stage.Cancel(); }
    } idle{*stage_};
    stage_->Start(rows, begin, end, prev);
    std::vector<SignStage::Built> got;
    got.reserve(kHandOffRows * 2);
    while (stage_->Take(got)) {
      for (SignStage::Built& b : got) {
        if (!b.row) {
          out.failures.push_back({b.index, &DropReasons().row_build_failed, b.row.error()});
          continue;
        }
        const Outcome o = insert(b.index, *b.row);
        if (o == Outcome::kAttemptFailed) {
          stage_->Cancel();
          return fail_attempt();
        }
        if (o == Outcome::kRowFailed) {
          // The rows after it were signed over a row that is not in the
          // table: build them again over the true head.
          stage_->Cancel();
          stage_->Start(rows, b.index + 1, end, prev);
          break;
        }
      }
      got.clear();
    }
  }
  ins.Reset();
  if (opts_.on_wal_full) sqlite3_wal_hook(db, &Batcher::WalHook, this);
  if (auto st = sqlite::Exec(db, "COMMIT"); !st) {
    Rollback(db);
    return Fail(Wrap(st.error(), "commit tx"));
  }
  return {};
}

// Replaces SQLite's own automatic checkpoint on the connection (the two share
// this hook), which would copy the log into the database, and sync it, inside
// the commit while the rows behind it wait.
int Batcher::WalHook(void* self, sqlite3*, const char*, int pages) {
  auto* b = static_cast<Batcher*>(self);
  if (pages >= b->opts_.wal_checkpoint_pages) b->opts_.on_wal_full();
  return SQLITE_OK;
}

bool Batcher::WriteBatch(std::deque<Pending>& rows, std::size_t begin, std::size_t end) {
  const auto n = static_cast<int64_t>(end - begin);
  std::optional<Error> failure;
  Attempt attempt;
  auto lease = pool_.Acquire();
  if (!lease) {
    failure = lease.error();
  } else {
    for (int k = 0; k < kAttempts; ++k) {
      attempt = Attempt{};
      auto st = TryWrite(lease->get(), rows, begin, end, attempt);
      if (st) {
        failure.reset();
        break;
      }
      failure = st.error();
      if (attempt.head_unreadable) {
        log::Warn("audit: cannot read chain head, deferring {} rows: {}", rows.size() - begin, *failure);
        return false;
      }
      if (!sqlite::IsBusy(*failure)) break;
      if (k < kAttempts - 1) std::this_thread::sleep_for(std::chrono::milliseconds(50 << k));
    }
  }
  lease = sqlite::Pool::Lease();

  if (failure) {
    rows_lost_.fetch_add(n, std::memory_order_relaxed);
    batches_failed_.fetch_add(1, std::memory_order_relaxed);
    drops::RecordN(DropReasons().batch_failed, kDropActionType, static_cast<uint64_t>(n));
    if (auto a = LossLines().Allow(DropReasons().batch_failed.Name()); a.admitted) {
      log::Warn("audit: batch of {} rows failed, rows lost: {}{}", n, *failure,
                logthrottle::SuppressedSuffix(a.suppressed, kLossLineInterval));
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (rows[i].reply) rows[i].reply->Set(InsertResult{0, *failure});
    }
    return true;
  }

  rows_written_.fetch_add(static_cast<int64_t>(attempt.committed.size()), std::memory_order_relaxed);
  batches_ok_.fetch_add(1, std::memory_order_relaxed);
  if (!attempt.failures.empty()) {
    rows_lost_.fetch_add(static_cast<int64_t>(attempt.failures.size()), std::memory_order_relaxed);
    for (const auto& f : attempt.failures) {
      drops::Record(*f.reason, kDropActionType);
      if (auto a = LossLines().Allow(f.reason->Name()); a.admitted) {
        log::Warn("audit: row {} of a batch of {} dropped, the others were written: {}{}", f.index - begin + 1, n,
                  f.err, logthrottle::SuppressedSuffix(a.suppressed, kLossLineInterval));
      }
      if (rows[f.index].reply) rows[f.index].reply->Set(InsertResult{0, f.err});
    }
  }
  if (on_commit_ && !attempt.committed.empty()) on_commit_(attempt.committed);
  for (const auto& [index, id] : attempt.ids) {
    if (rows[index].reply) rows[index].reply->Set(InsertResult{id, std::nullopt});
  }
  return true;
}

void Batcher::Flush() {
  std::lock_guard flush_lock(flush_mu_);
  std::deque<Pending> rows;
  {
    std::lock_guard lock(mu_);
    rows.swap(pending_);
    pending_bytes_ = 0;
  }
  for (std::size_t begin = 0; begin < rows.size();) {
    const std::size_t end = std::min(rows.size(), begin + kMaxBatchRows);
    if (!WriteBatch(rows, begin, end)) {
      // Nothing of this batch was written and nothing is lost: it and the
      // rest go back in front of the rows queued meanwhile, and the next
      // flush tries again.
      std::lock_guard lock(mu_);
      for (std::size_t i = rows.size(); i > begin; --i) {
        pending_bytes_ += rows[i - 1].bytes;
        pending_.push_front(std::move(rows[i - 1]));
      }
      return;
    }
    begin = end;
  }
}

void Batcher::Close() {
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  Flush();
}

std::map<std::string, int64_t> Batcher::Stats() const {
  return {
      {"rows_written", rows_written_.load(std::memory_order_relaxed)},
      {"rows_lost", rows_lost_.load(std::memory_order_relaxed)},
      {"batches_ok", batches_ok_.load(std::memory_order_relaxed)},
      {"batches_failed", batches_failed_.load(std::memory_order_relaxed)},
      {"queue_overflow", queue_overflow_.load(std::memory_order_relaxed)},
  };
}

}  // namespace tovra::audit
