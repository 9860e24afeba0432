// The local policy file's "risk" block and its "risk_api" object. The policy
// reader owns the file; these records are what the risk engine is built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"

namespace tovra::risk {

struct RemoteConfig {
  std::string url;
  std::string api_key;
  std::string customer_id;
  bool enabled = false;
  std::int64_t timeout_ms = 0;

  // timeout_ms, or 15 seconds when it is 0 or less.
  std::chrono::milliseconds GetTimeout() const;
};

struct RiskPatternConfig {
  std::string tool;
  int base_score = 0;
};

struct RiskKeywordConfig {
  std::string pattern;
  int boost = 0;
};

struct RiskConfig {
  std::optional<int> flag;
  std::optional<int> deny;
  std::optional<int> revoke_after;
  std::optional<std::int64_t> window_seconds;
  std::vector<RiskPatternConfig> patterns;
  std::vector<RiskKeywordConfig> keywords;
  bool disable_builtins = false;
  std::optional<RemoteConfig> remote_api;  // "risk_api"
};

// Reads the "risk" block from its JSON value (keys matched as a Go decoder
// matches record fields; unknown keys ignored; a type mismatch fails).
Result<RiskConfig> DecodeRiskConfig(const json::Value& v);

}  // namespace tovra::risk
