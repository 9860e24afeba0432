// The proxy's cloud policy: the hub's legacy evaluator asked with the
// request's action word, the agent's name and the matched text, and no
// repository.
#pragma once

#include <memory>

#include "internal/cloud/enforcer.h"
#include "internal/forwardproxy/events.h"

namespace tovra::daemon {

class ProxyEnforcer final : public forwardproxy::CloudEnforcer {
 public:
  explicit ProxyEnforcer(std::shared_ptr<cloud::Enforcer> e) : e_(std::move(e)) {}
  forwardproxy::EnforcementResult Evaluate(std::string_view tool, std::string_view agent,
                                           std::string_view content) const override {
    const cloud::EnforcementResult r = e_->EvaluateInRepo(tool, agent, content, "");
    return {r.action, r.policy_id, r.policy_name, static_cast<int>(r.rule_index), r.rule_id};
  }

 private:
  std::shared_ptr<cloud::Enforcer> e_;
};

}  // namespace tovra::daemon
