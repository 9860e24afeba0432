// The local policy file's "risk" block and its "risk_api" object. Risk
// scoring builds its engine and remote scorer from these; absent values mean
// the engine's own defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"

namespace tovra::intercept {

struct RemoteAPIConfig {
  std::string url;
  std::string api_key;      // passes environment substitution at load
  std::string customer_id;  // passes environment substitution at load
  bool enabled = false;
  std::int64_t timeout_ms = 0;

  // timeout_ms, or 15 seconds when it is 0 or less.
  std::chrono::milliseconds GetTimeout() const;
};

struct RiskPatternConfig {
  std::string tool;  // a GlobMatch pattern over tool names
  int base_score = 0;
};

struct RiskKeywordConfig {
  std::string pattern;  // case-insensitive regular expression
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
  std::optional<RemoteAPIConfig> remote_api;  // "risk_api"
};

// The "risk" block from its JSON value (keys matched exactly, then
// case-insensitively; unknown keys ignored; null counts as absent; a type
// mismatch fails). No environment substitution: LoadPolicy does that.
Result<RiskConfig> DecodeRiskConfig(const json::Value& v);

}  // namespace tovra::intercept
