// Exec confirmation: a pack finding whose rule matched on command words
// while the arguments were unreadable becomes a row of the exec-confirm
// ledger, anchored on the agent process of the hook. Where an exec-event lane
// exists the row waits 60 s for an exec of the anchor or a descendant; on
// this build there is none, so every row is written settled with the
// no-visibility reason. Rows live 72 h; a sweep every 60 s closes windows,
// expires rows left pending by an earlier run and deletes old rows.
//
// Safe for concurrent use: one mutex guards the waiting entries and the
// tallies and is never held across a ledger call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/execconfirm/store.h"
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

class ExecConfirmer {
 public:
  // lane_supported: whether exec events arrive on this build
  // (KernelLaneSupported(); tests inject true).
  ExecConfirmer(std::shared_ptr<execconfirm::ExecConfirmStore> store, clock::Clock& clock, bool lane_supported);
  ~ExecConfirmer();
  ExecConfirmer(const ExecConfirmer&) = delete;
  ExecConfirmer& operator=(const ExecConfirmer&) = delete;

  // The ledger row id; 0 when nothing was recorded.
  std::int64_t Seed(const ExecSeedRequest& req);
  // Settles every entry whose window ended, expires and deletes old rows;
  // the number of entries settled by window close.
  std::int64_t Sweep(execconfirm::Time now);
  ExecConfirmHealth Health() const;
  std::size_t PendingCount() const;

  // The 60 s sweep loop, stopped by Stop or the destructor.
  void StartSweepLoop();
  void Stop();

 private:
  struct Pending {
    std::int64_t id = 0;
    std::string rule_key;
    execconfirm::Time window_until{};
    std::optional<execconfirm::ExecSettlement> candidate;
  };
  std::int64_t Insert(const execconfirm::ExecConfirmation& row);
  void Count(const std::string& rule_key, std::string_view outcome, std::string_view via);
  void Settle(const std::shared_ptr<Pending>& entry, const execconfirm::ExecSettlement& s);

  std::shared_ptr<execconfirm::ExecConfirmStore> store_;
  clock::Clock& clock_;
  const bool lane_supported_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Pending>> pending_;
  std::map<std::string, ExecConfirmTally> tallies_;
  std::jthread sweeper_;
};

}  // namespace tovra::packlife
