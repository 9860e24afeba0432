// The daemon's configuration: config.yaml in the machine-wide configuration
// folder, read once when the daemon is prepared (and by the few commands that
// need the tenant binding), then layered with managed preferences and the
// TOVRA_ environment. The file is strict where one wrong value would change
// where data goes or what is enforced (local_mode, policy_source,
// execwarden.auth and the listed keys stop the load) and forgiving elsewhere
// (a tuning knob that cannot be read runs at its default and leaves a
// refusal). Values reach messages only through configtext::Show.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/coalescer_config.h"
#include "internal/cloud/config_refusals.h"
#include "internal/cloud/file_telemetry_config.h"
#include "internal/errors/error.h"

namespace tovra::cloud {

inline constexpr std::string_view kDefaultAPIURL = "https://api.tovra.io";
inline constexpr std::string_view kDefaultIngestURL = "https://ingest.tovra.io";
// The reverse-DNS managed-preference domain; also names the preference file
// (the domain followed by ".plist").
inline constexpr std::string_view kManagedPrefDomain = "io.tovra.agent";
inline constexpr int64_t kMaxConfigFileBytes = 1048576;

// local_mode: exactly `true` or `false` in the file.
struct LocalModeFlag {
  bool value = false;
  bool Bool() const { return value; }
  bool operator==(const LocalModeFlag&) const = default;
};

// policy_source: "legacy" or "pack" after loading.
struct PolicySource {
  std::string value;
  bool UsePack() const { return value == "pack"; }
  bool operator==(const PolicySource&) const = default;
};

// Where the deploy token came from: "file", "managed_pref", "env", or empty.
struct TokenSource {
  std::string value;
  // A token shared by many machines, exchanged at registration for a
  // machine token.
  bool Bootstrap() const { return value == "env" || value == "managed_pref"; }
  bool operator==(const TokenSource&) const = default;
};

// Read by the approval runtime, which applies its own defaults.
struct ApprovalConfig {
  std::optional<bool> enabled;
  std::string surface;
  int64_t hold_seconds = 0;
  std::optional<bool> guidance;
  std::optional<bool> lock_screen_redaction;
  std::optional<bool> compat_native_ask;
  bool operator==(const ApprovalConfig&) const = default;
};

struct AgentIdentConfig {
  bool track_root = false;  // identify agents owned by the superuser
  bool operator==(const AgentIdentConfig&) const = default;
};

struct ExecWardenConfig {
  std::string auth;  // "on", "off", or empty (off)
  bool AuthOn() const { return auth == "on"; }
  bool operator==(const ExecWardenConfig&) const = default;
};

// Members in the order of the file's keys; the YAML key follows each.
struct DaemonConfig {
  std::string token;                      // token
  std::string api_url{kDefaultAPIURL};    // api_url
  std::string log_level;                  // log_level
  std::string log_file;                   // log_file (kept, unread)
  std::string cloud_api;                  // cloud_api (kept, unread)
  bool local_monitoring = false;          // local_monitoring
  std::string dylib_path;                 // dylib_path
  std::string ingest_url{kDefaultIngestURL};  // ingest_url
  LocalModeFlag local_mode;               // local_mode
  PolicySource policy_source;             // policy_source: "legacy" unless "pack"
  bool remote_terminate_enabled = false;  // remote_terminate_enabled
  std::optional<int64_t> device_key_max_age_days;  // device_key_max_age_days
  std::optional<int64_t> memory_limit_mb;          // memory_limit_mb (MiB)
  std::optional<int64_t> memory_warn_mb;           // memory_warn_mb (MiB)
  FileTelemetryConfig file_telemetry;     // file_telemetry (carries the refusal list)
  ESCoalescerConfig es_coalescer;         // es_coalescer
  ConfigScalar es_coalescer_dotted;       // es_coalescer.exec_key (flat; only reported)
  ApprovalConfig approval;                // approval
  AgentIdentConfig agent_ident;           // agentident
  ExecWardenConfig exec_warden;           // execwarden
  bool ne_watchdog_enabled = true;        // ne_watchdog_enabled
  int64_t ne_recover_window_seconds = 45;  // ne_recover_window_seconds; >= 30 after loading
  bool otel_enabled = true;               // otel_enabled
  std::string otel_grpc_addr{"127.0.0.1:4317"};  // otel_grpc_addr
  std::string otel_http_addr{"127.0.0.1:4318"};  // otel_http_addr
  std::vector<std::string> azure_openai_resources;  // azure_openai_resources (bare hosts)
  std::string tenant_pin_mode;            // tenant_pin_mode
  std::string tenant_pin_org_id;          // tenant_pin_org_id
  std::string tenant_pin_tofu;            // tenant_pin_tofu
  std::string command_signature_mode;     // command_signature_mode
  std::vector<std::string> command_signing_pubkeys;  // command_signing_pubkeys

  // Never read from the file.
  TokenSource token_source;
  // The first failure to read a managed preference, empty when none.
  std::string managed_pref_error;
  // True when the value came from a managed preference.
  bool tenant_pin_mode_managed = false;
  bool tenant_pin_org_id_managed = false;
  bool command_signature_mode_managed = false;

  // ingest_url, or the built-in default when it is empty.
  std::string EffectiveIngestURL() const;
  // The refusals to report (file_telemetry.refused in final form).
  std::vector<ConfigError> Refusals() const { return file_telemetry.refused.Final(); }

  bool operator==(const DaemonConfig&) const = default;
};

// One environment variable: nullopt when unset. Empty values count as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// One managed preference: its value, an error Is(kErrManagedPrefAbsent) when
// the key is not present, or another error.
using ManagedPrefReader = std::function<Result<std::string>(std::string_view key)>;
inline constexpr Sentinel kErrManagedPrefAbsent{"managed preference key not present"};

struct LoadOptions {
  // Empty: the process environment.
  EnvLookup env;
  // Empty: ReadManagedPrefFromDefaults.
  ManagedPrefReader managed_pref;
};

// The configuration at path (empty: DefaultConfigPath()), in this order:
// built-in defaults, the file's first document with its integrity checks,
// managed preferences (only where the file is silent), the TOVRA_
// environment. A missing file reads as empty. Fails, with no record, when
// the file cannot be read (a link, a directory, over kMaxConfigFileBytes),
// does not decode, writes local_mode, policy_source or execwarden.auth
// otherwise than exactly, fails an integrity check, or a managed
// policy_source is unreadable. Error texts carry no configuration value
// except as configtext::Show gives it.
Result<DaemonConfig> LoadDaemonConfig(std::string_view path, const LoadOptions& options = {});

// The policy_source rule: "" and "legacy" give "legacy", "pack" gives
// itself; anything else fails (no trimming or case folding).
Result<std::string> ParsePolicySource(std::string_view text);

// config.yaml in paths::ConfigDir().
std::string DefaultConfigPath();

// The daemon's command-line overrides, applied after loading (the last
// layer): "--api-url" replaces the API URL when given.
struct ConfigFlags {
  std::optional<std::string> api_url;
};
void ApplyConfigFlags(DaemonConfig& config, const ConfigFlags& flags);

// The built-in managed-preference reader. On this build the managed
// preferences folder is normally absent and every key is absent; it never
// runs an external preference tool.
Result<std::string> ReadManagedPrefFromDefaults(std::string_view key);

// The redaction every error about the configuration file passes through:
// quoted configuration names stay readable, every other quoted text and every
// type-error value is shown only through configtext::Show.
Error RedactYAMLError(const Error& err);

}  // namespace tovra::cloud
