// The read side of the audit log apart from chain verification: plain row
// reads, filtered pages with a total, per-session summaries, time-range reads
// and a newest-first stream.
//
// Every read first makes the batch writer write what is queued (except
// IDSpanCount), so a reader sees every row accepted so far. A read that fails
// returns its error, never an empty success. Every value reaches SQL as a
// bound parameter.
//
// Stored timestamps are UTC RFC 3339 texts written with different fraction
// widths ("...:05Z", "...:05.25Z", "...:05.250Z"), whose texts do not sort as
// their times. Time bounds and time order here are exact to the nanosecond
// for every such text: the timestamp index narrows the rows to whole seconds
// and the parsed time decides within them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/audit/entry.h"
#include "internal/errors/error.h"

namespace tovra::audit {

class DB;

// What a single-row read returns when the row is absent.
inline constexpr Sentinel kErrNoRows{"sql: no rows in result set"};

// Every row, ascending id (meant for small logs).
Result<std::vector<Entry>> GetAll(DB& db);
// The newest n rows, oldest first; n is passed to SQLite unchanged (a
// negative n means no limit).
Result<std::vector<Entry>> GetLast(DB& db, int64_t n);
// One row; kErrNoRows when absent.
Result<Entry> GetByID(DB& db, int64_t id);
// Rows with id above after_id, ascending, at most limit.
Result<std::vector<Entry>> GetAfterID(DB& db, int64_t after_id, int64_t limit);
Result<int64_t> Count(DB& db);
// Highest id minus lowest id plus 1 (0 for an empty table), from the two ends
// of the id key; does not flush the writer.
Result<int64_t> IDSpanCount(DB& db);

// Empty texts and a process_pid of 0 or below mean "no filter".
struct QueryOpts {
  int64_t limit = 0;  // below 1: 50; above 5000: 5000
  int64_t offset = 0;
  std::string verdict;
  std::string tool_name;  // matched anywhere with SQLite's LIKE rules
  std::string server_name;
  std::string agent_name;
  std::string session_id;
  int64_t process_pid = 0;
};

struct QueryPage {
  std::vector<Entry> rows;  // newest first
  int64_t total = 0;        // all matching rows, regardless of the page
};

Result<QueryPage> Query(DB& db, const QueryOpts& opts);

struct HistoricalSession {
  std::string session_id;
  int64_t process_pid = 0;
  int64_t event_count = 0;
  std::string first_seen;  // the stored timestamp of the group's earliest row
  std::string last_seen;   // ... and of its latest
  bool operator==(const HistoricalSession&) const = default;
};

// Groups of (session_id, process_pid), most recently active first; rows
// without either are not grouped. A limit of 0 or below means 200.
Result<std::vector<HistoricalSession>> HistoricalSessions(DB& db, int64_t limit);

// since and until are RFC 3339 texts (any fraction width, any offset) and are
// inclusive; a text that does not parse is compared as text with the stored
// column. Empty means no bound.
struct RangeOpts {
  std::string since;
  std::string until;
  std::string server_name;
  std::string tool_name;  // LIKE "%name%"
  std::string verdict;
};

using SqlArg = std::variant<std::string, int64_t>;
struct RangeWhereClause {
  std::string where;  // starts with "1=1"
  std::vector<SqlArg> args;
};
// The condition of a range read and its arguments, fragments in fixed order.
RangeWhereClause RangeWhere(const RangeOpts& opts);
// Accepts only conditions RangeWhere can produce.
Status CheckRangeWhere(std::string_view where);
// The full range query (ascending id) for a checked condition.
Result<std::string> GetRangeSQL(std::string_view where);

// Matching rows in ascending id order.
Result<std::vector<Entry>> GetRange(DB& db, const RangeOpts& opts);

// Receives each row; returns whether to go on.
using RangeVisitor = std::function<Result<bool>(const Entry&)>;
struct StreamOutcome {
  int64_t count = 0;  // rows handed to the visitor, the one it stopped on included
  Status status;
};
// Matching rows newest first (by time, then by id), walking the timestamp
// index so the visitor can stop early.
StreamOutcome StreamRangeNewest(DB& db, const RangeOpts& opts, const RangeVisitor& visit);

// The database file path in cleaned form.
std::string DBPath(const DB& db);

}  // namespace tovra::audit
