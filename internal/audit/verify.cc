#include "internal/audit/verify.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/audit/done_signal.h"
#include "internal/audit/db.h"
#include "internal/log/log.h"
#include "internal/sqlite/interrupt.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/stmt.h"
#include "internal/textfmt/space.h"

namespace tovra::audit {
namespace {

// What the pair rule needs of the previous row.
struct PrevRow {
  int64_t id = 0;
  std::string prev_hash;
  std::string signature;
};

void AddUnanchored(VerifyResult& r, int64_t id) {
  r.unanchored_head = true;
  r.problems.push_back(fmt::format(
      "UNANCHORED head: entry #{} carries prev_hash but no predecessor is present — the log was truncated from the "
      "front",
      id));
}

void AddInvalid(VerifyResult& r, const Entry& row) {
  ++r.sig_invalid;
  r.problems.push_back(fmt::format("INVALID signature on entry #{} ({})", row.id, row.timestamp));
}

void PairRule(VerifyResult& r, const PrevRow& p, const Entry& c) {
  if (c.prev_hash.empty() && (p.prev_hash.empty() || c.signature.empty() || p.signature.empty())) {
    ++r.unlinked;
    return;
  }
  if (c.prev_hash == LinkHash(p.signature)) {
    ++r.links_valid;
    return;
  }
  ++r.links_broken;
  r.problems.push_back(fmt::format("BROKEN chain at entry #{} — prev_hash doesn't match entry #{}", c.id, p.id));
}

PrevRow PrevOf(const Entry& e) { return PrevRow{e.id, e.prev_hash, e.signature}; }

// The body size of a row as SQLite measures it: octets, NULL counting 0.
// (length(CAST(x AS BLOB)) is the octet length on every SQLite version.)
constexpr std::string_view kBodyBytesSQL =
    "COALESCE(length(CAST(arguments_json AS BLOB)), 0) + COALESCE(length(CAST(response_json AS BLOB)), 0)";

// The 38 row columns with both bodies withheld from rows over ?1, then the
// body size as a 39th column, for rows with id above ?2.
const std::string& WalkSQL() {
  static const std::string sql = [] {
    std::string cols(EntryColumns());
    auto replace = [&](std::string_view col) {
      const std::string needle = fmt::format(", {},", col);
      const size_t at = cols.find(needle);
      cols.replace(at, needle.size(), fmt::format(", CASE WHEN {} <= ?1 THEN {} ELSE NULL END,", kBodyBytesSQL, col));
    };
    replace("arguments_json");
    replace("response_json");
    return fmt::format("SELECT {}, {} FROM audit_log WHERE id > ?2 ORDER BY id ASC", cols, kBodyBytesSQL);
  }();
  return sql;
}

struct ChainRun {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> exited;
};

// The background verification of one DB, kept as the DB's attachment.
struct ChainVerifyState {
  std::mutex mu;
  ChainStatus status;
  std::optional<task::Context> cancel;
  std::shared_ptr<DoneSignal> done;
  bool in_flight = false;
  bool latched = false;
  bool close_step_added = false;
  std::vector<ChainRun> runs;  // guarded by mu

  ~ChainVerifyState() {
    for (ChainRun& r : runs) {
      if (r.thread.joinable() && r.thread.get_id() == std::this_thread::get_id()) r.thread.detach();
    }
  }
};

constexpr std::chrono::seconds kStopWait{10};

void StopChainVerification(ChainVerifyState& st) {
  std::optional<task::Context> cancel;
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard lock(st.mu);
    cancel = std::exchange(st.cancel, std::nullopt);
    done = st.done;
  }
  if (!cancel) return;
  cancel->Cancel();
  if (done && !done->WaitFor(kStopWait)) {
    log::Warn("audit: chain verification did not stop within {} of cancellation; continuing shutdown", "10s");
  }
}

}  // namespace

bool VerifyResult::Chained() const {
  return sig_invalid == 0 && (links_valid > 0 || examined == 1) && links_broken == 0 && unlinked == 0 &&
         foreign_rows == 0 && oversized_rows == 0 && !unanchored_head && !truncated_tail && !short_read &&
         !lineage_mismatch;
}

bool VerifyResult::FullyVerified() const {
  return examined > 0 && !window_only && key_pinned && sig_valid == examined && oversized_rows == 0 && Chained();
}

bool VerifyEntry(const Entry& row) {
  if (row.signature.empty() || row.public_key.empty()) return false;
  SignedRow signed_row = SignedRow::Of(row);
  if (signed_row.Verify(row.signature, row.public_key)) return true;
  // Rows written before agent_id and agent_name joined the signed set.
  signed_row.agent_id.reset();
  signed_row.agent_name.reset();
  return signed_row.Verify(row.signature, row.public_key);
}

VerifyResult VerifyAll(std::span<const Entry> rows, bool chain) {
  VerifyResult r;
  for (const Entry& row : rows) {
    ++r.examined;
    if (VerifyEntry(row)) {
      ++r.sig_valid;
    } else {
      AddInvalid(r, row);
    }
  }
  if (chain && !rows.empty() && !rows.front().prev_hash.empty()) AddUnanchored(r, rows.front().id);
  if (chain && rows.size() >= 2) {
    for (size_t i = 1; i < rows.size(); ++i) PairRule(r, PrevOf(rows[i - 1]), rows[i]);
  }
  return r;
}

void CheckTail(VerifyResult& r, int64_t newest_present, int64_t witness) {
  r.witness_id = witness;
  if (witness > 0 && newest_present < witness) {
    r.truncated_tail = true;
    r.problems.push_back(fmt::format(
        "TRUNCATED tail: newest row present is #{} but an external witness recorded #{} — {} row(s) were deleted "
        "from the end of the log",
        newest_present, witness, witness - newest_present));
  }
}

bool IsForeignKey(std::string_view row_key, std::string_view expected_key) {
  if (row_key.empty() || expected_key.empty()) return false;
  return textfmt::TrimSpace(row_key) != textfmt::TrimSpace(expected_key);
}

ReadSnapshot::ReadSnapshot(ReadSnapshot&& o) noexcept
    : lease_(std::move(o.lease_)),
      open_(std::exchange(o.open_, false)),
      newest_id_(o.newest_id_),
      max_row_bytes_(o.max_row_bytes_) {}

ReadSnapshot::~ReadSnapshot() { (void)Close(); }

Status ReadSnapshot::Close() {
  if (!open_) return {};
  open_ = false;
  sqlite3* c = lease_.get();
  Status st;
  if (sqlite3_get_autocommit(c) == 0) st = sqlite::Exec(c, "ROLLBACK");
  lease_ = sqlite::Pool::Lease();
  return st;
}

Result<int64_t> ReadSnapshot::Count() {
  if (!open_) return Fail(Error("audit: read snapshot is closed"));
  sqlite::Stmt s(lease_.get(), "SELECT COUNT(*) FROM audit_log");
  auto row = s.Step();
  if (!row) return Fail(row.error());
  return *row ? s.Int(0) : 0;
}

Result<std::string> ReadSnapshot::NewestSignature() {
  if (newest_id_ == 0) return std::string();
  if (!open_) return Fail(Error("audit: read snapshot is closed"));
  sqlite::Stmt s(lease_.get(), "SELECT signature FROM audit_log WHERE id = ?");
  s.BindInt(newest_id_);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  return *row ? s.Text(0) : std::string();
}

Status ReadSnapshot::ForEachAfterIDMeta(int64_t after_id,
                                        const std::function<Status(const Entry&, const RowMeta&)>& visit) {
  if (!open_) return Fail(Error("audit: read snapshot is closed"));
  sqlite::Stmt s(lease_.get(), WalkSQL());
  s.BindInt(max_row_bytes_).BindInt(after_id);
  if (s.error()) return Fail(*s.error());
  for (bool first = true;; first = false) {
    auto row = s.Step();
    if (!row) {
      if (first) return Fail(row.error());
      return Fail(Wrap(row.error(), "audit read failed mid-iteration (partial result discarded)"));
    }
    if (!*row) return {};
    Entry e = ScanEntry(s, 0);
    RowMeta meta;
    meta.body_bytes = s.Int(38);
    meta.oversized = meta.body_bytes > max_row_bytes_;
    if (auto st = visit(e, meta); !st) return st;
  }
}

Status ReadSnapshot::ForEachAfterID(int64_t after_id, const std::function<Status(const Entry&)>& visit) {
  return ForEachAfterIDMeta(after_id, [&](const Entry& e, const RowMeta&) { return visit(e); });
}

Result<ReadSnapshot> BeginReadSnapshot(DB& db) {
  db.Flush();
  auto lease = db.pool().Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "begin read snapshot"));
  ReadSnapshot snap;
  snap.lease_ = std::move(*lease);
  sqlite3* c = snap.lease_.get();
  if (auto st = sqlite::Exec(c, "BEGIN"); !st) return Fail(Wrap(st.error(), "begin read snapshot"));
  snap.open_ = true;
  sqlite::Stmt s(c, "SELECT COALESCE(MAX(id), 0) FROM audit_log");
  auto row = s.Step();
  if (!row) {
    Error err = row.error();
    (void)snap.Close();
    return Fail(Wrap(err, "pin read snapshot"));
  }
  snap.newest_id_ = *row ? s.Int(0) : 0;
  return snap;
}

Result<VerifyResult> VerifyChainSnapshot(ReadSnapshot& snap, ForeignChecker& checker, VerifyResult* partial) {
  VerifyResult r;
  r.key_pinned = checker.Pinned();
  r.newest_id = snap.NewestID();
  std::optional<PrevRow> prev;
  const int64_t budget = snap.MaxRowBytes();
  Status walk = snap.ForEachAfterIDMeta(0, [&](const Entry& row, const RowMeta& meta) -> Status {
    ++r.examined;
    if (auto reason = checker.Foreign(row)) {
      ++r.foreign_rows;
      r.problems.push_back(fmt::format("FOREIGN key on entry #{} — {}", row.id, *reason));
    }
    if (meta.oversized) {
      ++r.oversized_rows;
      r.problems.push_back(fmt::format(
          "OVERSIZED entry #{} ({}): signed bodies are {} bytes, over the {}-byte per-row verification budget — "
          "signature NOT checked",
          row.id, row.timestamp, meta.body_bytes, budget));
    } else if (VerifyEntry(row)) {
      ++r.sig_valid;
    } else {
      AddInvalid(r, row);
    }
    if (prev) {
      PairRule(r, *prev, row);
    } else if (!row.prev_hash.empty()) {
      AddUnanchored(r, row.id);
    }
    prev = PrevOf(row);
    return {};
  });
  if (!walk) {
    if (partial != nullptr) *partial = r;
    return Fail(walk.error());
  }
  auto count = snap.Count();
  if (!count) {
    if (partial != nullptr) *partial = r;
    return Fail(Wrap(count.error(), "reconcile row count"));
  }
  if (*count > 0) {
    r.table_rows = *count;
    if (r.examined < *count) {
      r.short_read = true;
      r.problems.push_back(fmt::format(
          "SHORT READ: examined {} rows but the table holds {} — the read stopped early, so the chain verdict covers "
          "only a prefix",
          r.examined, *count));
    }
  }
  if (partial != nullptr) *partial = r;
  return r;
}

Result<ChainCounts> VerifyChainCountsContext(DB& db, const task::Context& ctx, ChainCounts* partial) {
  db.Flush();
  ChainCounts c;
  auto fail = [&](Error err) -> Result<ChainCounts> {
    if (partial != nullptr) *partial = c;
    return Fail(std::move(err));
  };
  auto lease = db.pool().Acquire();
  if (!lease) return fail(Wrap(lease.error(), "query chain"));
  sqlite::InterruptOnDone interrupt(lease->get(), ctx);
  if (ctx.Done()) return fail(Wrap(*ctx.Err(), "query chain"));
  sqlite::Stmt s(lease->get(), "SELECT id, prev_hash, signature FROM audit_log ORDER BY id ASC");
  std::string prev_sig;
  for (bool first = true;; first = false) {
    auto row = s.Step();
    if (!row) {
      // The first step runs the query; later failures end the iteration.
      Error cause = ctx.Done() ? *ctx.Err() : row.error();
      return fail(Wrap(cause, first ? "query chain" : "iterate chain"));
    }
    if (!*row) break;
    const int64_t id = s.Int(0);
    const std::string prev_hash = s.Text(1);
    std::string sig = s.Text(2);
    if (first) {
      if (!prev_hash.empty()) {
        c.broken_at = id;
        return c;
      }
      if (!sig.empty()) {
        c.verified = 1;
      } else {
        c.unchained = 1;
      }
    } else if (prev_hash.empty() && (sig.empty() || prev_sig.empty())) {
      ++c.unchained;
    } else if (prev_hash == LinkHash(prev_sig)) {
      ++c.verified;
    } else {
      c.broken_at = id;
      return c;
    }
    prev_sig = std::move(sig);
  }
  if (partial != nullptr) *partial = c;
  return c;
}

Result<ChainCounts> VerifyChainCounts(DB& db) { return VerifyChainCountsContext(db, task::Background()); }

void StartChainVerification(DB& db, ChainStatusCallback done_cb) {
  auto st = db.Attachment<ChainVerifyState>();
  std::lock_guard lock(st->mu);
  if (st->in_flight || st->latched) return;
  if (!st->close_step_added) {
    st->close_step_added = true;
    db.AddCloseStep([st] { StopChainVerification(*st); });
  }
  task::Context ctx = task::WithCancel(task::Background());
  st->in_flight = true;
  const int64_t attempt = st->status.attempts + 1;
  st->status = ChainStatus{};
  st->status.started_at = std::chrono::system_clock::now();
  st->status.attempts = attempt;
  st->cancel = ctx;
  auto done = std::make_shared<DoneSignal>();
  st->done = done;
  // Finished runs are joined here, except the one that may be calling us from
  // its completion callback.
  std::erase_if(st->runs, [](ChainRun& r) {
    return r.exited->load() && r.thread.get_id() != std::this_thread::get_id();
  });
  auto exited = std::make_shared<std::atomic<bool>>(false);
  DB* dbp = &db;
  st->runs.push_back(ChainRun{
      std::jthread([st, ctx, done, done_cb, attempt, exited, dbp] {
        auto counts = VerifyChainCountsContext(*dbp, ctx);
        ChainStatus out;
        if (ctx.Done()) {
          out.cancelled = true;
        } else {
          out.computed = true;
          if (counts) {
            out.verified = counts->verified;
            out.broken_at = counts->broken_at;
            out.unchained = counts->unchained;
          } else {
            out.err = counts.error();
          }
        }
        out.computed_at = std::chrono::system_clock::now();
        out.attempts = attempt;
        {
          std::lock_guard l(st->mu);
          out.started_at = st->status.started_at;
          st->status = out;
          st->in_flight = false;
          if (out.computed && !out.err) st->latched = true;
          if (st->done == done) st->cancel.reset();
        }
        done->Signal();
        if (done_cb) done_cb(out);
        exited->store(true);
      }),
      exited});
}

bool RetryChainVerificationIfFailed(DB& db, ChainStatusCallback done_cb) {
  auto st = db.Attachment<ChainVerifyState>();
  {
    std::lock_guard lock(st->mu);
    if (st->in_flight || st->latched || !st->status.computed || !st->status.err) return false;
  }
  StartChainVerification(db, std::move(done_cb));
  return true;
}

ChainStatus GetChainStatus(DB& db) {
  auto st = db.Attachment<ChainVerifyState>();
  std::lock_guard lock(st->mu);
  return st->status;
}

}  // namespace tovra::audit
