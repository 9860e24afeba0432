// The records through which the daemon's subsystems hand their state to the
// health record. Each is a plain copy taken by its owner's probe; the health
// record renders them (health_record.h) and never keeps them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovra::dashboard {

using SysTime = std::chrono::system_clock::time_point;

// The registration ledger of the control-plane link.
struct RegistrationState {
  bool registered = false;
  int attempts = 0;
  std::optional<std::string> last_error;  // the error's text
  int last_status = 0;
  SysTime last_error_at{};
  std::string refusal;  // "tenant_pin_mismatch" or empty
  std::chrono::nanoseconds retry_every{0};
};

// The forwarder's totals since start.
struct ForwarderCounters {
  std::int64_t enqueued = 0;
  std::int64_t pushed = 0;
  std::int64_t push_errors = 0;
  std::int64_t overflowed = 0;
  std::int64_t dropped = 0;
};

// The active policy pack.
struct PolicyPackState {
  std::string source;  // "pack" or "legacy"
  bool adopted = false;
  bool signature_verified = false;
  std::string digest;
  std::int64_t serial = 0;
  int rules = 0;
  SysTime adopted_at{};
  std::string last_refusal_reason;
  SysTime last_refusal_at{};
  std::int64_t refusals = 0;
  std::string self_test;  // "armed", "partial", "none_live", "no_rules" or empty
  int rules_live = 0;
  int rules_never_fire_mixed_kinds = 0;
  std::vector<std::string> rules_unfirable;
  bool kernel_supported = false;
  std::string kernel_self_test;
  int kernel_rules_lowered = 0;
  int kernel_rules_blocking = 0;
  std::vector<std::string> kernel_rules_refused;
};

// TLS interception and the CA trust repair.
struct InterceptionState {
  std::string interception_disabled_by;  // "policy", "panic_button" or empty
  bool mitm_disabled_by_ca = false;
  std::string self_check_error;
  SysTime self_check_at{};
  std::chrono::nanoseconds recheck_interval{0};
  std::uint64_t checks = 0;
  bool trust_installed = false;
  bool trust_installed_at_start = false;
  std::uint64_t trust_install_attempts = 0;
  std::uint64_t trust_install_failed = 0;
  std::string trust_install_error;
  std::string trust_install_skipped;
  std::string trust_install_skip_detail;
  std::string recheck_paused;
};

// The machine-wide agent hook configuration.
struct HarnessConfigState {
  std::string path;
  bool present = false;
  bool delivered = false;
  std::vector<std::string> missing_env_keys;
  std::vector<std::string> missing_hook_events;
  std::vector<std::string> foreign_content;
  bool skipped_by_policy = false;
  std::string mode;
  std::string telemetry_suppressed_by;
  std::string error;
};

struct HookProfileGap {
  std::string user;
  std::string settings_path;
  std::string state;
  std::vector<std::string> missing_hook_events;
  std::string error;
};

// Per-user hook profiles.
struct HookProfilesState {
  std::string root;
  bool system_wide = false;
  int agent_profiles = 0;
  int no_agent = 0;
  int covered = 0;
  int uncovered = 0;
  int no_access = 0;
  std::vector<HookProfileGap> gaps;
};

struct ExecLoweringState {
  bool armed = false;
  std::string reason;
  int rules = 0;
  int patterns = 0;
  int identities = 0;
  int tokens = 0;
};

// Policy enforcement below the hook layer, as the kernel policy compiler
// and the endpoint extension report it.
struct KernelEnforcementState {
  bool supported = false;
  bool armed = false;
  std::string reason;
  std::uint64_t generation = 0;
  std::int64_t serial = 0;
  std::string digest;
  int selectors = 0;
  int pack_rules = 0;
  int rules_lowered = 0;
  int rules_refused = 0;
  std::vector<std::string> refused;
  std::vector<std::string> homes;
  std::string homes_error;
  std::string resolved_by;
  bool resolution_attempted = false;
  int unverified_selectors = 0;
  std::string operand_delta;
  bool delivered = false;
  std::string last_push_error;
  SysTime last_push_at{};
  bool enforcing = false;
  bool extension_fresh = false;
  bool extension_reported = false;
  bool extension_armed = false;
  std::string extension_reason;
  std::int64_t extension_serial = 0;
  std::uint64_t extension_generation = 0;
  SysTime extension_reported_at{};
  bool stale = false;
  std::uint64_t decisions = 0, denies = 0, allow_on_doubt = 0, allow_untracked = 0, slow_decisions = 0;
  std::uint64_t max_decision_us = 0;
  std::uint64_t frames_rejected = 0;
  ExecLoweringState exec_lowering;
  std::uint64_t exec_thin_deadline_allow = 0, exec_thin_deadline_identity_deny = 0, exec_degraded_allow = 0;
  std::vector<std::string> uncovered_platforms;
  std::vector<std::string> gaps;
};

// The notice queue's counters and bounds.
struct NoticeCounters {
  std::uint64_t queued = 0, delivered = 0, dropped = 0, expired = 0, unattributed = 0, textless = 0,
                sessions_evicted = 0;
  int pending = 0;
  int sessions = 0;
  std::int64_t ttl_seconds = 0;
  int max_per_session = 0;
  int max_per_response = 0;
};

struct PolicyPackFire {
  std::uint64_t fires = 0;
  std::uint64_t enforced = 0;
};

struct HookLateVerdict {
  std::uint64_t awaited = 0;
  std::uint64_t late = 0;
};

// The live-view feeds of the local API server.
struct LiveViewCounters {
  std::uint64_t pollers_skipped_no_clients = 0;
  int sse_clients = 0;
  int graph_clients = 0;
  int http_stream_clients = 0;
};

// The detection lane's join status.
struct JoinLaneStatus {
  std::string state;  // "healthy", "warming", "degraded" or "idle"
  std::string reason;
  std::optional<double> window_join_pct;
  std::optional<double> lifetime_join_pct;
  std::optional<double> window_link_pct;
  std::uint64_t window_attributable = 0;
  std::uint64_t window_candidates = 0;
  std::int64_t window_seconds = 0;
};

// The divergence detector's attrition ledger.
struct AttritionStats {
  std::uint64_t candidates_seen = 0;
  std::uint64_t emitted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t discarded_total = 0;
  std::map<std::string, std::uint64_t> discarded_by_gate;
  bool balances = true;
  bool window_observed = false;
  std::uint64_t window_candidates = 0;
  std::uint64_t window_emitted = 0;
  std::map<std::string, std::uint64_t> window_discarded_by_gate;
  std::int64_t window_seconds = 0;
  std::uint64_t intents_recorded = 0;
  std::uint64_t window_intents_recorded = 0;
  // The lane computed with the snapshot, when the ledger carries one.
  std::optional<JoinLaneStatus> lane;
};

// Where the health record reads detection attrition.
class AttritionSource {
 public:
  virtual ~AttritionSource() = default;
  virtual AttritionStats Attrition() const = 0;
  // The lane of a snapshot that carries none.
  virtual JoinLaneStatus ComputeLane(const AttritionStats& stats) const = 0;
};

// The ledger of a process whose detector has booked nothing: every count 0,
// lane "idle" with the reason "no_candidates".
class EmptyAttrition final : public AttritionSource {
 public:
  AttritionStats Attrition() const override { return {}; }
  JoinLaneStatus ComputeLane(const AttritionStats& stats) const override {
    JoinLaneStatus lane;
    lane.state = "idle";
    lane.reason = "no_candidates";
    lane.window_candidates = stats.window_candidates;
    lane.window_seconds = stats.window_seconds;
    return lane;
  }
};

}  // namespace tovra::dashboard
