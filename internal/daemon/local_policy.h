// The daemon's local policy file (policy.json), as the daemon core reads it:
// the data folder, the log level, the forward proxy's interception and body
// switches and whether behavioural scoring was asked for, beside the whole
// record for the parts that need more of it (the forward proxy's rules).
// intercept::LoadPolicy reads the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/intercept/policy.h"
#include "internal/risk/config.h"

namespace tovra::daemon {

struct LocalPolicy {
  int version = 1;
  std::string data_dir = "~/.tovra";
  std::string log_level = "info";
  // forward_proxy.tls_interception and forward_proxy.log_bodies; nullopt
  // when the key (or the whole block) is absent.
  std::optional<bool> tls_interception;
  std::optional<bool> log_bodies;
  // forward_proxy.mask_secrets; nullopt when absent.
  std::optional<bool> mask_secrets;
  // The "risk" block; nullopt when absent (the risk engine's defaults).
  std::optional<risk::RiskConfig> risk;
  // behavioral.enabled
  bool behavioral_enabled = false;
  // The whole record as loaded.
  intercept::PolicyConfig file = intercept::DefaultPolicy();
};

// The policy at `path` ("" for the default location), as
// intercept::LoadPolicy reads it; its errors come back unchanged.
Result<LocalPolicy> LoadLocalPolicy(std::string_view path);

// intercept::ResolveDataDir: a value beginning "~/" joined onto the
// process's home folder; any other value unchanged.
std::string ResolvePolicyDataDir(std::string_view text);

}  // namespace tovra::daemon
