#include "internal/cloud/config_names.h"

#include <array>

#include "internal/configtext/show.h"

namespace tovra::cloud {
namespace {

constexpr std::array<std::string_view, 22> kListedKeys = {
    "token",
    "api_url",
    "ingest_url",
    "policy_source",
    "remote_terminate_enabled",
    "local_mode",
    "local_monitoring",
    "dylib_path",
    "device_key_max_age_days",
    "agentident.track_root",
    "execwarden.auth",
    "file_telemetry.noise_filter",
    "file_telemetry.aggregation",
    "file_telemetry.kernel_mute",
    "file_telemetry.aggregation_prefix_depth",
    "file_telemetry.aggregation_window_seconds",
    "file_telemetry.aggregation_max_prefixes",
    "file_telemetry.sample_paths",
    "file_telemetry.exec_confirm",
    "script_read.mode",
    "matcher_records",
    "input_recorder.mode",
};

// The YAML keys of the record, in its order.
constexpr std::array<std::string_view, 31> kRecordKeys = {
    "token",
    "api_url",
    "log_level",
    "log_file",
    "cloud_api",
    "local_monitoring",
    "dylib_path",
    "ingest_url",
    "local_mode",
    "policy_source",
    "remote_terminate_enabled",
    "device_key_max_age_days",
    "memory_limit_mb",
    "memory_warn_mb",
    "file_telemetry",
    "es_coalescer",
    "es_coalescer.exec_key",
    "approval",
    "agentident",
    "execwarden",
    "ne_watchdog_enabled",
    "ne_recover_window_seconds",
    "otel_enabled",
    "otel_grpc_addr",
    "otel_http_addr",
    "azure_openai_resources",
    "tenant_pin_mode",
    "tenant_pin_org_id",
    "tenant_pin_tofu",
    "command_signature_mode",
    "command_signing_pubkeys",
};

constexpr std::array<std::string_view, 8> kFileTelemetryKnobs = {
    "noise_filter",
    "aggregation",
    "kernel_mute",
    "aggregation_prefix_depth",
    "aggregation_window_seconds",
    "aggregation_max_prefixes",
    "sample_paths",
    "exec_confirm",
};

constexpr std::array<std::string_view, 6> kApprovalKeys = {
    "enabled", "surface", "hold_seconds", "guidance", "lock_screen_redaction", "compat_native_ask"};

ConfigNames Build() {
  ConfigNames n;
  for (std::string_view k : kFileTelemetryKnobs) n.file_telemetry_knobs.emplace(k);
  for (std::string_view listed : kListedKeys) {
    n.listed.emplace_back(listed);
    const size_t dot = listed.find('.');
    if (dot == std::string_view::npos) {
      n.listed_top.emplace(listed);
      n.configuration.emplace(listed);
    } else {
      const std::string_view block = listed.substr(0, dot);
      const std::string_view key = listed.substr(dot + 1);
      n.listed_blocks[std::string(block)].emplace(key);
      n.configuration.emplace(block);
      n.configuration.emplace(key);
    }
  }
  auto& approval = n.known_blocks["approval"];
  for (std::string_view k : kApprovalKeys) approval.emplace(k);
  n.known_blocks["agentident"] = {"track_root"};
  n.known_blocks["execwarden"] = {"auth"};
  n.known_blocks["script_read"] = {"mode"};
  n.known_blocks["input_recorder"] = {"mode"};

  for (std::string_view k : kRecordKeys) {
    n.top_level.emplace(k);
    n.configuration.emplace(k);
  }
  for (std::string_view k : {"script_read", "matcher_records", "input_recorder"}) {
    n.top_level.emplace(k);
  }
  // The keys of the blocks the record holds by value.
  for (std::string_view k : kFileTelemetryKnobs) n.configuration.emplace(k);
  n.configuration.emplace("exec_key");
  for (std::string_view k : kApprovalKeys) n.configuration.emplace(k);
  n.configuration.emplace("track_root");
  n.configuration.emplace("auth");
  return n;
}

}  // namespace

const ConfigNames& Names() {
  static const ConfigNames names = Build();
  return names;
}

bool IsConfigurationName(std::string_view name) { return Names().configuration.contains(name); }

std::string ListedHome(std::string_view key) {
  const ConfigNames& n = Names();
  if (n.listed_top.contains(key)) return "a top-level key";
  std::string blocks;
  for (const auto& [block, keys] : n.listed_blocks) {  // map order is sorted
    if (!keys.contains(key)) continue;
    if (!blocks.empty()) blocks += " and ";
    blocks += block;
  }
  if (blocks.empty()) return "";
  return "a key of " + blocks;
}

std::string ShownName(std::string_view name) {
  if (IsConfigurationName(name)) return std::string(name);
  return configtext::Show(name);
}

}  // namespace tovra::cloud
