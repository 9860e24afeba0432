// The approval step of each hook connection while the approval runtime
// runs: the runtime's view for that connection and its peer (identity,
// grants, eligibility, holds through the broker, remembered calls), chosen
// by the pipeline's judges per connection.
#pragma once

#include <memory>

#include "internal/approval/broker.h"
#include "internal/daemon/daemon_app.h"
#include "internal/hookverdict/judges.h"
#include "internal/hookverdict/pipeline.h"

namespace tovra::daemon {

class ApprovalBrokerRuntime;

// The step for one connection: none unless the broker is live. The policy
// identity is "pack:" or "legacy:" and the pipeline's policy hash in force.
hookverdict::ApprovalStep ApprovalStepFor(std::shared_ptr<ApprovalBrokerRuntime> rt,
                                          std::shared_ptr<hookverdict::Pipeline> pipeline, bool use_pack,
                                          std::shared_ptr<hooklistener::Intake> intake,
                                          std::shared_ptr<hookpipe::Conn> conn, const hookadmit::HookPeer& peer,
                                          CodexHoldGateFn codex_gate = nullptr);

// The broker's policy re-check before an allow: the call evaluated again
// under the policy in force; blocked when a policy blocks it now, and the
// policy hash it was evaluated under ("no active pack" without a pack when
// the pack is the policy source).
approval::RecheckResult RecheckWith(const hookverdict::Pipeline& pipeline, bool use_pack,
                                    const approval::RecheckInput& in);

// Installs the per-connection step chooser on judges: the running runtime's
// step while the broker is live, else none (the broker-off step); gives
// the runtime its policy re-check, policy identity and pack generation.
void InstallApprovalStep(DaemonApp& app, hookverdict::PipelineJudges& judges,
                         std::shared_ptr<hookverdict::Pipeline> pipeline);

}  // namespace tovra::daemon
