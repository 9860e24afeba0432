// The local API's pass-through routes to the remote scoring service named by
// the policy's risk.risk_api block: one upstream GET per request with the
// configured key, the upstream status and body copied back. Nothing of the
// caller's request goes upstream (no header, body or cookie), and the
// destination, redirects included, must stay on the configured origin.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/dashboard/http.h"
#include "internal/intercept/policy.h"

namespace tovra::dashboard {

enum class CloudRoute {
  kScores,         // /api/cloud/scores
  kSummary,        // /api/cloud/summary
  kEventScore,     // /api/cloud/event/<event id>
  kJustification,  // /api/cloud/justification?event_id=
  kHealth,         // /api/cloud/health
};

// The most of an upstream body that is passed back; a longer body is 502.
inline constexpr std::size_t kCloudBodyLimit = 16 << 20;

// Answers one scoring route from the policy's settings. Blocks for at most
// the 10-second upstream time-out.
void HandleCloudRoute(CloudRoute route, const intercept::PolicyConfig& policy, const Request& req, ResponseWriter& w);

}  // namespace tovra::dashboard
