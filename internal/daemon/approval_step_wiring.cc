#include "internal/daemon/approval_step_wiring.h"

#include "internal/approval/platform/platform.h"

#include <pwd.h>

#include <array>

#include "internal/approval/digest.h"
#include "internal/approval/errors.h"
#include "internal/approval/prompt/context.h"
#include "internal/approval/runtime/eligibility.h"
#include "internal/approval/runtime/match_class.h"
#include "internal/daemon/approval_waiter.h"
#include "internal/daemon/approval_wiring.h"
#include "internal/hookadmit/anchors.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hooklistener/serve.h"
#include "internal/hookverdict/approval_step.h"
#include "internal/hookverdict/shapes.h"

namespace tovra::daemon {
namespace {

using hooklistener::PackFinding;
using hookverdict::ApprovalIdentity;
using hookverdict::ApprovalIssue;
using hookverdict::ApprovalIssueMode;
using hookwire::Event;
using hookwire::Verdict;

std::string AccountName(std::uint32_t uid) {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr || out->pw_name == nullptr) {
    return {};
  }
  return out->pw_name;
}

std::shared_ptr<const approval::RecheckContext> RecheckContextOf(const Event& e) {
  auto c = std::make_shared<approval::RecheckContext>();
  c->declared_command = e.declared_command;
  c->command_words = e.command_words;
  c->shell_opaque = e.shell_opaque;
  c->command_words_status = e.command_words_status;
  c->command_words_sha256 = e.command_words_sha256;
  c->resolved_programs = e.resolved_programs;
  c->resolved_programs_truncated = e.resolved_programs_truncated;
  c->canonical_paths = e.canonical_paths;
  c->inferred_paths = e.inferred_paths;
  c->home = e.home;
  c->phase = e.phase;
  return c;
}

// The running runtime as one connection's approval step sees it.
class ConnRuntime final : public hookverdict::ApprovalRuntimeView {
 public:
  ConnRuntime(std::shared_ptr<ApprovalBrokerRuntime> rt, std::shared_ptr<hookpipe::Conn> conn,
              const hookadmit::HookPeer& peer, const hookadmit::AnchorOverrides* anchors, std::string policy_identity)
      : rt_(std::move(rt)), conn_(std::move(conn)), peer_(peer), anchors_(anchors),
        policy_identity_(std::move(policy_identity)) {}
  // The Codex hold gate (codexhooks::HoldGate) that eligibility asks.
  void SetCodexGate(CodexHoldGateFn gate) { codex_gate_ = std::move(gate); }

  std::string Surface() const override { return rt_->settings().surface; }
  bool CompatNativeAsk() const override { return rt_->settings().compat_native_ask; }
  bool Signed() const override { return rt_->signed_rows(); }

  ApprovalIdentity Identify() override {
    ApprovalIdentity id;
    if (!conn_ || !peer_.Resolved()) {
      hooklog::Throttled("approval: peer unidentified: hook peer unresolved at accept (pid {})", peer_.pid);
      return id;
    }
    const hookpipe::PeerIdentity& pi = conn_->identity();
    const approval::PeerCred cred = HookPeerCredOf(*conn_);
    if (cred.IsZero()) {
      hooklog::Throttled("approval: peer unidentified: peer credential of pid {}: {}", peer_.pid, "zero credential");
      return id;
    }
    id.uid = cred.uid;
    id.pid = cred.pid;
    id.start_time = cred.start_time;
    id.key = cred.key;
    // The login session and console user come from the approval platform.
    // With none registered (the hook lane run on its own, in tests) the
    // peer's account and logon session stand in.
    Result<approval::platform::ApprovalSession> session =
        approval::platform::DefaultApprovalPlatform().sessions->SessionForPID(cred.pid);
    if (session) {
      id.console_user = session->console_user;
      id.os_session = session->id;
    } else if (Is(session.error(), approval::platform::kErrNotSupported)) {
      // Services (uid 0, session 0) have no console user to ask.
      id.console_user = pi.system ? std::string() : AccountName(pi.uid);
      id.os_session = pi.session_id == 0 ? std::string() : std::to_string(pi.session_id);
    } else {
      hooklog::Throttled("approval: peer unidentified: login session of pid {}: {}", cred.pid,
                         session.error().Text());
      return id;
    }
    if (id.console_user.empty() || id.os_session.empty()) {
      hooklog::Throttled("approval: peer unidentified: login session of pid {}: {}", peer_.pid,
                         "no session or console user");
      return id;
    }
    id.identified = true;
    return id;
  }

  void NotePolicy() override { rt_->NotePolicy(policy_identity_); }
  // The Codex trust cache arrives with the Codex hold gate.
  void InvalidateCodexTrust() override {}

  void ObservePost(const Event& evt) override {
    std::optional<approval::runtime::PreEntry> pre = rt_->pre().Find(evt.tool_use_id);
    if (!pre || !rt_->broker()) return;
    const bool vouches = pre->anchor > 0 && anchors_ != nullptr && hookadmit::Vouch(*anchors_, pre->anchor, peer_);
    const bool verified = approval::runtime::PostVerified(*pre, evt.pid_scope, vouches, peer_.CredUID());
    const std::string key =
        approval::GrantKey(Digest(pre->console_user, pre->rule_id, pre->policy_hash, evt));
    rt_->broker()->ObservePostToolUse(evt.tool_use_id, key, verified);
  }

  void RememberPre(const ApprovalIdentity& id, const PackFinding& f, const Event& evt) override {
    approval::runtime::PreEntry e;
    if (evt.pid_scope != "container" && evt.parent_pid > 0 && anchors_ != nullptr &&
        hookadmit::Vouch(*anchors_, evt.parent_pid, peer_)) {
      e.anchor = evt.parent_pid;
    }
    e.uid = peer_.CredUID();
    e.console_user = id.console_user;
    e.rule_id = f.res.rule_id;
    e.policy_hash = f.policy_hash;
    e.at = std::chrono::system_clock::now();
    rt_->pre().Remember(evt.tool_use_id, std::move(e));
  }

  bool ConsumeGrant(const ApprovalIdentity& id, const PackFinding& f, const Event& evt) override {
    if (!rt_->broker()) return false;
    const std::string key = approval::GrantKey(Digest(id.console_user, f.res.rule_id, f.policy_hash, evt));
    return rt_->broker()->ConsumeGrant(key, f.res.rule_id, f.policy_hash, evt.tool_use_id).consumed;
  }

  Eligibility HoldEligible(const ApprovalIdentity& id, const Event& evt) override {
    approval::runtime::EligibilityFacts facts = Facts(id);
    if (codex_gate_) facts.codex_gate = [this, &id, &evt] { return codex_gate_(evt, id.console_user); };
    const approval::runtime::Eligibility e = approval::runtime::HoldEligible(facts, evt);
    return {e.wait_ms, e.cause};
  }

  std::string HumanReachable(const ApprovalIdentity& id) override { return approval::runtime::HumanReachable(Facts(id)); }

  ApprovalIssue Issue(ApprovalIssueMode mode, const ApprovalIdentity& id, const PackFinding& f, const Event& evt,
                      std::int64_t wait_ms) override {
    ApprovalIssue out;
    if (!rt_->broker()) {
      out.err = Error("approval: broker is off");
      return out;
    }
    approval::IssueRequest req;
    req.mode = mode == ApprovalIssueMode::kHold ? approval::Mode::kHold : approval::Mode::kRetry;
    req.digest_input = Digest(id.console_user, f.res.rule_id, f.policy_hash, evt);
    req.tool_use_id = evt.tool_use_id;
    req.permission_mode = evt.permission_mode;
    req.os_session = id.os_session;
    if (mode == ApprovalIssueMode::kHold) req.peer = approval::PeerCred{id.uid, id.pid, id.start_time, id.key};
    req.wait_ms = wait_ms;
    req.prompt = approval::prompt::ApprovalPromptContext(evt, f.res);
    req.match_class = approval::runtime::HoldMatchClass(f.res);
    req.recheck = RecheckContextOf(evt);
    Result<approval::Issued> issued = rt_->broker()->Issue(req);
    if (!issued) {
      out.queue_full = Is(issued.error(), approval::kErrQueueAtCapacity);
      out.err = issued.error();
      return out;
    }
    if (std::optional<hookwire::Hold> h = issued->Hold()) {
      out.hold_id = h->id;
      out.wait_ms = h->wait_ms;
      out.digest = h->digest;
    }
    return out;
  }

  // The remote surface of a container run is not started on this build.
  bool HasRemote() const override { return false; }
  Verdict RemoteVerdict(const ApprovalIdentity&, PackFinding&, const Event&) override { return hookwire::Allow(); }
  Verdict RemoteUnavailable(PackFinding& f, const Event&) override {
    f.approval = "approval_unavailable";
    return hookverdict::EnforcedDeny({"policy_pack"},
                                     hookverdict::UnavailableMessage("the remote approval surface is not running"));
  }

 private:
  approval::DigestInput Digest(std::string_view console_user, std::string_view rule_id, std::string_view policy_hash,
                               const Event& evt) const {
    approval::DigestInput d;
    d.machine = rt_->machine();
    d.console_user = std::string(console_user);
    d.session = evt.session_id;
    d.harness = evt.platform;
    d.tool = evt.tool_name;
    d.tool_input = evt.tool_input;
    d.cwd = evt.cwd;
    d.rule_id = std::string(rule_id);
    d.policy_hash = std::string(policy_hash);
    return d;
  }

  approval::runtime::EligibilityFacts Facts(const ApprovalIdentity& id) const {
    approval::runtime::EligibilityFacts f;
    f.signed_rows = rt_->signed_rows();
    f.identified = id.identified;
    f.hold_seconds = rt_->settings().hold_seconds;
    f.console_user = id.console_user;
    f.os_session = id.os_session;
    approval::runtime::HelperDelivery* d = &rt_->delivery();
    approval::runtime::SessionLocks* s = &rt_->sessions();
    f.deliverable_helper = [d](std::string_view u, std::string_view sess) { return d->HasDeliverableHelper(u, sess); };
    f.active_unlocked = [s](std::string_view sess) { return s->ActiveUnlocked(sess); };
    if (approval::ApprovalBreaker* b = rt_->breaker()) {
      f.breaker_tripped = [b](std::string_view u, std::string_view h) { return b->Tripped(u, h); };
    }
    if (approval::Broker* br = rt_->broker()) {
      f.held_count = [br](std::string_view s) { return br->HeldCount(s); };
    }
    return f;
  }

  std::shared_ptr<ApprovalBrokerRuntime> rt_;
  std::shared_ptr<hookpipe::Conn> conn_;
  hookadmit::HookPeer peer_;
  const hookadmit::AnchorOverrides* anchors_;
  std::string policy_identity_;
  CodexHoldGateFn codex_gate_;
};

}  // namespace

hookverdict::ApprovalStep ApprovalStepFor(std::shared_ptr<ApprovalBrokerRuntime> rt,
                                          std::shared_ptr<hookverdict::Pipeline> pipeline, bool use_pack,
                                          std::shared_ptr<hooklistener::Intake> intake,
                                          std::shared_ptr<hookpipe::Conn> conn, const hookadmit::HookPeer& peer,
                                          CodexHoldGateFn codex_gate) {
  if (!rt || !pipeline || !rt->live()) return nullptr;
  return [rt, pipeline, use_pack, intake, conn, peer, codex_gate](PackFinding* f, const Event& e, const Verdict& s,
                                                                 const Verdict& p) {
    const std::string identity = (use_pack ? "pack:" : "legacy:") + pipeline->PolicyHashInForce();
    ConnRuntime view(rt, conn, peer, intake ? &intake->anchors : nullptr, identity);
    view.SetCodexGate(codex_gate);
    return hookverdict::ApprovalPackStep(view, pipeline->DegradedNativeAskCounter(), f, e, s, p);
  };
}

approval::RecheckResult RecheckWith(const hookverdict::Pipeline& pipeline, bool use_pack,
                                    const approval::RecheckInput& in) {
  approval::RecheckResult r;
  const std::string in_force = pipeline.PolicyHashInForce();
  if (use_pack && in_force.empty()) {
    r.err = Error("no active pack");
    return r;
  }
  Event e;
  e.platform = in.harness;
  e.session_id = in.session;
  e.tool_name = in.tool;
  e.tool_input = in.tool_input;
  e.cwd = in.cwd;
  if (const approval::RecheckContext* c = in.context.get()) {
    e.declared_command = c->declared_command;
    e.command_words = c->command_words;
    e.shell_opaque = c->shell_opaque;
    e.command_words_status = c->command_words_status;
    e.command_words_sha256 = c->command_words_sha256;
    e.resolved_programs = c->resolved_programs;
    e.resolved_programs_truncated = c->resolved_programs_truncated;
    e.canonical_paths = c->canonical_paths;
    e.inferred_paths = c->inferred_paths;
    e.home = c->home;
    e.phase = c->phase;
  }
  auto [v, f] = pipeline.PackVerdict(nullptr, e);
  r.policy_hash = f ? f->policy_hash : in_force;
  r.blocked = f && !f->res.policy_id.empty() && f->res.action == "block";
  return r;
}

void InstallApprovalStep(DaemonApp& app, hookverdict::PipelineJudges& judges,
                         std::shared_ptr<hookverdict::Pipeline> pipeline) {
  std::shared_ptr<ApprovalBrokerRuntime> rt = app.parts().approval_broker;
  if (!rt) return;
  const bool use_pack = app.config().policy_source.UsePack();
  rt->SetRecheck([pipeline, use_pack](const approval::RecheckInput& in) { return RecheckWith(*pipeline, use_pack, in); });
  rt->SetPolicyIdentity([pipeline, use_pack] { return (use_pack ? "pack:" : "legacy:") + pipeline->PolicyHashInForce(); });
  if (std::shared_ptr<packlife::ActivePack> ap = app.parts().active_pack) {
    rt->SetPackGeneration(std::shared_ptr<packlife::PackGeneration>(ap, &ap->generation()));
  }
  // The intake holds these judges: a weak reference, or the two would keep
  // each other (and the hub parts they reach) alive for ever.
  std::weak_ptr<hooklistener::Intake> weak_intake = app.parts().hook_lane.intake;
  CodexHoldGateFn codex_gate = app.parts().codex_hold_gate;
  judges.SetStepFor([rt, pipeline, use_pack, weak_intake, codex_gate](const std::shared_ptr<hookpipe::Conn>& conn,
                                                                      const hookadmit::HookPeer& peer) {
    return ApprovalStepFor(rt, pipeline, use_pack, weak_intake.lock(), conn, peer, codex_gate);
  });
}

}  // namespace tovra::daemon
