#include "internal/cloud/enforcer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/cloud/arg_constraints.h"
#include "internal/cloud/policy_cache.h"
#include "internal/cloud/policy_text.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::cloud {
namespace {

constexpr std::string_view kAllow = "allow";

void SortByPriority(std::vector<CloudPolicy>& policies) {
  std::stable_sort(policies.begin(), policies.end(),
                   [](const CloudPolicy& a, const CloudPolicy& b) { return a.priority > b.priority; });
}

std::vector<SensitivePath> CollectSensitivePaths(const std::vector<CloudPolicy>& policies) {
  std::vector<SensitivePath> out;
  for (const CloudPolicy& p : policies) {
    if (p.enabled) out.insert(out.end(), p.sensitive_paths.begin(), p.sensitive_paths.end());
  }
  return out;
}

// The call's arguments decoded once per evaluation, on first need.
class CallArguments {
 public:
  explicit CallArguments(std::string_view text) : text_(text) {}

  bool empty() const { return text_.empty(); }
  // False when the text is not a JSON object (or null); *object is then
  // unset. For null, *object is nullptr: every argument is absent.
  bool Decode(const json::Value** object) {
    if (!tried_) {
      tried_ = true;
      json::ParseOptions o;
      o.max_depth = kMaxConstraintNesting;
      if (auto doc = json::Parse(text_, o)) {
        const json::Value root = doc->Root();
        if ((root.IsObject() || root.IsNull()) && CheckNumbersInRange(root)) {
          doc_.emplace(std::move(*doc));
          root_ = doc_->Root();
          ok_ = true;
        }
      }
    }
    if (!ok_) return false;
    *object = root_.IsObject() ? &root_ : nullptr;
    return true;
  }

 private:
  std::string_view text_;
  bool tried_ = false;
  bool ok_ = false;
  std::optional<json::Document> doc_;
  json::Value root_;
};

struct ConstraintOutcome {
  bool violated = false;
  // False when the constraints could not be evaluated against the call.
  bool evaluable = true;
  std::string reason;
};

}  // namespace

// The parsed document, or the reason every evaluation of the rule gives when
// the text did not parse.
struct ParsedRuleConstraints {
  bool parsed = false;
  Constraints constraints;
  std::string unevaluable;
};

namespace {

ConstraintOutcome RuleConstraintsViolated(CallArguments& args, const ParsedRuleConstraints& rc) {
  if (!rc.parsed) return {true, false, rc.unevaluable};
  if (rc.constraints.empty()) return {};
  if (args.empty()) return {true, false, "constrained rule but the call carried no arguments to check"};
  const json::Value* object = nullptr;
  if (!args.Decode(&object)) return {true, false, "constrained rule but arguments were undecodable"};
  ConstraintCheck check = rc.constraints.Check(object);
  if (!check.passes) return {true, true, std::move(check.reason)};
  return {};
}

EnforcementResult RuleResult(const CloudPolicy& p, std::size_t j, const PolicyRule& r) {
  EnforcementResult out;
  out.action = r.action;
  out.policy_id = p.id;
  out.policy_name = p.name;
  out.rule_index = static_cast<std::int64_t>(j);
  out.rule_id = r.id;
  return out;
}

}  // namespace

Enforcer::Enforcer(std::string cache_dir) : cache_dir_(std::move(cache_dir)), refused_log_(std::chrono::minutes(1)) {
  std::optional<PolicyCache> cache = LoadPolicyCacheFile(cache_dir_);
  if (!cache) return;
  SortByPriority(cache->policies);
  constraints_ = ParseAll(cache->policies);
  policies_ = std::move(cache->policies);
  log::Warn(
      "loaded {} cloud policies from the local cache; treating them as UNCONFIRMED and ignoring the cache's "
      "self-declared hash {}. IF this process runs a cloud heartbeat, the next tick re-confirms them "
      "(policyRefetchNeeded gates on provenance, not on a hash the control plane may leave empty). If it does "
      "NOT — `tovra watch` with no deploy token, `tovra attest`, local mode — these rules stay unverified for the "
      "life of the process",
      policies_.size(), textfmt::QuoteText(cache->hash));
}

Enforcer::InstalledConstraints Enforcer::ParseAll(const std::vector<CloudPolicy>& policies) {
  // Rules of one list often repeat a constraint text; they share its parse.
  std::unordered_map<std::string_view, std::shared_ptr<const ParsedRuleConstraints>> seen;
  InstalledConstraints out;
  out.reserve(policies.size());
  for (const CloudPolicy& p : policies) {
    auto& rules = out.emplace_back();
    rules.reserve(p.rules.size());
    for (const PolicyRule& r : p.rules) {
      if (r.constraints.empty()) {
        rules.push_back(nullptr);
        continue;
      }
      auto& parsed = seen[r.constraints];
      if (!parsed) {
        auto rc = std::make_shared<ParsedRuleConstraints>();
        if (auto c = ParseConstraints(r.constraints)) {
          rc->parsed = true;
          rc->constraints = std::move(*c);
        } else {
          rc->unevaluable = "unevaluable constraint spec: " + c.error().Text();
        }
        parsed = std::move(rc);
      }
      rules.push_back(parsed);
    }
  }
  return out;
}

std::shared_ptr<Enforcer> NewEnforcer(std::string cache_dir) {
  return std::make_shared<Enforcer>(std::move(cache_dir));
}

Status Enforcer::Update(std::vector<CloudPolicy> policies, std::string hash) {
  return Replace(std::move(policies), std::move(hash), false);
}

Status Enforcer::UpdateFromControlPlane(std::vector<CloudPolicy> policies, std::string hash) {
  return Replace(std::move(policies), std::move(hash), true);
}

Status Enforcer::Replace(std::vector<CloudPolicy> policies, std::string hash, bool from_control_plane) {
  if (auto st = CheckPolicyBounds(policies); !st) {
    if (auto a = refused_log_.Allow(); a.admitted) {
      log::Warn("refused a cloud policy list: {}; keeping the {} policies in force ({} refusals not logged)",
                st.error(), PolicyCount(), a.suppressed);
    }
    return st;
  }
  std::unique_lock replacing(replace_mu_);
  SortByPriority(policies);
  // Encoded before the swap and written after it, both outside mu_: the list
  // is the one being installed, and replace_mu_ keeps a later replacement
  // from writing first.
  std::optional<std::string> encoded;
  if (!cache_dir_.empty()) {
    if (auto bytes = EncodePolicyCache(policies, hash)) {
      encoded = std::move(*bytes);
    } else {
      log::Warn("failed to marshal cloud policies for caching: {}", bytes.error());
    }
  }
  std::vector<SensitivePath> paths = CollectSensitivePaths(policies);
  InstalledConstraints constraints = ParseAll(policies);
  const std::size_t count = policies.size();
  SensitivePathSink sink;
  {
    std::unique_lock lock(mu_);
    policies_ = std::move(policies);
    constraints_ = std::move(constraints);
    hash_ = std::move(hash);
    if (from_control_plane) hash_confirmed_ = true;
    sink = sink_;
  }
  if (encoded) WritePolicyCacheFile(cache_dir_, *encoded, count);
  replacing.unlock();
  // Outside every lock: the sink may call back into the enforcer.
  if (sink) sink(std::move(paths));
  return {};
}

std::string Enforcer::Hash() const {
  std::shared_lock lock(mu_);
  return hash_;
}

bool Enforcer::HashConfirmed() const {
  std::shared_lock lock(mu_);
  return hash_confirmed_;
}

std::size_t Enforcer::PolicyCount() const {
  std::shared_lock lock(mu_);
  return policies_.size();
}

std::vector<CloudPolicy> Enforcer::Policies() const {
  std::shared_lock lock(mu_);
  return policies_;
}

std::vector<SensitivePath> Enforcer::SensitivePaths() const {
  std::shared_lock lock(mu_);
  return CollectSensitivePaths(policies_);
}

void Enforcer::SetSensitivePathSink(SensitivePathSink sink) {
  std::unique_lock lock(mu_);
  sink_ = std::move(sink);
}

void Enforcer::SetExemptions(std::shared_ptr<const ExemptionSet> set) {
  std::unique_lock lock(mu_);
  exemptions_ = std::move(set);
}

std::shared_ptr<const ExemptionSet> Enforcer::Exemptions() const {
  std::shared_lock lock(mu_);
  return exemptions_;
}

EnforcementResult Enforcer::EvaluateInRepo(std::string_view tool, std::string_view agent, std::string_view arguments,
                                           std::string_view repo) const {
  if (!enabled_.load()) return NoMatchResult();
  std::shared_lock lock(mu_);
  const std::string lowered_tool = LowerText(tool);
  const std::string lowered_agent = LowerText(agent);
  std::optional<std::string> lowered_arguments;
  CallArguments call(arguments);
  const auto relaxing = [&](const PolicyRule& r) -> std::optional<Exemption> {
    if (repo.empty() || r.action == kAllow) return std::nullopt;
    return LookupExemption(exemptions_.get(), repo, r.id);
  };
  for (std::size_t i = 0; i < policies_.size(); ++i) {
    const CloudPolicy& p = policies_[i];
    if (!p.enabled) continue;
    for (std::size_t j = 0; j < p.rules.size(); ++j) {
      const PolicyRule& r = p.rules[j];
      if (!GlobMatchLowered(r.tool, lowered_tool)) continue;
      if (!GlobMatchLowered(r.agent, lowered_agent)) continue;
      if (!r.conditions.empty()) {
        if (!lowered_arguments) lowered_arguments = LowerText(arguments);
        if (!MatchesAnyConditionLowered(r.conditions, *lowered_arguments)) continue;
      }
      if (const ParsedRuleConstraints* rc = constraints_[i][j].get()) {
        ConstraintOutcome c = RuleConstraintsViolated(call, *rc);
        if (!c.violated) continue;
        // An allow rule must not win on input nobody could read.
        if (!c.evaluable && r.action == kAllow) continue;
        EnforcementResult out = RuleResult(p, j, r);
        out.constraint = std::move(c.reason);
        if (auto e = relaxing(r)) {
          out.action = kAllow;
          out.exemption_id = e->id;
        }
        return out;
      }
      EnforcementResult out = RuleResult(p, j, r);
      if (auto e = relaxing(r)) {
        out.action = kAllow;
        out.exemption_id = e->id;
      }
      return out;
    }
  }
  return NoMatchResult();
}

Result<std::string> ArgumentsText(const json::Value& arguments) {
  json::WriterOptions o;
  o.escape_html = false;
  return json::Encode(arguments, o);
}

}  // namespace tovra::cloud
