#include "internal/audit/queries.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/audit/db.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/sqlite/stmt.h"
#include "internal/sqlite/stored_time.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::audit {
namespace {

constexpr std::string_view kMidIteration = "audit read failed mid-iteration (partial result discarded)";

void FlushWriter(DB& db) { db.Flush(); }

void BindArgs(sqlite::Stmt& s, const std::vector<SqlArg>& args) {
  for (const SqlArg& a : args) {
    if (const auto* t = std::get_if<std::string>(&a)) {
      s.Bind(std::string_view(*t));
    } else {
      s.BindInt(std::get<int64_t>(a));
    }
  }
}

// Runs a full-row query and collects its rows; a failure after the first row
// is reported as a mid-iteration failure, and no rows are returned.
Result<std::vector<Entry>> CollectRows(sqlite::Stmt& s, std::string_view mid_prefix) {
  std::vector<Entry> out;
  for (bool first = true;; first = false) {
    auto row = s.Step();
    if (!row) {
      if (first) return Fail(row.error());
      return Fail(Wrap(row.error(), mid_prefix));
    }
    if (!*row) return out;
    out.push_back(ScanEntry(s, 0));
  }
}

Result<std::vector<Entry>> ReadRows(DB& db, std::string_view tail, const std::vector<SqlArg>& args) {
  FlushWriter(db);
  auto lease = db.pool().Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(), fmt::format("SELECT {} FROM audit_log {}", EntryColumns(), tail));
  BindArgs(s, args);
  return CollectRows(s, kMidIteration);
}

Result<int64_t> ReadInt(DB& db, std::string_view sql) {
  auto lease = db.pool().Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(), sql);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  return *row ? s.Int(0) : 0;
}

// A bound of a time range. A parseable text narrows by its UTC second on the
// timestamp index (texts of UTC times sort as their times to the second) and
// decides by the parsed nanoseconds within it.
struct TimeBound {
  std::string second_prefix;  // "YYYY-MM-DDTHH:MM:SS" in UTC
  int64_t ns = 0;
};
std::optional<TimeBound> ParseBound(std::string_view text) {
  auto t = textfmt::ParseRFC3339(text);
  if (!t) return std::nullopt;
  const auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  TimeBound b;
  b.second_prefix = textfmt::FormatRFC3339(secs).substr(0, 19);
  b.ns = sqlite::TimeNs(*t);
  return b;
}

// Each range fragment in its fixed order, with the forms it may take.
constexpr std::string_view kSinceExact = " AND timestamp >= ? AND stored_time_ns(timestamp) >= ?";
constexpr std::string_view kSinceText = " AND timestamp >= ?";
constexpr std::string_view kUntilExact = " AND timestamp < ? AND stored_time_ns(timestamp) <= ?";
constexpr std::string_view kUntilText = " AND timestamp <= ?";
constexpr std::string_view kServer = " AND server_name = ?";
constexpr std::string_view kTool = " AND tool_name LIKE ?";
constexpr std::string_view kVerdict = " AND verdict = ?";

const std::array<std::vector<std::string_view>, 5>& RangeFragments() {
  static const std::array<std::vector<std::string_view>, 5> f = {{
      {kSinceExact, kSinceText},
      {kUntilExact, kUntilText},
      {kServer},
      {kTool},
      {kVerdict},
  }};
  return f;
}

// The second a row's timestamp text names, for grouping rows of one second.
std::string_view SecondKey(std::string_view ts) { return ts.substr(0, std::min<size_t>(ts.size(), 19)); }

}  // namespace

Result<std::vector<Entry>> GetAll(DB& db) { return ReadRows(db, "ORDER BY id ASC", {}); }

Result<std::vector<Entry>> GetLast(DB& db, int64_t n) {
  auto rows = ReadRows(db, "ORDER BY id DESC LIMIT ?", {SqlArg(n)});
  if (!rows) return rows;
  std::reverse(rows->begin(), rows->end());
  return rows;
}

Result<Entry> GetByID(DB& db, int64_t id) {
  auto rows = ReadRows(db, "WHERE id = ?", {SqlArg(id)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error(kErrNoRows));
  return std::move(rows->front());
}

Result<std::vector<Entry>> GetAfterID(DB& db, int64_t after_id, int64_t limit) {
  return ReadRows(db, "WHERE id > ? ORDER BY id ASC LIMIT ?", {SqlArg(after_id), SqlArg(limit)});
}

Result<int64_t> Count(DB& db) {
  FlushWriter(db);
  return ReadInt(db, "SELECT COUNT(*) FROM audit_log");
}

Result<int64_t> IDSpanCount(DB& db) {
  return ReadInt(db,
                 "SELECT COALESCE((SELECT MAX(id) FROM audit_log) - (SELECT MIN(id) FROM audit_log) + 1, 0)");
}

Result<QueryPage> Query(DB& db, const QueryOpts& o) {
  FlushWriter(db);
  std::string where = "1=1";
  std::vector<SqlArg> args;
  if (!o.verdict.empty()) where += " AND verdict = ?", args.emplace_back(o.verdict);
  if (!o.tool_name.empty()) where += " AND tool_name LIKE ?", args.emplace_back("%" + o.tool_name + "%");
  if (!o.server_name.empty()) where += " AND server_name = ?", args.emplace_back(o.server_name);
  if (!o.agent_name.empty()) where += " AND agent_name = ?", args.emplace_back(o.agent_name);
  if (!o.session_id.empty()) where += " AND session_id = ?", args.emplace_back(o.session_id);
  if (o.process_pid > 0) where += " AND process_pid = ?", args.emplace_back(o.process_pid);

  auto lease = db.pool().Acquire();
  if (!lease) return Fail(lease.error());
  QueryPage page;
  {
    sqlite::Stmt s(lease->get(), "SELECT COUNT(*) FROM audit_log WHERE " + where);
    BindArgs(s, args);
    auto row = s.Step();
    if (!row) {
      log::Warn("audit: count for query ({}) failed: {}", where, row.error().Text());
      return Fail(Wrap(row.error(), "audit: count for query"));
    }
    page.total = *row ? s.Int(0) : 0;
  }
  int64_t limit = o.limit;
  if (limit < 1) limit = 50;
  if (limit > 5000) limit = 5000;
  sqlite::Stmt s(lease->get(),
         fmt::format("SELECT {} FROM audit_log WHERE {} ORDER BY id DESC LIMIT ? OFFSET ?", EntryColumns(), where));
  BindArgs(s, args);
  s.BindInt(limit).BindInt(o.offset);
  auto rows = CollectRows(s, kMidIteration);
  if (!rows) return Fail(rows.error());
  page.rows = std::move(*rows);
  return page;
}

Result<std::vector<HistoricalSession>> HistoricalSessions(DB& db, int64_t limit) {
  FlushWriter(db);
  if (limit <= 0) limit = 200;
  // First and last are taken by parsed time, not by text: texts of different
  // fraction widths do not sort as their times.
  static constexpr std::string_view kSQL =
      "WITH g AS (SELECT session_id AS sid, process_pid AS pid, COUNT(*) AS n, "
      "MAX(stored_time_ns(timestamp)) AS hi, MAX(id) AS last_id "
      "FROM audit_log WHERE session_id IS NOT NULL AND process_pid IS NOT NULL "
      "GROUP BY session_id, process_pid ORDER BY hi DESC, last_id DESC LIMIT ?) "
      "SELECT sid, pid, n, "
      "(SELECT a.timestamp FROM audit_log a WHERE a.session_id = g.sid AND a.process_pid = g.pid "
      "ORDER BY stored_time_ns(a.timestamp) IS NULL, stored_time_ns(a.timestamp) ASC, a.id ASC LIMIT 1), "
      "(SELECT a.timestamp FROM audit_log a WHERE a.session_id = g.sid AND a.process_pid = g.pid "
      "ORDER BY stored_time_ns(a.timestamp) IS NULL, stored_time_ns(a.timestamp) DESC, a.id DESC LIMIT 1) "
      "FROM g ORDER BY hi DESC, last_id DESC";
  auto lease = db.pool().Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(), kSQL);
  s.BindInt(limit);
  std::vector<HistoricalSession> out;
  for (bool first = true;; first = false) {
    auto row = s.Step();
    if (!row) return Fail(first ? row.error() : Wrap(row.error(), kMidIteration));
    if (!*row) return out;
    out.push_back(HistoricalSession{s.Text(0), s.Int(1), s.Int(2), s.Text(3), s.Text(4)});
  }
}

RangeWhereClause RangeWhere(const RangeOpts& o) {
  RangeWhereClause c{"1=1", {}};
  if (!o.since.empty()) {
    if (auto b = ParseBound(o.since)) {
      c.where += kSinceExact;
      c.args.emplace_back(b->second_prefix);
      c.args.emplace_back(b->ns);
    } else {
      c.where += kSinceText;
      c.args.emplace_back(o.since);
    }
  }
  if (!o.until.empty()) {
    if (auto b = ParseBound(o.until)) {
      // Every text of that second or earlier sorts below the prefix + DEL.
      c.where += kUntilExact;
      c.args.emplace_back(b->second_prefix + "\x7f");
      c.args.emplace_back(b->ns);
    } else {
      c.where += kUntilText;
      c.args.emplace_back(o.until);
    }
  }
  if (!o.server_name.empty()) c.where += kServer, c.args.emplace_back(o.server_name);
  if (!o.tool_name.empty()) c.where += kTool, c.args.emplace_back("%" + o.tool_name + "%");
  if (!o.verdict.empty()) c.where += kVerdict, c.args.emplace_back(o.verdict);
  return c;
}

Status CheckRangeWhere(std::string_view where) {
  constexpr std::string_view kHead = "1=1";
  if (!where.starts_with(kHead)) {
    return Fail(Errorf("audit: WHERE clause {} does not start with {}", textfmt::QuoteText(where),
                       textfmt::QuoteText(kHead)));
  }
  std::string_view rest = where.substr(kHead.size());
  for (const auto& forms : RangeFragments()) {
    for (std::string_view f : forms) {
      if (rest.starts_with(f)) {
        rest.remove_prefix(f.size());
        break;
      }
    }
  }
  if (!rest.empty()) {
    return Fail(Errorf("audit: WHERE clause {} carries text outside the range fragments: {}", textfmt::QuoteText(where),
                       textfmt::QuoteText(rest)));
  }
  return {};
}

Result<std::string> GetRangeSQL(std::string_view where) {
  if (auto st = CheckRangeWhere(where); !st) return Fail(st.error());
  return fmt::format("SELECT {} FROM audit_log WHERE {} ORDER BY id ASC", EntryColumns(), where);
}

Result<std::vector<Entry>> GetRange(DB& db, const RangeOpts& opts) {
  FlushWriter(db);
  RangeWhereClause c = RangeWhere(opts);
  auto sql = GetRangeSQL(c.where);
  if (!sql) return Fail(sql.error());
  auto lease = db.pool().Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(), *sql);
  BindArgs(s, c.args);
  return CollectRows(s, kMidIteration);
}

StreamOutcome StreamRangeNewest(DB& db, const RangeOpts& opts, const RangeVisitor& visit) {
  FlushWriter(db);
  StreamOutcome out;
  RangeWhereClause c = RangeWhere(opts);
  if (auto st = CheckRangeWhere(c.where); !st) {
    out.status = Fail(st.error());
    return out;
  }
  auto lease = db.pool().Acquire();
  if (!lease) {
    out.status = Fail(lease.error());
    return out;
  }
  sqlite::Stmt s(lease->get(),
                 fmt::format("SELECT {} FROM audit_log INDEXED BY idx_timestamp WHERE {} ORDER BY timestamp DESC, id DESC",
                             EntryColumns(), c.where));
  BindArgs(s, c.args);

  // The index gives the rows newest first to the second; the rows of one
  // second are put in exact time order before they are handed on.
  std::vector<std::pair<std::optional<int64_t>, Entry>> group;
  auto emit = [&]() -> bool {
    std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
      if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
      if (a.first && *a.first != *b.first) return *a.first > *b.first;
      return a.second.id > b.second.id;
    });
    for (auto& [ns, row] : group) {
      ++out.count;
      auto more = visit(row);
      if (!more) {
        out.status = Fail(more.error());
        return false;
      }
      if (!*more) return false;
    }
    group.clear();
    return true;
  };
  for (bool first = true;; first = false) {
    auto row = s.Step();
    if (!row) {
      out.status = Fail(first ? row.error() : Wrap(row.error(), "audit read failed mid-iteration (partial scan)"));
      break;
    }
    if (!*row) {
      emit();
      break;
    }
    Entry e = ScanEntry(s, 0);
    if (!group.empty() && SecondKey(group.front().second.timestamp) != SecondKey(e.timestamp)) {
      if (!emit()) break;
    }
    std::optional<int64_t> ns = sqlite::ParsedTimeNs(e.timestamp);
    group.emplace_back(ns, std::move(e));
  }
  return out;
}

std::string DBPath(const DB& db) { return paths::Clean(db.path()); }

}  // namespace tovra::audit
