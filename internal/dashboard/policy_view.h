// The local policy record as "/api/policy" shows it: its own JSON form with
// the two API keys it can carry written as empty strings.
#pragma once

#include <string>

#include "internal/intercept/policy.h"

namespace tovra::dashboard {

// PolicyJSON of a copy whose "cloud" "api_key" and "risk"."risk_api"
// "api_key" are blanked.
std::string BlankedPolicyJSON(const intercept::PolicyConfig& policy);

}  // namespace tovra::dashboard
