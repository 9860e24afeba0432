// The approval broker: the single owner of approval request state. It issues
// holds and retry requests, takes only proven allows (a pinned presence key
// or a signed cloud decision) after a policy re-check, gives each waiting hook
// exactly one result, expires what nobody decides and writes every step
// behind to approvals.db. Every timer runs on the broker's clock (tests drive
// them with a fake clock through RunDue).
//
// Lock order: the broker lock, then the queue lock, then the timer lock.
// Events are handed to OnEvent after the broker lock is released, in order,
// on the calling thread, so OnEvent may call back into the broker.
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
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/approval/digest.h"
#include "internal/approval/errors.h"
#include "internal/approval/presence/key_store.h"
#include "internal/approval/store.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/hookwire/approval.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::approval {

enum class Mode : int { kHold = 1, kRetry = 2 };
inline constexpr std::string_view kSurfaceRemote = "remote";

struct PeerCred {
  int64_t uid = 0, pid = 0, start_time = 0;
  std::string key;
  bool IsZero() const { return uid == 0 && pid == 0 && start_time == 0 && key.empty(); }
  bool operator==(const PeerCred&) const = default;
};

struct ScriptReadContext {
  std::string rel_path;
  int64_t line = 0;
  std::string masked_words, sha256_prefix, reason;
  bool applied = false;
};

struct PromptContext {
  std::string agent_label, rule_title;
  std::vector<std::string> matched_on;
  std::string needle_kind, needle_pattern;
  std::vector<std::vector<std::string>> hold_matched_on;
  std::string agent_tier;
  std::vector<std::string> opaque;
  std::string transcript_path;
  std::shared_ptr<const ScriptReadContext> script_read;
};

struct ScriptReadFinding {
  std::string rule_id, family, title, disposition;
  std::vector<std::string> matched_on, controls;
  std::string origin;
  bool inherited = false;
  std::string rule_mode;
};
struct ScriptReadRecheck {
  std::string abs_path, sha256;
  uint64_t dev = 0, ino = 0;
  int64_t mtime_ns = 0, size = 0;
  std::vector<ScriptReadFinding> findings;
};
// Carried from the issuer to the re-check; the broker never reads it.
struct RecheckContext {
  std::string declared_command;
  std::vector<hookwire::CommandWord> command_words;
  std::vector<std::string> shell_opaque;
  std::string command_words_status, command_words_sha256;
  std::vector<hookwire::ResolvedProgram> resolved_programs;
  bool resolved_programs_truncated = false;
  std::vector<std::string> canonical_paths, inferred_paths;
  std::string home, phase;
  std::shared_ptr<const ScriptReadRecheck> script_read;
};

struct IssueRequest {
  Mode mode = Mode::kHold;
  DigestInput digest_input;
  std::string tool_use_id, permission_mode, os_session;
  PeerCred peer;
  std::string surface;
  int64_t wait_ms = 0;
  PromptContext prompt;
  std::string match_class;
  std::shared_ptr<const RecheckContext> recheck;
};

struct Issued {
  std::string id, hold_id, digest, challenge;
  int64_t wait_ms = 0;
  TimePoint expires_at;
  bool shared = false;
  std::optional<hookwire::Hold> Hold() const;
};

struct Event {
  std::string type, id, status, reason, console_user, os_session, harness, tool, decided_by, method;
};

struct RecheckInput {
  std::string id, tool, tool_input, harness, session, cwd, rule_id, policy_hash;
  std::shared_ptr<const RecheckContext> context;
};
struct RecheckResult {
  bool blocked = false;
  std::string policy_hash;
  std::optional<Error> err;
};
using PolicyRecheck = std::function<RecheckResult(const RecheckInput&)>;

using Proof = presence::Proof;

class PresenceVerifier {
 public:
  virtual ~PresenceVerifier() = default;
  virtual Result<std::string> VerifyAllow(std::string_view console_user, std::string_view request_id,
                                          std::string_view challenge, TimePoint expires, TimePoint now,
                                          const Proof& proof) = 0;
};

struct RemoteBinding {
  std::string request_id, hold_id, challenge, digest, pack_hash, expires_at;
};
struct RemoteVerdict {
  std::string verdict, approver, guidance, sig;
};
class RemoteDecisionVerifier {
 public:
  virtual ~RemoteDecisionVerifier() = default;
  virtual Result<RemoteVerdict> VerifyDecision(std::string_view raw, const RemoteBinding& b, TimePoint now) = 0;
};

struct Approver {
  std::string kind;  // "" (console user through the tray helper) or "remote"
  std::string console_user, os_session, display_name;
  std::string remote;  // the raw signed decision
};

enum class DetachKind : int { kInterrupted = 1, kAbandoned = 2 };

// The cancel reasons, in counter order.
inline constexpr std::string_view kCancelReasons[] = {
    "policy_changed", "waiter_gone",  "interrupted",  "daemon_restart",     "daemon_stopping",
    "executed_unapproved", "pack_changed", "session_denied_all", "key_reset", "remote_post_failed",
    "remote_decision_rejected",
};

struct Counters {
  std::atomic<int64_t> requested{0}, held{0}, approved{0}, denied{0}, expired{0};
  std::atomic<int64_t> cancelled[11] = {};
  std::atomic<int64_t> grant_consumed{0}, proof_rejected{0}, peer_rejected{0}, hold_refused_unsafe_config{0},
      hold_wait_abandoned{0}, hold_undelivered{0}, executed_after_refusal{0}, executed_after_refusal_unverified{0},
      executed_input_mismatch{0}, approved_not_executed{0}, expired_then_ran{0}, expired_then_ran_unverified{0},
      expired_then_no_execution_observed{0}, expired_then_unknown{0}, expired_then_upgraded_late{0},
      persist_dropped{0}, persist_failed{0}, persist_diverged{0};
  // Closed requests that left memory early because the retention caps were
  // reached; not part of the served snapshot.
  std::atomic<int64_t> closed_evicted{0};

  // The 35 served keys.
  std::map<std::string, int64_t> Snapshot() const;
};

struct Config {
  std::shared_ptr<DB> store;
  std::shared_ptr<PresenceVerifier> presence;
  PolicyRecheck recheck;
  std::shared_ptr<RemoteDecisionVerifier> remote;
  std::function<void(const Event&)> on_event;
  std::function<void(std::string_view kind, std::string_view op, const std::optional<Error>& err)> on_persist_loss;
  clock::Clock* clock = nullptr;  // the system clock when null
  RandomSource random;            // the system's when empty
  int write_behind_cap = 256;
  std::chrono::nanoseconds post_tool_use_window{std::chrono::seconds(30)};
  std::chrono::nanoseconds grant_ttl{std::chrono::seconds(600)};
  std::chrono::nanoseconds retain_closed{std::chrono::seconds(120)};
  std::chrono::nanoseconds attach_grace{std::chrono::seconds(10)};
  std::chrono::nanoseconds sweep_interval{std::chrono::seconds(1)};
  std::chrono::nanoseconds persist_wait{std::chrono::seconds(2)};
  // Caps of the closed requests kept for late waiters and reports.
  std::size_t retain_closed_max = 4096;
  std::size_t retain_closed_bytes = 64 << 20;
};

class Broker;
struct Record;
struct HoldState;

// One hook connection waiting on one hold; receives at most one result.
class Waiter {
 public:
  std::chrono::system_clock::time_point Deadline() const { return deadline_; }
  DetachKind Classify(std::chrono::system_clock::time_point t) const {
    return t < deadline_ ? DetachKind::kInterrupted : DetachKind::kAbandoned;
  }
  void Detach(DetachKind kind);
  const std::string& RequestID() const { return request_id_; }
  // The result once delivered; waits up to `within` of real time.
  std::optional<hookwire::ApprovalResult> Wait(std::chrono::nanoseconds within);
  std::optional<hookwire::ApprovalResult> TryReceive();

 private:
  friend class Broker;
  void Put(hookwire::ApprovalResult r);
  Broker* b_ = nullptr;
  std::string request_id_;
  std::weak_ptr<Record> rec_;
  std::weak_ptr<HoldState> h_;
  std::chrono::system_clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<hookwire::ApprovalResult> slot_;
  bool taken_ = false;
};

struct View {
  std::string id, digest, challenge;
  TimePoint issued_at, expires_at;
  std::string status, reason;
  Mode mode = Mode::kHold;
  IssueRequest req;
  int waiters = 0;
};

class Broker {
 public:
  explicit Broker(Config cfg);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const Counters& counters() const { return ctr_; }

  Result<Issued> Issue(const IssueRequest& req);
  int HeldCount(std::string_view os_session);
  struct StatusReason {
    std::string status, reason;
  };
  std::optional<StatusReason> StatusOf(std::string_view id);

  Result<std::shared_ptr<Waiter>> Attach(std::string_view hold_id, std::string_view digest, int64_t budget_ms,
                                         const PeerCred& peer);
  Status Decide(std::string_view id, std::string_view action, std::string_view guidance,
                const std::optional<Proof>& proof, const Approver& approver);
  struct Consumed {
    std::string id;
    bool consumed = false;
  };
  Consumed ConsumeGrant(std::string_view grant_key, std::string_view rule_id, std::string_view policy_hash,
                        std::string_view tool_use_id);
  void InvalidateAll();
  Status BindRemoteHold(std::string_view id, std::string_view cloud_hold_id);
  void ObservePostToolUse(std::string_view tool_use_id, std::string_view grant_key, bool verified);

  std::optional<View> ViewOf(std::string_view id);
  std::vector<View> PendingFor(std::string_view console_user, std::string_view os_session);
  bool CancelWithReason(std::string_view id, std::string_view reason);
  bool CancelUndeliveredHold(std::string_view hold_id);
  Status DenyUnverified(std::string_view id, std::string_view decided_by);
  Status DenyWithReason(std::string_view id, std::string_view reason);
  int CancelConsoleUser(std::string_view console_user, std::string_view reason);

  // Background work: the write-behind drain and the ticker that runs the
  // sweep and the timers. Once.
  void Start(const task::Context& ctx);
  // One sweep step.
  void ExpireDue();
  // Fires every timer due on the clock (and the sweep when due). The ticker
  // calls it; tests call it after moving a fake clock.
  void RunDue();
  // Cancels orphaned held rows of an earlier run ("daemon_restart").
  Result<std::vector<std::string>> StartupSweep();
  // Cancels open requests, stops timers, flushes the queue; waits for the
  // drain until ctx ends (then its error).
  Status Shutdown(const task::Context& ctx);

  // Requests in memory (open and retained closed ones).
  std::size_t InMemory();
  // Store operations queued and applied.
  int64_t Enqueued() const { return enqueued_.load(); }
  int64_t Applied() const { return applied_.load(); }

 private:
  friend class Waiter;
  struct PersistOp;
  struct Grant {
    std::string row_id, rule_id, policy_hash;
    TimePoint expires;
  };
  using Events = std::vector<Event>;
  using TimerFn = std::function<void(uint64_t id)>;

  clock::Time Now() { return clk_->Now(); }
  void Raise(const Events& ev);
  Event EventOf(std::string_view type, const Record& r) const;
  // Collects the event for OnEvent; nothing without a callback.
  void Note(Events& ev, std::string_view type, const Record& r) const {
    if (cfg_.on_event) ev.push_back(EventOf(type, r));
  }

  // Under mu_.
  void CloseLocked(const std::shared_ptr<Record>& r, std::string_view status, std::string_view reason, Events& ev);
  void DeliverLocked(const std::shared_ptr<Record>& r, const std::shared_ptr<HoldState>& h, Events& ev);
  void ReleaseLocked(const std::shared_ptr<Record>& r, const std::shared_ptr<HoldState>& h, Events& ev);
  Status CheckOpenLocked(const std::shared_ptr<Record>& r, TimePoint now, Events& ev);
  void SetExpiryOutcomeLocked(const std::shared_ptr<Record>& r, std::string_view label);
  void ForgetLocked(const std::shared_ptr<Record>& r);
  void MintGrantLocked(const std::shared_ptr<Record>& r, TimePoint at);
  void EnforceRetentionLocked();
  void MarkClosedLocked(Record& r, TimePoint at);
  void SetStatusLocked(Record& r, std::string_view status);
  bool HasRunningWindowLocked(const Record& r) const;
  hookwire::ApprovalResult ResultFor(const Record& r, const HoldState& h) const;
  View ViewLocked(const Record& r) const;
  std::shared_ptr<HoldState> AddHoldLocked(const std::shared_ptr<Record>& r, std::string key, std::string hold_id,
                                           bool done);
  void ClearDecidingLocked(const std::shared_ptr<Record>& r);

  bool EnqueueLocked(PersistOp op);
  void EnqueueInsertLocked(const std::shared_ptr<Record>& r);
  void EnqueueDecideLocked(const std::shared_ptr<Record>& r, std::string_view status, std::string_view proof,
                           std::string_view reason);
  void EnqueueTransitionLocked(const std::shared_ptr<Record>& r, std::vector<std::string> from, std::string_view to,
                               std::string_view reason);
  void DrainLoop();
  void Apply(PersistOp& op);
  void ReportLoss(std::string_view kind, std::string_view op, const std::optional<Error>& err);

  // Timers on the clock's monotonic reading.
  uint64_t ArmTimer(std::chrono::nanoseconds after, TimerFn fn);
  void StopTimer(uint64_t& id);
  void WaiterDeadline(const std::shared_ptr<Waiter>& w, uint64_t timer_id);
  void PostToolUseEnd(const std::shared_ptr<Record>& r, const std::shared_ptr<HoldState>& h, uint64_t timer_id);
  void FinaliseExpiryOutcome(const std::shared_ptr<Record>& r, uint64_t timer_id);
  void DetachWaiter(Waiter& w, DetachKind kind);

  Config cfg_;
  clock::Clock* clk_;
  Counters ctr_;

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Record>> recs_;
  std::unordered_map<std::string, std::shared_ptr<Record>> by_hold_;
  struct HoldRef {
    std::weak_ptr<Record> rec;
    std::weak_ptr<HoldState> h;
  };
  std::unordered_map<std::string, HoldRef> by_tool_use_;
  std::unordered_map<std::string, std::shared_ptr<Record>> pending_;
  std::unordered_map<std::string, Grant> grants_;
  bool stopped_ = false;
  // Requests in "pending", and the closed ones kept with their input bytes.
  int pending_count_ = 0;
  std::size_t closed_count_ = 0;
  std::size_t closed_bytes_ = 0;

  std::mutex qmu_;
  std::deque<PersistOp> queue_;
  std::condition_variable qcv_;
  bool drain_started_ = false;
  bool drain_stop_ = false;
  bool drain_ended_ = false;
  std::atomic<int64_t> enqueued_{0}, applied_{0};

  // When the ticker next looks: the earliest timer or sweep on the system
  // clock, a tick from now on any other clock. Under tmu_.
  std::chrono::steady_clock::time_point TickerWakeLocked();
  // Has the ticker look again now. Under tmu_.
  void WakeTickerLocked();

  std::mutex tmu_;
  // Wakes the ticker when a timer comes due before the time it sleeps to.
  std::condition_variable_any tcv_;
  bool timers_changed_ = false;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, TimerFn>> timers_;
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> timer_at_;
  uint64_t next_timer_ = 1;
  std::mutex fire_mu_;
  std::chrono::steady_clock::time_point next_sweep_{};

  std::once_flag start_once_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool drain_done_ = false;
  std::jthread drain_;
  std::jthread ticker_;
};

// "%w: mode %d" and friends: the value's text, a colon, a blank, the detail.
std::string_view OpKindName(int kind);
// The stored arguments text: the input when it is JSON of at most 64 KiB,
// else {"original_bytes":N,"tovra_truncated":true,"valid_json":B}.
std::string ClampArgs(std::string_view tool_input);

}  // namespace tovra::approval
