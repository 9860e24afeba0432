// The exec-confirm ledger: exec-confirm.db in the daemon's data folder, one
// table of three row kinds (exec_confirm, script_read, identity_sighting).
//
// One store per file in the process: OpenExecConfirmStore returns the shared
// store of a file (keyed by its real path); every successful open is matched
// by one Close, and the last closes the file. Report readers on the command
// line use OpenExecConfirmStoreReadOnly (SQLITE_OPEN_READONLY; nothing is
// created or migrated). Every member may be called from any thread.
//
// Stored times are UTC with exactly nine fraction digits. Ranges and order are
// taken on the parsed times, so a row written with another fraction width
// still compares by its time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/writers.h"

namespace tovra::json {
class Writer;
}

namespace tovra::execconfirm {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view kFileName = "exec-confirm.db";
inline constexpr Sentinel ErrExecConfirmDuplicate{"exec confirm store: duplicate finding/rule"};
inline constexpr Sentinel kErrReadOnly{"exec confirm store: read-only"};

// The row kinds, in order.
std::span<const std::string_view> ExecLedgerRowKinds();
inline constexpr std::string_view kKindExecConfirm = "exec_confirm";
inline constexpr std::string_view kKindScriptRead = "script_read";
inline constexpr std::string_view kKindIdentitySighting = "identity_sighting";

// The body-drop classes, in column order.
std::span<const std::string_view> BodyDropClasses();

// "2025-03-04T05:06:07.250000000Z"; a text that does not parse reads as the zero time.
std::string FormatTime(Time t);
Time ParseTime(std::string_view text);

struct ExecConfirmation {
  int64_t id = 0;
  std::string finding_id;
  std::string rule_id;
  int64_t pack_serial = 0;
  std::string pack_digest;
  std::string session_uuid;
  int64_t hook_pid = 0;
  int64_t hook_pid_version = 0;
  Time created_at{};
  Time window_until{};
  Time expires_at{};
  std::string outcome;  // empty is stored as "pending"
  std::string reason;
  int64_t exec_pid = 0;
  int64_t exec_pid_version = 0;
  int64_t ancestry_depth = 0;
  std::string argv_sha256;
  std::string argv_masked;
  std::string via;
  std::string exec_signing_id;
  std::string exec_team_id;
  std::string exec_cdhash;
  bool exec_platform_binary = false;
  bool operator==(const ExecConfirmation&) const = default;
};

struct ExecSettlement {
  std::string outcome;  // "exec-confirmed", "exec-cleared" or "unconfirmed"
  std::string reason;
  int64_t exec_pid = 0;
  int64_t exec_pid_version = 0;
  int64_t ancestry_depth = 0;
  std::string argv_sha256;
  std::string argv_masked;
  std::string via;  // non-empty: an identity sighting is written with the settlement
  std::string exec_signing_id;
  std::string exec_team_id;
  std::string exec_cdhash;
  bool exec_platform_binary = false;
};

struct ScriptRead {
  int64_t id = 0;
  std::string hook_anchor;  // finding_id
  std::string session_uuid;
  int64_t hook_pid = 0;
  int64_t hook_pid_version = 0;
  Time created_at{};
  Time expires_at{};
  std::string reason;
  std::string rel_path;
  std::string interpreter;
  std::string sha256;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  std::string session_written;
  std::string body_status;
  bool opaque = false;
  bool memo = false;
  std::vector<std::string> rule_ids;
  int64_t line = 0;
  bool applied = false;
  std::string withheld;
  std::map<std::string, int64_t> dropped;  // body-drop class -> count
  bool operator==(const ScriptRead&) const = default;
};

struct ScriptReadEffect {
  std::vector<std::string> rule_ids;
  int64_t line = 0;
  bool applied = false;
  std::string withheld;
  std::map<std::string, int64_t> dropped;
};

struct ExecConfirmCount {
  int64_t confirmed = 0;
  int64_t cleared = 0;
  int64_t unconfirmed = 0;
  int64_t pending = 0;
  int64_t identity_match = 0;
  bool operator==(const ExecConfirmCount&) const = default;
};
void WriteJSON(json::Writer& w, const ExecConfirmCount& c);

struct ExecIdentitySighting {
  std::string rule_id;
  std::string via;
  std::string signing_id;
  std::string team_id;
  std::string cdhash;
  bool platform_binary = false;
  int64_t count = 0;
  bool operator==(const ExecIdentitySighting&) const = default;
};
void WriteJSON(json::Writer& w, const ExecIdentitySighting& s);

struct ScriptReadRuleCount {
  int64_t hits = 0;
  int64_t applied = 0;
  bool operator==(const ScriptReadRuleCount&) const = default;
};

struct ScriptReadCount {
  int64_t rows = 0;
  std::map<std::string, int64_t> by_reason;
  int64_t memo_hits = 0;
  std::map<std::string, int64_t> by_session_written;
  int64_t session_written_unresolved = 0;
  int64_t body_hits = 0;
  int64_t applied = 0;
  std::map<std::string, int64_t> by_withheld;
  std::map<std::string, ScriptReadRuleCount> by_rule;
  std::map<std::string, int64_t> by_body_drop;
  bool body_drop_unavailable = false;
  bool operator==(const ScriptReadCount&) const = default;
};
void WriteJSON(json::Writer& w, const ScriptReadCount& c);

template <class T>
struct Report {
  T value;
  bool truncated = false;
};

class ExecConfirmStore {
 public:
  ~ExecConfirmStore();
  ExecConfirmStore(const ExecConfirmStore&) = delete;
  ExecConfirmStore& operator=(const ExecConfirmStore&) = delete;

  const std::string& Path() const { return path_; }
  bool read_only() const { return read_only_; }
  // Ends this opener's use; the last Close closes the file.
  Status Close();
  // Its openers, for the process's registry (sqlite/writers.h).
  sqlite::OpenCount& open_count() { return open_count_; }

  // Writes; each fails with kErrReadOnly on a read-only store before anything
  // else, and retries while the database is busy.
  Result<int64_t> Insert(const ExecConfirmation& row);
  Result<bool> Settle(int64_t id, const ExecSettlement& s);
  Result<int64_t> ExpirePending(Time now, std::string_view reason);
  Result<int64_t> Sweep(Time now);
  Result<int64_t> InsertScriptRead(const ScriptRead& row);
  Result<bool> UpdateScriptReadEffect(std::string_view hook_anchor, const ScriptReadEffect& effect);

  // Reads; a missing row is the error "sql: no rows in result set".
  Result<ScriptRead> GetScriptRead(int64_t id);
  Result<ExecConfirmation> Get(int64_t id);
  Result<Report<std::map<std::string, ExecConfirmCount>>> Counts(Time since, int limit);
  Result<Report<std::vector<ExecIdentitySighting>>> IdentitySightings(Time since, int limit);
  Result<Report<ScriptReadCount>> ScriptReadCounts(Time since, int limit);
  Result<int64_t> RowCount();
  Result<int64_t> RowCountOfKind(std::string_view kind);

 private:
  friend Result<std::shared_ptr<ExecConfirmStore>> OpenExecConfirmStore(std::string_view data_dir);
  friend Result<std::shared_ptr<ExecConfirmStore>> OpenExecConfirmStoreReadOnly(std::string_view data_dir);
  ExecConfirmStore() = default;
  static Result<std::shared_ptr<ExecConfirmStore>> OpenFile(const std::string& path);
  Status CloseNow();

  std::unique_ptr<sqlite::Pool> db_;
  std::string path_;
  bool read_only_ = false;
  sqlite::OpenCount open_count_;
};

inline constexpr Sentinel kErrNoRows{"sql: no rows in result set"};

Result<std::shared_ptr<ExecConfirmStore>> OpenExecConfirmStore(std::string_view data_dir);
Result<std::shared_ptr<ExecConfirmStore>> OpenExecConfirmStoreReadOnly(std::string_view data_dir);

}  // namespace tovra::execconfirm
