// Exec confirmation: a pack finding whose rule matched on command words
// while the arguments were unreadable becomes a row of the exec-confirm
// ledger, anchored on the agent process of the hook. Where an exec-event lane
// exists the row waits 60 s for an exec of the anchor or a descendant in the
// same agent session, which the argument judge (exec_judge.h) weighs against
// the finding's rule; on this build there is none, so every row is written
// settled with the no-visibility reason. Rows live 72 h; a sweep every 60 s closes windows,
// expires rows left pending by an earlier run and deletes old rows.
//
// Safe for concurrent use: one mutex guards the waiting entries, their
// candidates and the tallies, and is never held across a ledger call, a
// registry or session lookup, or judging.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/argvmask/masker.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/execconfirm/store.h"
#include "internal/packlife/exec_judge.h"
#include "internal/packwire/pack.h"

namespace tovra::packlife {

class ActivePack;

inline constexpr std::string_view kExecConfirmKey = "file_telemetry.exec_confirm";
inline constexpr std::string_view kDynRecordedArgsAny = "command_words:dyn-recorded:args_any";
inline constexpr std::string_view kNoVisibilityLabel = "unconfirmed: argument hidden; no execution visibility on this OS";
inline constexpr auto kExecConfirmWindow = std::chrono::seconds(60);
inline constexpr auto kExecConfirmRetain = std::chrono::hours(72);
inline constexpr std::size_t kExecConfirmPendingCap = 1024;

// Whether the outcome, reason and via are one of the ledger's enumerated row
// kinds. A kind outside them is logged for the operation ("insert",
// "settle", "expire") and answers false; the row stays written.
bool ExecConfirmRowKindGate(std::string_view op, std::string_view outcome, std::string_view reason,
                            std::string_view via);

struct ExecSeedRequest {
  std::string finding_id;
  std::string rule_key;
  packwire::Pack pack;  // the active pack with only the finding's rule (or none)
  std::string pack_digest;
  std::string tool;
  std::string session_uuid;
  std::int64_t anchor_pid = 0;
  std::vector<std::string> hook_programs;
  std::string refusal;  // "", "pack_changed" or "rule_not_in_active_pack"
};

// The single-rule copy of the held pack for a finding's rule, with the
// refusal word when the pack changed or the rule is not in it.
std::pair<packwire::Pack, std::string> ExecConfirmRuleFor(const ActivePack& holder, std::string_view rule_key,
                                                          std::string_view digest);

// Whether the first unreadable-argument entry of a finding's match strings
// asks for a row (entries of script files are passed over).
bool WantsExecConfirm(const std::vector<std::string>& matched_on);

struct ExecConfirmTally {
  std::uint64_t confirmed = 0;
  std::uint64_t cleared = 0;
  std::uint64_t unconfirmed = 0;
  std::uint64_t identity_match = 0;
  bool operator==(const ExecConfirmTally&) const = default;
};

struct ExecConfirmHealth {
  bool enabled = true;
  std::string label;
  std::string ledger;
  std::int64_t window_seconds = 0;
  std::int64_t retention_hours = 0;
  std::int64_t pending = 0;
  std::map<std::string, ExecConfirmTally> rules;
};

// The switch from the daemon's loaded configuration (the loader read the
// file without following links and under its size cap): on, off, or the
// refusal error when the value was refused.
Result<bool> ExecConfirmSwitch(bool on, bool refused);

// The process identity registry as the confirmer asks it.
class ExecLineage {
 public:
  virtual ~ExecLineage() = default;
  // Whether ancestor is a registered ancestor of pid.
  virtual bool IsDescendantOf(std::int64_t pid, std::int64_t ancestor) const = 0;
  // The registered pid version of pid, or none when the pid is not registered.
  virtual std::optional<std::int64_t> LookupOwn(std::int64_t pid) const = 0;
};

// The agent-session tracker as the confirmer asks it.
class ExecSessionResolver {
 public:
  virtual ~ExecSessionResolver() = default;
  // The cloud session UUID of the agent session owning pid, or none.
  virtual std::optional<std::string> CloudSessionOf(std::int64_t pid) const = 0;
};

// The masked element list of an argument vector as it may leave the host
// (the leading elements within the egress budget, or the redaction marker).
using EgressArgvFn = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

struct ExecConfirmerDeps {
  std::optional<argvmask::Masker> masker;
  EgressArgvFn egress_argv;  // with the masker; none: no masked copy is stored
  std::shared_ptr<const ExecLineage> lineage;
  std::shared_ptr<const ExecSessionResolver> sessions;
};

class ExecConfirmer {
 public:
  // lane_supported: whether exec events arrive on this build
  // (KernelLaneSupported(); tests inject true).
  ExecConfirmer(std::shared_ptr<execconfirm::ExecConfirmStore> store, clock::Clock& clock, bool lane_supported,
                ExecConfirmerDeps deps = {});
  ~ExecConfirmer();
  ExecConfirmer(const ExecConfirmer&) = delete;
  ExecConfirmer& operator=(const ExecConfirmer&) = delete;

  // The ledger row id; 0 when nothing was recorded.
  std::int64_t Seed(const ExecSeedRequest& req);
  // Settles every entry whose window ended, expires and deletes old rows;
  // the number of entries settled by window close.
  std::int64_t Sweep(execconfirm::Time now);
  // One endpoint event; only "exec" events are taken. Every waiting entry the
  // exec joins is judged; a confirming verdict settles at once, any other is
  // remembered for the window's close.
  void Observe(const ExecEvent& event);
  // The masked argument vector as a JSON array; empty without a masker.
  std::string MaskedArgvJSON(const std::vector<std::string>& argv) const;
  ExecConfirmHealth Health() const;
  std::size_t PendingCount() const;

  // The 60 s sweep loop, stopped by Stop or the destructor.
  void StartSweepLoop();
  void Stop();

 private:
  using Pending = ExecPending;
  std::int64_t Insert(const execconfirm::ExecConfirmation& row);
  void Count(const std::string& rule_key, std::string_view outcome, std::string_view via);
  void Settle(const std::shared_ptr<Pending>& entry, const execconfirm::ExecSettlement& s);
  // The ancestry depth (0 the anchor, 1 a child, -1 deeper) when the exec
  // joins the entry.
  std::optional<std::int64_t> Joins(const std::shared_ptr<Pending>& entry, execconfirm::Time now,
                                    const ExecEvent& event);
  std::string AnchorGone(const Pending& entry) const;
  std::optional<std::int64_t> Descends(const Pending& entry, const ExecEvent& event) const;
  void JudgeAndSettle(const std::shared_ptr<Pending>& entry, std::int64_t depth, execconfirm::Time now,
                      const ExecEvent& event);
  void Remember(const std::shared_ptr<Pending>& entry, const execconfirm::ExecSettlement& s);

  std::shared_ptr<execconfirm::ExecConfirmStore> store_;
  clock::Clock& clock_;
  const bool lane_supported_;
  const ExecConfirmerDeps deps_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Pending>> pending_;
  std::map<std::string, ExecConfirmTally> tallies_;
  std::jthread sweeper_;
};

}  // namespace tovra::packlife
