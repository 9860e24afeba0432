// The legacy cloud-policy evaluator: holds the organisation's current policy
// list for the life of the process, keeps a copy in cloud_policies.json of
// its cache directory, and answers, many times a second and from any number
// of threads, which rule applies to a tool call and with what action. It only
// selects a rule; what an action word means is the caller's business.
//
// Lock order: the enforcer's lock, then nothing (the exemption set is
// immutable). The cache file is written outside the lock, so evaluations
// never wait for the disk; replacements are serialised among themselves so
// the file always holds the list installed last.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/enforcement_result.h"
#include "internal/cloud/exemptions.h"
#include "internal/cloud/policy_rule.h"
#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "internal/logthrottle/throttle.h"

namespace tovra::cloud {

// Receives the sensitive paths of the enabled policies after each
// replacement, outside every lock of the enforcer.
using SensitivePathSink = std::function<void(std::vector<SensitivePath>)>;

// One rule's constraint text as the enforcer parsed it at installation.
struct ParsedRuleConstraints;

class Enforcer {
 public:
  // Enabled and empty, then loaded from the cache of cache_dir (the list
  // applies at once but is unconfirmed, with an empty hash). An empty
  // cache_dir reads and writes no cache. Never fails.
  explicit Enforcer(std::string cache_dir);
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  // Replace the whole list, sorted by priority, highest first (policies of
  // equal priority keep their order), then rewrite the cache and call the
  // sink. UpdateFromControlPlane also marks the hash confirmed. A list beyond
  // the bounds of CheckPolicyBounds is refused with that error and nothing
  // changes. Rule constraints are parsed here, once, not at each evaluation;
  // a text that does not parse keeps its error for every evaluation that
  // reaches the rule.
  Status Update(std::vector<CloudPolicy> policies, std::string hash);
  Status UpdateFromControlPlane(std::vector<CloudPolicy> policies, std::string hash);

  std::string Hash() const;
  bool HashConfirmed() const;
  std::size_t PolicyCount() const;
  std::vector<CloudPolicy> Policies() const;
  // Of the enabled policies, in policy order.
  std::vector<SensitivePath> SensitivePaths() const;

  void SetSensitivePathSink(SensitivePathSink sink);
  void SetExemptions(std::shared_ptr<const ExemptionSet> set);
  std::shared_ptr<const ExemptionSet> Exemptions() const;

  // A disabled enforcer answers every evaluation with NoMatchResult().
  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  bool Enabled() const { return enabled_.load(); }

  // The first applying rule: policies by priority, rules in list order.
  // arguments is the call's argument text exactly as the call sent it (the
  // tool input as JSON; never a re-encoding that escapes '<', '>' or '&'):
  // conditions search it and constraints decode it. repo is a normalised
  // repository identity, or empty to consult no exemption. Never fails: a
  // constrained rule whose constraints cannot be evaluated (unparseable
  // constraints, missing or undecodable arguments) applies, unless its action
  // is "allow", which then does not apply, so unreadable input never lets an
  // allow rule win over a stricter rule behind it.
  EnforcementResult EvaluateInRepo(std::string_view tool, std::string_view agent, std::string_view arguments,
                                   std::string_view repo) const;
  EnforcementResult Evaluate(std::string_view tool, std::string_view agent, std::string_view arguments) const {
    return EvaluateInRepo(tool, agent, arguments, "");
  }

 private:
  // Per policy, per rule, in the order of policies_; null for a rule without
  // constraints. Immutable once built, shared between rules of equal text.
  using InstalledConstraints = std::vector<std::vector<std::shared_ptr<const ParsedRuleConstraints>>>;
  static InstalledConstraints ParseAll(const std::vector<CloudPolicy>& policies);

  Status Replace(std::vector<CloudPolicy> policies, std::string hash, bool from_control_plane);

  const std::string cache_dir_;
  // Serialises replacements, so cache writes happen in installation order;
  // taken before mu_, never while holding it.
  std::mutex replace_mu_;
  mutable std::shared_mutex mu_;
  std::vector<CloudPolicy> policies_;
  InstalledConstraints constraints_;
  std::string hash_;
  bool hash_confirmed_ = false;
  std::shared_ptr<const ExemptionSet> exemptions_;
  SensitivePathSink sink_;
  std::atomic<bool> enabled_{true};
  logthrottle::Throttle refused_log_;
};

std::shared_ptr<Enforcer> NewEnforcer(std::string cache_dir);

// The compact JSON text of a parsed tool input without HTML escaping, for
// callers that hold the arguments as a value rather than as sent text.
Result<std::string> ArgumentsText(const json::Value& arguments);

}  // namespace tovra::cloud
