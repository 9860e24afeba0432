#include "internal/hookverdict/pipeline.h"

#include "internal/axrmap/toolmap.h"
#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hookverdict/shapes.h"
#include "internal/log/log.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/textutil/cut.h"

namespace tovra::hookverdict {

using hooklistener::PackFinding;
using hooklistener::ScopeContext;
using hookwire::Event;
using hookwire::Verdict;

namespace {

constexpr std::string_view kScopeActionType = "MCP_TOOL_CALL";

const drops::Reason& ScopeGapReason() {
  static const drops::Reason r =
      drops::Analysis("hook_scope", "gap", "no_tracker", "no_tool", "narrative_tool", "no_session", "empty_tool_input",
                      "tool_input_unparsed", "unmapped_tool", "input_not_fully_examined", "records_unmapped");
  return r;
}

ScopeContext ScopeGap(std::string_view label) {
  drops::Record(ScopeGapReason().Named(label), kScopeActionType);
  ScopeContext c;
  c.gap = std::string(label);
  return c;
}

std::string_view HookDecisionFor(scope::Response r) {
  switch (r) {
    case scope::Response::kReDeclare:
      return "ask";
    case scope::Response::kHardBlock:
      return "deny";
    default:
      return "allow";
  }
}

std::string_view ResponseName(scope::Response r) {
  switch (r) {
    case scope::Response::kAllow:
      return "allow";
    case scope::Response::kSoftBlock:
      return "soft_block";
    case scope::Response::kReDeclare:
      return "re_declare";
    case scope::Response::kHardBlock:
      return "hard_block";
  }
  return "response_unknown";
}

std::string Join(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (const std::string& x : xs) {
    if (!out.empty()) out += sep;
    out += x;
  }
  return out;
}

// An empty-result finding of the pipeline's own.
std::shared_ptr<PackFinding> SyntheticFinding(std::string_view policy_name, std::string_view rule_id,
                                              std::string_view title) {
  auto f = std::make_shared<PackFinding>();
  f->res.action = "require_approval";
  f->res.policy_id = "policy-pack";
  f->res.policy_name = std::string(policy_name);
  f->res.rule_id = std::string(rule_id);
  f->res.rule_title = std::string(title);
  f->synthetic = true;
  return f;
}

}  // namespace

void PackFires::Record(std::string_view key, bool enforced) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  auto it = fires_.find(key);
  if (it == fires_.end()) it = fires_.emplace(std::string(key), PackFireCount{}).first;
  ++it->second.fires;
  if (enforced) ++it->second.enforced;
}

std::map<std::string, PackFireCount> PackFires::Snapshot() const {
  std::lock_guard lock(mu_);
  return {fires_.begin(), fires_.end()};
}

std::string ScopeDenialMessage(std::string_view tool, std::string_view decision, const scope::Violation& v) {
  if (decision == "deny") {
    return fmt::format(
        "this action ({}) was blocked by your organization's security policy (intent scope: {} on {}). Nothing was "
        "executed. Your security team can grant an exemption.",
        tool, v.capability, v.sensitivity);
  }
  std::string out = fmt::format("{} attempted {} on {}", tool, v.capability, v.sensitivity);
  if (!v.resource.empty()) {
    std::string_view res = v.resource;
    std::string shown;
    if (res.size() > 512) {
      shown = "\u2026(truncated)" + std::string(res.substr(textutil::TailIndex(res, 512)));
    } else {
      shown = std::string(res);
    }
    out += fmt::format(" ({})", shown);
  }
  out += ", which the session's stated intent does not authorize";
  if (!v.reasons.empty()) out += fmt::format(" [{}]", Join(v.reasons, ", "));
  return out;
}

Pipeline::Pipeline(PipelineOptions options) : opts_(std::move(options)), pool_(opts_.workers, opts_.clock) {}

packflag::State Pipeline::TenantFlag() const { return opts_.tenant_flag ? opts_.tenant_flag() : packflag::State{}; }

std::chrono::system_clock::time_point Pipeline::Now() const {
  return opts_.clock != nullptr ? opts_.clock->Now().wall : std::chrono::system_clock::now();
}

bool Pipeline::EnforcementLive() const {
  if (opts_.hook_enforce) return true;
  return opts_.pack != nullptr && opts_.pack->EnforceLive(Now(), TenantFlag().Enabled());
}

std::string Pipeline::PolicyHashInForce() const {
  if (opts_.use_pack) return opts_.pack ? opts_.pack->HeldDigest() : std::string();
  if (opts_.legacy) return opts_.legacy->Hash();
  return "";
}

std::map<std::string, std::uint64_t> Pipeline::EvalFailureSnapshot() const {
  return {{"evaluator_panic", panics_.load()}, {"evaluator_timeout", timeouts_.load()}};
}

std::pair<Verdict, ScopeContext> Pipeline::ScopeVerdict(matcher::JudgeCapture* capture, const Event& evt) const {
  return ScopeVerdict(capture, evt, CheckInputFidelity(evt.tool_input));
}

std::pair<Verdict, ScopeContext> Pipeline::ScopeVerdict(matcher::JudgeCapture* capture, const Event& evt,
                                                        const InputFidelity& in) const {
  const Verdict allow = hookwire::Allow();
  if (!opts_.scope) return {allow, ScopeGap(in.cut ? "input_not_fully_examined" : "no_tracker")};
  if (evt.tool_name.empty()) return {allow, ScopeGap("no_tool")};
  if (IsNarrativeTool(evt.tool_name)) return {allow, ScopeGap("narrative_tool")};
  const std::string sid = opts_.session_id ? opts_.session_id(evt) : std::string();
  if (sid.empty()) return {allow, ScopeGap(in.cut ? "input_not_fully_examined" : "no_session")};
  if (evt.tool_input.empty()) return {allow, ScopeGap("empty_tool_input")};
  if (!in.object && in.cut) return {allow, ScopeGap("tool_input_unparsed")};

  const scope::Catalog* cat = opts_.scope->Catalog();
  const scope::Catalog::RootSet roots = CatalogRoots(cat);
  const std::string& root = !evt.cwd.empty() ? evt.cwd : !evt.project_dir.empty() ? evt.project_dir : roots.cwd;
  json::Value input = in.object ? in.object->Root() : json::Value();
  std::vector<axrmap::Mapped> records = axrmap::MapToolUse(evt.tool_name, input, root, roots.home, roots.tmpdir);
  if (capture != nullptr) {
    capture->mapped = records;
    capture->mapped_set = true;
  }
  if (records.empty()) return {allow, ScopeGap(in.cut ? "input_not_fully_examined" : "unmapped_tool")};

  const scope::Scope sc = opts_.scope->ScopeOf(sid);
  std::optional<scope::Violation> worst;
  std::string worst_record;
  bool over_budget = false;
  for (const axrmap::Mapped& m : records) {
    if (m.Unmapped()) continue;
    if (m.ArgsOverBudget()) {
      over_budget = true;
      continue;
    }
    const scope::Action a = ScopeAction(cat, m);
    auto [ok, v] = opts_.scope->Permits(sc, a);
    if (ok || !v) continue;
    if (!worst || static_cast<int>(v->response) > static_cast<int>(worst->response)) {
      worst = std::move(*v);
      worst_record = m.record.Serialize();
    }
  }
  if (!worst) {
    if (in.cut) return {allow, ScopeGap("input_not_fully_examined")};
    if (over_budget) return {allow, ScopeGap("records_unmapped")};
    ScopeContext c;
    c.evaluated = true;
    c.decision = "allow";
    c.signals = sc.signals;
    return {allow, c};
  }
  const bool enforce = opts_.hook_enforce;
  const std::string_view label = enforce ? "enforce" : "shadow";
  const std::string_view rname = ResponseName(worst->response);
  const std::string word = enforce ? "ENFORCING " + std::string(rname) : "would_" + std::string(rname);
  if (enforce && static_cast<int>(worst->response) >= 2) {
    log::Warn("hook scope {}: {} tool={} record={}", word, worst->Summary(), hooklog::LogSafe(evt.tool_name),
              worst_record);
  } else {
    log::Debug("hook scope {}: {} tool={} record={}", word, worst->Summary(), hooklog::LogSafe(evt.tool_name),
               worst_record);
  }
  const std::string_view decision = HookDecisionFor(worst->response);
  if (opts_.queue_approval) opts_.queue_approval(sid, label, decision, rname, evt);
  Verdict v;
  v.version = 1;
  v.mode = std::string(label);
  v.decision = std::string(decision);
  v.reasons = worst->reasons;
  v.message = ScopeDenialMessage(evt.tool_name, decision, *worst);
  v.scope_signals = sc.signals;
  ScopeContext c;
  c.evaluated = true;
  c.decision = v.decision;
  c.reasons = v.reasons;
  c.signals = v.scope_signals;
  return {v, c};
}

std::pair<Verdict, std::shared_ptr<PackFinding>> Pipeline::PackVerdict(matcher::JudgeCapture* capture,
                                                                       const Event& evt) const {
  const Verdict allow = hookwire::Allow();
  if (evt.tool_name.empty() || IsNarrativeTool(evt.tool_name)) return {allow, nullptr};
  const bool tenant_on = TenantFlag().Enabled();
  cloud::EnforcementResult res;
  std::string policy_hash;
  bool gate_enforce = false;
  bool expired = false;
  if (opts_.use_pack) {
    std::optional<PackAnswer> a = opts_.pack ? opts_.pack->Evaluate(tenant_on, capture, evt) : std::nullopt;
    if (!a) return {allow, nullptr};
    res = std::move(a->res);
    policy_hash = std::move(a->digest);
    gate_enforce = a->gate_enforce;
    expired = a->expired;
  } else if (opts_.legacy) {
    res = opts_.legacy->Evaluate(evt.tool_name, KnownPlatform(evt.platform), evt.tool_input);
    policy_hash = opts_.legacy->Hash();
  } else {
    return {allow, nullptr};
  }
  if (res.action == "allow" || res.policy_id.empty()) return {allow, nullptr};
  const ActionDecision d = HookDecision(res.action);
  if (!d.recognised) {
    log::Warn("hook pack: unrecognized policy action {} (policy={} rule={}) \u2014 recorded, not acted on",
              textfmt::QuoteText(res.action), res.policy_id, res.rule_id);
  }
  const bool enforce = gate_enforce && !expired && (res.inherited || tenant_on);
  const std::string word = enforce ? "ENFORCING " + res.action : "would_" + res.action;
  if (enforce && (d.decision == "deny" || d.decision == "ask")) {
    log::Warn("hook pack {}: tool={} policy={} rule={}", word, hooklog::LogSafe(evt.tool_name), res.policy_id,
              res.rule_id);
  } else {
    log::Debug("hook pack {}: tool={} policy={} rule={}", word, hooklog::LogSafe(evt.tool_name), res.policy_id,
               res.rule_id);
  }
  Verdict v;
  v.version = 1;
  v.mode = enforce ? "enforce" : "shadow";
  v.decision = std::string(d.decision);
  v.reasons = {"policy_pack"};
  v.message = PackMessage(evt.tool_name, d.decision, res);
  auto f = std::make_shared<PackFinding>();
  f->res = std::move(res);
  f->policy_hash = std::move(policy_hash);
  return {std::move(v), std::move(f)};
}

Pipeline::JudgeResult Pipeline::RunJudges(const Event& evt) const {
  JudgeResult r;
  if (opts_.matcher && opts_.matcher->On()) r.capture.emplace();
  matcher::JudgeCapture* cap = r.capture ? &*r.capture : nullptr;
  {
    const InputFidelity in = CheckInputFidelity(evt.tool_input);
    r.input_checked = true;
    r.input_cut = in.cut;
    r.input_why = in.why;
    std::tie(r.scope_v, r.scope_ctx) = ScopeVerdict(cap, evt, in);
  }
  std::tie(r.pack_v, r.finding) = PackVerdict(cap, evt);
  return r;
}

Verdict Pipeline::EvalFailedOutcome(const std::string& failure, const Event& evt,
                                    std::shared_ptr<PackFinding>& finding, bool& use_broker_off) {
  finding = SyntheticFinding("Tovra evaluator", failure, "Policy evaluation failed");
  finding->policy_hash = PolicyHashInForce();
  finding->eval_failure = failure;
  const std::string tool = hooklog::LogSafe(evt.tool_name);
  const std::string platform = hooklog::LogSafe(evt.platform);
  std::string_view not_held;
  if (evt.phase == "post") {
    not_held = "post_frame";
  } else if (IsNarrativeTool(evt.tool_name)) {
    not_held = "narrative_event";
  } else if (!EnforcementLive()) {
    not_held = "no_live_enforcer";
  }
  if (!not_held.empty()) {
    log::Warn("hook evaluator {}: not held ({}) tool={} platform={} \u2014 allowed; evidence row labelled {}={}", failure,
              not_held, tool, platform, "evaluator_failure", failure);
    return hookwire::Allow();
  }
  log::Warn(
      "hook evaluator {}: enforce/hold tool={} platform={} \u2014 the frame was not examined; routed through the "
      "approval step",
      failure, tool, platform);
  use_broker_off = true;
  return EnforcedAsk({failure}, PackMessage(evt.tool_name, "ask", finding->res));
}

void Pipeline::OnJudgePanic(const Event& evt, const std::string& what) {
  panics_.fetch_add(1);
  log::Warn(
      "hook evaluator {}: tool={} platform={} panic={} \u2014 the frame is treated as not examined; the daemon "
      "is up",
      "evaluator_panic", hooklog::LogSafe(evt.tool_name), hooklog::LogSafe(evt.platform), what);
  hooklog::Throttled("hook evaluator {} stack:\n{}", "evaluator_panic", "(no stack trace on this build)");
}

hooklistener::Judgement Pipeline::Decide(const Event& evt, const ApprovalStep& step) {
  // The sidecar quarantine never applies on this build (no container
  // topology), so the judges always run.
  struct Shared {
    Event evt;
    JudgeResult res;
  };
  auto shared = std::make_shared<Shared>();
  shared->evt = evt;
  const JudgeRun run = pool_.Run(
      [this, shared] { shared->res = RunJudges(shared->evt); }, opts_.budget,
      [this, shared](const std::string& what) { OnJudgePanic(shared->evt, what); });
  return Conclude(run, run == JudgeRun::kDone ? std::move(shared->res) : JudgeResult{}, evt, step);
}

void Pipeline::DecideThen(const Event& evt, const ApprovalStep& step, const hooklistener::JudgementSink& then) {
  // The judges read evt and write res on this thread; a timeout's answer
  // only reads evt.
  JudgeResult res;
  pool_.RunHere([this, &evt, &res] { res = RunJudges(evt); }, opts_.budget,
                [this, &evt](const std::string& what) { OnJudgePanic(evt, what); },
                [this, &evt, &res, &step, &then](JudgeRun run, Overlap overlap) {
                  then(Conclude(run, run == JudgeRun::kDone ? std::move(res) : JudgeResult{}, evt, step),
                       overlap == Overlap::kDuring);
                });
}

hooklistener::Judgement Pipeline::Conclude(JudgeRun run, JudgeResult r, const Event& evt, const ApprovalStep& step) {
  std::string failure;
  if (run == JudgeRun::kPanic) {
    failure = "evaluator_panic";
  } else if (run == JudgeRun::kTimeout) {
    failure = "evaluator_timeout";
    timeouts_.fetch_add(1);
    log::Warn("hook evaluator {}: judges exceeded {} tool={} platform={} \u2014 the late result is discarded",
              "evaluator_timeout", textfmt::FormatDuration(opts_.budget),
              hooklog::LogSafe(evt.tool_name), hooklog::LogSafe(evt.platform));
  }
  if (r.finding) r.finding->scope = r.scope_ctx;

  const Verdict scope_v = r.scope_v;
  Verdict pack_v = r.pack_v;
  std::shared_ptr<PackFinding> finding = r.finding;
  bool broker_off = false;
  if (!failure.empty()) {
    pack_v = EvalFailedOutcome(failure, evt, finding, broker_off);
  } else {
    InputFidelity in;
    if (r.input_checked) {
      in.cut = r.input_cut;
      in.why = std::move(r.input_why);
    } else {
      in = CheckInputFidelity(evt.tool_input);
    }
    if (in.cut && evt.phase != "post") {
      if (!EnforcementLive()) {
        log::Debug("hook input would_hold: {} tool={} why={}", "input_not_fully_examined",
                   hooklog::LogSafe(evt.tool_name), in.why);
      } else if (!EnforcingObjection(scope_v) && !EnforcingObjection(pack_v)) {
        auto partial = SyntheticFinding("Tovra input fidelity", "input_not_fully_examined",
                                        "Tool input could not be examined in full");
        partial->scope = r.scope_ctx;
        if (finding) partial->policy_hash = finding->policy_hash;
        finding = std::move(partial);
        pack_v = EnforcedAsk({"input_not_fully_examined"}, PackMessage(evt.tool_name, "ask", finding->res));
        broker_off = true;
        log::Warn("hook input enforce/hold: {} tool={} why={}", "input_not_fully_examined",
                  hooklog::LogSafe(evt.tool_name), in.why);
      }
    }
  }
  if (step) {
    pack_v = step(finding.get(), evt, scope_v, pack_v);
  } else if (broker_off) {
    pack_v = BrokerOffStep(finding.get(), evt, scope_v, pack_v);
  }
  if (finding && finding->synthetic && pack_v.decision != "allow") {
    pack_v.reasons = {finding->eval_failure.empty() ? std::string("input_not_fully_examined") : finding->eval_failure};
  }
  hooklistener::Judgement j;
  j.verdict = MergeVerdicts(scope_v, pack_v);
  j.finding = std::move(finding);
  j.capture = std::move(r.capture);
  j.failure = std::move(failure);
  j.scope_gap = r.scope_ctx.gap;
  return j;
}

Verdict Pipeline::BrokerOffStep(PackFinding* finding, const Event& evt, const Verdict& /*scope_v*/,
                                const Verdict& pack_v) {
  if (evt.phase == "post" || finding == nullptr || finding->res.action != "require_approval" ||
      pack_v.mode != "enforce" || pack_v.decision != "ask") {
    return pack_v;
  }
  const std::string_view declared = AdapterPlatform(evt);
  if (CannotAskPlatform(declared)) {
    finding->approval = "cannot_ask";
    hooklog::Throttled("approval: {} \u2014 {} cannot ask; refusing rule {} ({})", "cannot_ask",
                       hooklog::LogSafe(declared), finding->res.rule_id, kCannotAskTail);
    return EnforcedDeny({"policy_pack"}, CannotAskMessage(evt.tool_name, finding->res));
  }
  if (opts_.compat_native_ask && evt.hold_budget_ms <= 0 && !HookCannotAsk(evt)) {
    const std::uint64_t n = degraded_native_ask_.fetch_add(1) + 1;
    log::Warn(
        "approval: {} \u2014 compat_native_ask answered the native ask for rule {} (platform={} hook_version={} "
        "hold_budget_ms={}) [{} so far]",
        "approval_degraded_native_ask", finding->res.rule_id, hooklog::LogSafe(declared),
        textfmt::QuoteText(evt.version), evt.hold_budget_ms, n);
    return pack_v;
  }
  constexpr std::string_view kCause = "the approval broker is off on this machine (approval.enabled)";
  finding->approval = "approval_unavailable";
  hooklog::Throttled("approval: {} \u2014 refusing rule {} on {}: {}", "approval_unavailable", finding->res.rule_id,
                     hooklog::LogSafe(declared), kCause);
  return EnforcedDeny({"policy_pack"}, UnavailableMessage(kCause));
}

ApprovalStep Pipeline::BrokerOff() {
  return [this](PackFinding* f, const Event& e, const Verdict& s, const Verdict& p) {
    return BrokerOffStep(f, e, s, p);
  };
}

}  // namespace tovra::hookverdict
