// What the judges concluded about one frame beyond its verdict: the
// policy-pack finding and the scope judge's context. Made by the verdict
// pipeline, annotated by its approval step, carried by the recording
// envelope into the audit and evidence rows.
#pragma once

#include <string>
#include <vector>

#include "internal/cloud/enforcement_result.h"

namespace tovra::hooklistener {

// The scope judge's conclusion. The zero value (not evaluated, no gap) is
// what a judge failure leaves.
struct ScopeContext {
  bool evaluated = false;
  std::string decision;
  std::vector<std::string> reasons;
  std::vector<std::string> signals;
  // Why the frame was not evaluated; empty when evaluated.
  std::string gap;
};

// The policy-pack judgement of one frame.
struct PackFinding {
  cloud::EnforcementResult res;
  // The active pack's digest or the legacy cloud policy's hash at judgement.
  std::string policy_hash;
  ScopeContext scope;
  // The approval route: "", "hold", "grant", "retry", "cannot_ask" or
  // "approval_unavailable".
  std::string approval;
  // Made by the pipeline itself (input fidelity, judge failure).
  bool synthetic = false;
  // "evaluator_timeout" or "evaluator_panic" for a judge-failure finding.
  std::string eval_failure;
};

}  // namespace tovra::hooklistener
