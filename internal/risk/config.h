// The records the risk engine is built from: the local policy file's "risk"
// block, owned by the policy reader.
#pragma once

#include "internal/intercept/risk_config.h"

namespace tovra::risk {

using RiskConfig = intercept::RiskConfig;
using RiskPatternConfig = intercept::RiskPatternConfig;
using RiskKeywordConfig = intercept::RiskKeywordConfig;
using RemoteConfig = intercept::RemoteAPIConfig;
using intercept::DecodeRiskConfig;

}  // namespace tovra::risk
