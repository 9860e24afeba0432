#include "internal/intercept/domain_policy.h"

#include "internal/intercept/glob.h"
#include "internal/intercept/host_port.h"

namespace tovra::intercept {

Action EvaluateDomainPolicy(std::string_view host, const PolicyConfig& policy) {
  if (!policy.forward_proxy) return Action(kActionAllow);
  const std::string_view name = StripPort(host);
  for (const DomainRule& rule : policy.forward_proxy->domains) {
    if (GlobMatch(rule.domain, name)) return rule.action;
  }
  return policy.forward_proxy->default_action;
}

}  // namespace tovra::intercept
