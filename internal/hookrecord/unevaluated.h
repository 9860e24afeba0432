// The daemon's side of the unevaluated-call spool: the hook program allows a
// call it could not get a verdict for and appends it to the spool; the
// daemon drains the spool at start and at every heartbeat tick, keeps a
// tally for the health record, writes one "HOOK_UNEVALUATED_DRAINED" audit
// row per drain that found rows, and keeps the heartbeat stamp from which
// the length of its own absence is measured at the next start. Also the
// status report's unevaluated block and the policy report's window sum.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/audit/builders.h"
#include "internal/audit/db.h"
#include "internal/errors/error.h"
#include "internal/hookspool/drain.h"
#include "internal/json/document.h"

namespace tovra::hookrecord {

using SysTime = std::chrono::system_clock::time_point;

// The spool's reasons in their fixed order.
inline constexpr std::array<std::string_view, 3> kUnevaluatedReasons = {"dead_socket", "expiry", "refused_frame"};
// The hook program's verdict timeout, as the glossary names it.
inline constexpr std::chrono::milliseconds kHookVerdictTimeout{300};

std::string_view HookUnevaluatedLabel(std::string_view reason);
std::string HookUnevaluatedGlossary(std::string_view reason);

// The "hook_unevaluated" block of the health record.
struct HookUnevaluatedHealth {
  std::map<std::string, std::uint64_t> by_reason;
  std::uint64_t total = 0;
  std::string since;  // omitted when empty
  std::string last;   // omitted when empty
  std::uint64_t episodes = 0;
  std::uint64_t malformed = 0;
  std::optional<std::int64_t> daemon_gap_seconds;  // null when not measured
  std::string spool_dir;                           // omitted when empty
  bool operator==(const HookUnevaluatedHealth&) const = default;
};
std::string MarshalHookUnevaluated(const HookUnevaluatedHealth& h);
Result<HookUnevaluatedHealth> ParseHookUnevaluated(const json::Value& v);

class UnevaluatedTally {
 public:
  // Adds one drain's summary; whether it had rows (worth a row and a line).
  bool Add(const hookspool::Summary& s);
  HookUnevaluatedHealth Snapshot() const;
  void SetSpoolDir(std::string dir);
  std::string SpoolDir() const;
  void SetGap(std::int64_t seconds);

 private:
  void InitLocked();
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> by_reason_;
  std::uint64_t total_ = 0;
  std::uint64_t episodes_ = 0;
  std::uint64_t malformed_ = 0;
  std::optional<SysTime> first_;
  std::optional<SysTime> last_;
  std::int64_t gap_ = 0;
  bool gap_known_ = false;
  std::string spool_dir_;
};

struct UnevaluatedDrainOptions {
  // The daemon's data folder (the heartbeat stamp's home); empty: none.
  std::string data_dir;
  // The audit log the drain rows go to; empty or null: none.
  std::function<std::shared_ptr<audit::DB>()> audit_db;
};

class UnevaluatedDrain {
 public:
  explicit UnevaluatedDrain(UnevaluatedDrainOptions o);

  // The first step of the daemon's run: remember the folder, measure the
  // gap from the previous stamp, renew the stamp, make sure the folder
  // exists, then drain with the start-up flag.
  void Start(SysTime now);
  // Each heartbeat tick: renew the stamp and drain.
  void Tick();
  HookUnevaluatedHealth Health() const { return tally_.Snapshot(); }

  void TouchStamp(SysTime now);
  void Drain(SysTime now, bool startup);
  void WriteRow(const audit::HookUnevaluatedEvent& row);

 private:
  // Logs each spool file held by another account than its name's once, not
  // on every pass: a file already named is named again only after it went
  // away (or was replaced) and came back.
  void ReportForeign(const std::vector<hookspool::ForeignFile>& found);

  UnevaluatedDrainOptions o_;
  UnevaluatedTally tally_;
  std::mutex foreign_mu_;
  std::vector<hookspool::ForeignFile> foreign_named_;
};

// Texts of the status and policy reports.
std::string HookUnevaluatedLogReasons(const std::map<std::string, std::uint64_t>& by_reason);
// since: an RFC 3339 text; shown in the machine's local zone as HH:MM.
std::string HookUnevaluatedLine(const std::map<std::string, std::uint64_t>& by_reason, std::uint64_t total,
                                std::string_view since);
void PrintHookUnevaluatedGlossary(std::ostream& out, std::uint64_t total);
void PrintHookUnevaluated(std::ostream& out, const HookUnevaluatedHealth& block);
void PrintHookUnevaluatedOffline(std::ostream& out, std::string_view data_dir, SysTime now);

// The policy report's "unevaluated" block.
struct ReportUnevaluatedOut {
  std::map<std::string, std::uint64_t> by_reason;
  std::uint64_t total = 0;
  std::uint64_t episodes = 0;
  std::string first;  // omitted when empty
  std::string last;   // omitted when empty
  bool operator==(const ReportUnevaluatedOut&) const = default;
};
std::string MarshalReportUnevaluated(const ReportUnevaluatedOut& r);
// The drain rows from since on; no block and a caveat when they cannot be read.
std::pair<std::optional<ReportUnevaluatedOut>, std::vector<std::string>> ReportUnevaluated(audit::DB& db,
                                                                                           SysTime since);
void PrintReportUnevaluated(std::ostream& out, const ReportUnevaluatedOut& r);

}  // namespace tovra::hookrecord
