// The tenant pin (which organisation this host belongs to) and the
// command-signature settings (whether remote commands must be signed, and by
// whom), resolved from the configuration. None of these fail: a value that
// cannot be read runs at the default its problem text names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::cloud {

struct DaemonConfig;

using Ed25519PublicKey = std::array<uint8_t, 32>;

struct TenantPinSettings {
  std::string mode = "warn";  // "warn" or "enforce"
  std::string seed_org_id;    // normalised, or empty
  std::string seed_source;    // "config", "mdm", or empty without a seed
  bool tofu = true;           // trust on first use
  std::vector<std::string> problems;

  bool operator==(const TenantPinSettings&) const = default;
};

struct CommandSignatureSettings {
  std::string mode = "warn";  // "off", "warn" or "enforce"
  std::vector<Ed25519PublicKey> keys;  // trusted, each once, in order
  std::vector<std::string> problems;
  std::string trust_source = "none";  // "embedded", "config" or "none"
  int embedded_keys = 0;
  int config_keys = 0;
  std::string mode_source = "default";  // "mdm", "config" or "default"

  bool operator==(const CommandSignatureSettings&) const = default;
};

// Each returns the mode to run (the default "warn" on failure) and, on
// failure, the problem text. Surrounding white space and case are ignored.
std::pair<std::string, std::optional<Error>> ParseTenantPinMode(std::string_view text);
std::pair<bool, std::optional<Error>> ParseTenantPinTOFU(std::string_view text);
std::pair<std::string, std::optional<Error>> ParseCommandSignatureMode(std::string_view text);

// The org id trimmed and lowered when it is a UUID in 8-4-4-4-12 form.
Result<std::string> NormalizeTenantOrgID(std::string_view text);

// The valid keys (each once, in first-seen order) and a problem for each
// entry that is not the strict standard base64 of 32 bytes.
std::pair<std::vector<Ed25519PublicKey>, std::vector<std::string>> ParseCommandSigningKeys(
    std::string_view label, const std::vector<std::string>& entries);

// Each accepts a null record and then gives the defaults.
TenantPinSettings TenantPin(const DaemonConfig* config);
std::string TenantPinModeSource(const DaemonConfig* config);  // "mdm", "config" or "default"
CommandSignatureSettings CommandSignatures(const DaemonConfig* config,
                                           const std::vector<std::string>& builtin_keys);

}  // namespace tovra::cloud
