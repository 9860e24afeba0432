// The detection block of the hub's parts: the declared-intent registry, the
// credential taint tracker, the undeclared-subprocess detector, the
// self-approval tracker and the four first-sighting filters (step 1), and
// the hook trust boundary with its feed (step 6). On this build no endpoint
// or network event reaches them: intents are recorded and pruned by the hook
// lane, the hook-pack evidence filter is consulted, and the rest is idle.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovra::divergence {
class ApprovalTracker;
class EmitDedup;
class IntentTracker;
class SubprocessDetector;
class TaintTracker;
}  // namespace tovra::divergence
namespace tovra::trust {
class Boundary;
class CommandSet;
}  // namespace tovra::trust

namespace tovra::daemon {

struct DetectionParts {
  std::shared_ptr<divergence::IntentTracker> intents;
  std::shared_ptr<divergence::TaintTracker> taint;
  std::shared_ptr<divergence::SubprocessDetector> subprocess;
  std::shared_ptr<divergence::ApprovalTracker> approvals;
  // 15 minutes each: divergence and credential-exfiltration findings,
  // undeclared-subprocess findings, hook pack evidence; 60 s: kernel denials.
  std::shared_ptr<divergence::EmitDedup> divergence_dedup;
  std::shared_ptr<divergence::EmitDedup> subprocess_dedup;
  std::shared_ptr<divergence::EmitDedup> hook_pack_dedup;
  std::shared_ptr<divergence::EmitDedup> kernel_deny_dedup;
  // The hook trust boundary, and the declared hook set its feed hands to
  // each exec (the refresh replaces the set as a whole).
  std::shared_ptr<trust::Boundary> boundary;
  std::function<std::shared_ptr<const trust::CommandSet>()> hook_commands;
};

}  // namespace tovra::daemon
