// The forward proxy's verdict for a host from the local policy file's
// domain rules.
#pragma once

#include <string_view>

#include "internal/intercept/policy.h"

namespace tovra::intercept {

// The verdict for host ("name" or "name:port"): "allow" without a
// forward_proxy block; else the action of the first rule, in file order,
// whose domain glob matches the host without its port (case counts, no
// lower-casing); else default_action unchanged (possibly empty). Pure.
Action EvaluateDomainPolicy(std::string_view host, const PolicyConfig& policy);

}  // namespace tovra::intercept
