#include "internal/audit/batch_writer.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "internal/audit/drop_reasons.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"

namespace tovra::audit {
namespace {

constexpr int kAttempts = 6;
constexpr std::string_view kHeadSQL = "SELECT signature FROM audit_log WHERE id = (SELECT MAX(id) FROM audit_log)";

void Rollback(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) (void)Exec(db, "ROLLBACK");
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

Batcher::Batcher(Pool& pool, SignStep sign, CommitObserver on_commit, Options opts)
    : pool_(pool), sign_(std::move(sign)), on_commit_(std::move(on_commit)), opts_(opts) {
  (void)DropReasons();
  task_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

Batcher::~Batcher() { Close(); }

Status Batcher::Push(RowBuilder build, std::shared_ptr<Reply> reply) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      drops::Record(DropReasons().writer_closed, kDropActionType);
      return Fail(Error(kErrClosed));
    }
    if (pending_.size() >= opts_.max_pending) {
      queue_overflow_.fetch_add(1, std::memory_order_relaxed);
      drops::Record(DropReasons().queue_full, kDropActionType);
      return Fail(Error(kErrQueueFull));
    }
    const bool waits = reply != nullptr;
    pending_.push_back(Pending{std::move(build), std::move(reply)});
    if (pending_.size() >= opts_.wake_rows || waits) {
      wake_ = true;
      wake = true;
    }
  }
  if (wake) cv_.notify_one();
  return {};
}

Status Batcher::Enqueue(RowBuilder build) { return Push(std::move(build), nullptr); }

Result<int64_t> Batcher::EnqueueSync(RowBuilder build) {
  auto reply = std::make_shared<Reply>();
  if (auto st = Push(std::move(build), reply); !st) return Fail(st.error());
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

Status Batcher::TryWrite(sqlite3* db, std::deque<Pending>& rows, Attempt& out) {
  if (auto st = Exec(db, "BEGIN IMMEDIATE"); !st) return Fail(Wrap(st.error(), "begin tx"));
  // Read inside the write transaction: nobody can append between this read
  // and the commit, so the batch always links onto the true newest row.
  std::string prev;
  {
    Stmt head(db, kHeadSQL);
    auto row = head.Step();
    if (!row) {
      Rollback(db);
      out.head_unreadable = !IsBusyError(row.error());
      return Fail(Wrap(row.error(), "read chain head"));
    }
    if (*row) prev = head.Text(0);
  }
  Stmt ins(db, InsertEntrySQL());
  if (ins.error()) {
    Error err = Wrap(*ins.error(), "prepare insert");
    Rollback(db);
    return Fail(err);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::optional<Result<Entry>> built;
    try {
      built.emplace(rows[i].build(prev));
    } catch (const std::exception& e) {
      built.emplace(Fail(Error(fmt::format("audit: row builder threw: {}", e.what()))));
    } catch (...) {
      built.emplace(Fail(Error("audit: row builder threw")));
    }
    if (!*built) {
      out.failures.push_back({i, &DropReasons().row_build_failed, built->error()});
      continue;
    }
    Entry e = sign_ ? sign_(std::move(**built), prev) : std::move(**built);
    ins.Reset();
    BindEntryValues(ins, e);
    auto r = ins.Run();
    if (!r) {
      Error err = Wrap(r.error(), "insert audit entry");
      // A busy database or a transaction SQLite has rolled back fails the
      // attempt; anything else is this row's own fault.
      if (IsBusyError(err) || sqlite3_get_autocommit(db) != 0) {
        ins.Reset();
        Rollback(db);
        return Fail(err);
      }
      out.failures.push_back({i, &DropReasons().row_insert_failed, err});
      continue;
    }
    e.id = sqlite3_last_insert_rowid(db);
    prev = e.signature;
    out.ids.emplace_back(i, e.id);
    out.committed.push_back(std::move(e));
  }
  ins.Reset();
  if (auto st = Exec(db, "COMMIT"); !st) {
    Rollback(db);
    return Fail(Wrap(st.error(), "commit tx"));
  }
  return {};
}

void Batcher::Flush() {
  std::lock_guard flush_lock(flush_mu_);
  std::deque<Pending> rows;
  {
    std::lock_guard lock(mu_);
    rows.swap(pending_);
  }
  if (rows.empty()) return;
  const auto n = static_cast<int64_t>(rows.size());

  std::optional<Error> failure;
  Attempt attempt;
  auto lease = pool_.Acquire();
  if (!lease) {
    failure = lease.error();
  } else {
    for (int k = 0; k < kAttempts; ++k) {
      attempt = Attempt{};
      auto st = TryWrite(lease->get(), rows, attempt);
      if (st) {
        failure.reset();
        break;
      }
      failure = st.error();
      if (attempt.head_unreadable) {
        // Nothing was written and nothing is lost: the rows go back in front of
        // those queued meanwhile and the next flush tries again.
        std::lock_guard lock(mu_);
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) pending_.push_front(std::move(*it));
        lease = Pool::Lease();
        log::Warn("audit: cannot read chain head, deferring {} rows: {}", n, *failure);
        return;
      }
      if (!IsBusyError(*failure)) break;
      if (k < kAttempts - 1) std::this_thread::sleep_for(std::chrono::milliseconds(50 << k));
    }
  }
  lease = Pool::Lease();

  if (failure) {
    rows_lost_.fetch_add(n, std::memory_order_relaxed);
    batches_failed_.fetch_add(1, std::memory_order_relaxed);
    drops::RecordN(DropReasons().batch_failed, kDropActionType, static_cast<uint64_t>(n));
    log::Warn("audit: batch of {} rows failed, rows lost: {}", n, *failure);
    for (Pending& p : rows) {
      if (p.reply) p.reply->Set(InsertResult{0, *failure});
    }
    return;
  }

  rows_written_.fetch_add(static_cast<int64_t>(attempt.committed.size()), std::memory_order_relaxed);
  batches_ok_.fetch_add(1, std::memory_order_relaxed);
  if (!attempt.failures.empty()) {
    rows_lost_.fetch_add(static_cast<int64_t>(attempt.failures.size()), std::memory_order_relaxed);
    for (const auto& f : attempt.failures) {
      drops::Record(*f.reason, kDropActionType);
      log::Warn("audit: row {} of a batch of {} dropped, the others were written: {}", f.index + 1, n, f.err);
      if (rows[f.index].reply) rows[f.index].reply->Set(InsertResult{0, f.err});
    }
  }
  if (on_commit_ && !attempt.committed.empty()) on_commit_(attempt.committed);
  for (const auto& [index, id] : attempt.ids) {
    if (rows[index].reply) rows[index].reply->Set(InsertResult{id, std::nullopt});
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
