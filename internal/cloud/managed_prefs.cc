#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/cloud/daemon_config.h"
#include "internal/textfmt/quote.h"

namespace tovra::cloud {
namespace {

constexpr std::array<std::string_view, 10> kManagedPrefKeys = {
    "token",
    "api_url",
    "policy_source",
    "tenant_pin_mode",
    "tenant_pin_tofu",
    "tenant_pin_org_id",
    "es_coalescer_exec_key",
    "command_signature_mode",
    "file_telemetry_aggregation",
    "file_telemetry_noise_filter",
};

}  // namespace

Result<std::string> ReadManagedPrefFromDefaults(std::string_view key) {
  if (std::find(kManagedPrefKeys.begin(), kManagedPrefKeys.end(), key) == kManagedPrefKeys.end()) {
    return Fail(Errorf("{} is not a managed preference key Tovra reads", textfmt::QuoteText(key)));
  }
  // Managed preferences are pushed by device management to macOS hosts; this
  // build has no device-channel copy to read and never runs a preference
  // tool, so every allowed key is absent.
  return Fail(Error(kErrManagedPrefAbsent));
}

}  // namespace tovra::cloud
