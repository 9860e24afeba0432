// The daemon's health record: one JSON object, computed afresh on every
// request from the record's own state (the heartbeat ledger, the cloud and
// pack-enforcement flags), the audit store's cached states and the providers
// the daemon installs while it builds the local API. A provider that is not
// installed leaves its key out; nothing here fails the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/audit/db.h"
#include "internal/clock/clock.h"
#include "internal/dashboard/health_types.h"
#include "internal/drops/counter.h"
#include "internal/errors/error.h"
#include "internal/packflag/state.h"

namespace tovra::dashboard {

class HealthObject;

// Pack enforcement stated longer ago than this is reported stale.
inline constexpr std::chrono::seconds kPackEnforcementStaleAfter{900};

// A JSON value, or nothing (the key is then left out).
using JSONProvider = std::function<std::optional<std::string>()>;
using CountsProvider = std::function<std::map<std::string, std::uint64_t>()>;

// Every provider is optional; each must be safe to call from any thread and
// return a copy. Installed while the daemon builds the API, before it serves.
struct HealthProviders {
  // Cloud block.
  std::function<RegistrationState()> registration;
  std::function<ForwarderCounters()> forwarder_counters;
  std::function<int()> auth_lane;  // 1: the device key, else the configuration token
  std::function<std::string()> token_persist;
  std::function<std::string()> mdm_token;
  std::function<PolicyPackState()> policy_pack;
  std::function<KernelEnforcementState()> kernel_enforcement;
  JSONProvider agent_ident;
  // Status, proxy and CA.
  JSONProvider capture_health;
  JSONProvider h2_intercept;
  std::function<std::pair<std::string, bool>()> upstream;   // JSON value, healthy
  std::function<std::pair<std::string, bool>()> extension;  // JSON value, ok
  std::function<InterceptionState()> interception;
  std::function<std::vector<std::string>()> agents_detected;
  // Probe payloads.
  std::function<HarnessConfigState()> harness_config;
  std::function<HookProfilesState()> hook_profiles;
  JSONProvider device_key;
  JSONProvider file_telemetry;
  JSONProvider otel_receiver;
  JSONProvider proxy_client_lookups;
  JSONProvider budget;
  JSONProvider behavioral;
  // The adopted agent trees (a JSON list, or nothing: null) and the agent
  // coverage record.
  std::function<std::pair<std::optional<std::string>, std::string>()> agent_coverage;
  std::function<LiveViewCounters()> live_view;
  // Ledgers, each a JSON value unless typed.
  JSONProvider forwarder_health;
  CountsProvider policy_flags;
  std::function<std::map<std::string, PolicyPackFire>()> policy_pack_fires;
  CountsProvider hook_eval_failures;
  CountsProvider matcher_records;
  std::function<std::map<std::string, HookLateVerdict>()> hook_late_verdicts;
  JSONProvider hook_coverage;
  JSONProvider hook_unevaluated;
  std::function<std::map<std::string, std::map<std::string, std::uint64_t>>()> command_words;
  CountsProvider inferred_paths_fallback;
  JSONProvider script_read;
  JSONProvider system_pac;
  JSONProvider input_recorder;
  CountsProvider hook_sender_tokens;
  CountsProvider resolved_programs;
  std::function<NoticeCounters()> notices;
  JSONProvider trust_boundary;
  JSONProvider process_registry;
  JSONProvider incarnations;
  JSONProvider hook_socket;
  JSONProvider es_frames;
  JSONProvider es_coalescer;
  // Always read: an empty ledger when unset.
  std::shared_ptr<const AttritionSource> attrition;
  // The drop accounting; unset: the process-wide counter.
  std::shared_ptr<drops::Counter> drop_counter;
  // The process block; unset: the runtime health snapshot.
  std::function<std::string()> runtime;
};

struct HealthRecordOptions {
  std::string version;  // empty: "dev"
  int proxy_port = 0;   // 0: 9090
  std::string ca_cert_path;
  std::string data_dir;  // for the signing key's state at rest
  std::vector<std::string> agents_detected;
  std::shared_ptr<audit::DB> audit_db;  // may be null
  clock::Clock* clock = nullptr;        // null: the system clock
};

class HealthRecord {
 public:
  explicit HealthRecord(HealthRecordOptions opts);
  HealthRecord(const HealthRecord&) = delete;
  HealthRecord& operator=(const HealthRecord&) = delete;

  // The "/health" answer: the object with HTML-significant characters
  // escaped, then one newline.
  std::string Body() const;

  // The heartbeat ledger.
  void RecordHeartbeat();
  // err may be null: the text then says what is known.
  void RecordHeartbeatFailure(int status, const Error* err);
  void SetCloudStatus(bool connected);
  // Before serving.
  void SetLocalMode(bool on) { local_mode_ = on; }
  void SetRemoteTerminate(bool on) { remote_terminate_ = on; }

  // The tenant's pack-enforcement flag as heartbeats state it: unstated
  // leaves the last value, a value outside the three is warned about and
  // ignored, off and on are stored with the time.
  void SetPackEnforcement(packflag::State state);
  std::pair<packflag::State, SysTime> PackEnforcement() const;

  // Before serving; not synchronised with requests.
  HealthProviders& providers() { return p_; }
  void SetKernelEnforcementProbe(std::function<KernelEnforcementState()> f) { p_.kernel_enforcement = std::move(f); }
  void SetAgentIdentProbe(JSONProvider f) { p_.agent_ident = std::move(f); }
  void SetAgentCoverageProbe(std::function<std::pair<std::optional<std::string>, std::string>()> f) {
    p_.agent_coverage = std::move(f);
  }
  void SetTokenPersistProbe(std::function<std::string()> f) { p_.token_persist = std::move(f); }
  void SetMDMTokenProbe(std::function<std::string()> f) { p_.mdm_token = std::move(f); }
  void SetInterceptionProbe(std::function<InterceptionState()> f) { p_.interception = std::move(f); }
  void SetHarnessConfigProbe(std::function<HarnessConfigState()> f) { p_.harness_config = std::move(f); }
  void SetHookProfilesProbe(std::function<HookProfilesState()> f) { p_.hook_profiles = std::move(f); }
  void SetRegistrationProbe(std::function<RegistrationState()> f) { p_.registration = std::move(f); }
  void SetPolicyPackProbe(std::function<PolicyPackState()> f) { p_.policy_pack = std::move(f); }
  void SetAuthLaneProbe(std::function<int()> f) { p_.auth_lane = std::move(f); }
  void SetDeviceKeyProbe(JSONProvider f) { p_.device_key = std::move(f); }
  void SetFileTelemetryProbe(JSONProvider f) { p_.file_telemetry = std::move(f); }
  void SetOTelReceiverProbe(JSONProvider f) { p_.otel_receiver = std::move(f); }
  void SetProxyClientLookupsProbe(JSONProvider f) { p_.proxy_client_lookups = std::move(f); }
  void SetBudgetProbe(JSONProvider f) { p_.budget = std::move(f); }
  void SetBehavioralProbe(JSONProvider f) { p_.behavioral = std::move(f); }

  audit::DB* audit_db() const { return opts_.audit_db.get(); }

 private:
  struct Ledger {
    bool cloud_connected = false;
    SysTime last_heartbeat{};
    int consecutive_failures = 0;
    std::string last_error;
    int last_status = 0;
    SysTime last_error_at{};
  };

  SysTime Now() const;
  std::string CloudBlock() const;
  std::string PolicyPackBlock(const PolicyPackState& s) const;
  std::string ProxyBlock(std::string& status) const;
  std::string CABlock(std::string& status) const;
  void AddProbeBlocks(HealthObject& rec, std::string& status) const;
  void AddLedgers(HealthObject& rec) const;
  void AddDrops(HealthObject& rec) const;
  void AddAttrition(HealthObject& rec) const;

  HealthRecordOptions opts_;
  clock::Clock& clock_;
  SysTime start_time_;
  bool local_mode_ = false;
  bool remote_terminate_ = false;
  HealthProviders p_;

  mutable std::shared_mutex health_mu_;
  Ledger ledger_;
  packflag::State pack_enforcement_;
  SysTime pack_enforcement_at_{};
};

// The kernel-enforcement mapping of one snapshot, as JSON text.
std::string KernelEnforcementJSON(const KernelEnforcementState& s);

// Lowers the status word: only "healthy" becomes "degraded".
void Lower(std::string& status);

}  // namespace tovra::dashboard
