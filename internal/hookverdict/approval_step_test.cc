#include "internal/hookverdict/approval_step.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/hookverdict/shapes.h"

namespace tovra::hookverdict {
namespace {

using hooklistener::PackFinding;
using hookwire::Event;
using hookwire::Verdict;

class FakeRuntime final : public ApprovalRuntimeView {
 public:
  std::string surface = "tovra";
  bool compat = false;
  bool is_signed = true;
  ApprovalIdentity id{true, "alice", "3", 1000, 42, 7, ""};
  bool grant = false;
  Eligibility eligible{30000, ""};
  std::string reachable;  // empty: a person can be reached
  ApprovalIssue hold{"h-1", 30000, "d-1", std::nullopt, false};
  ApprovalIssue retry{"", 0, "", std::nullopt, false};
  bool has_remote = false;

  std::vector<std::string> calls;
  std::vector<ApprovalIssueMode> issued;
  std::vector<std::int64_t> waits;

  std::string Surface() const override { return surface; }
  bool CompatNativeAsk() const override { return compat; }
  bool Signed() const override { return is_signed; }
  ApprovalIdentity Identify() override { return id; }
  void NotePolicy() override { calls.push_back("note_policy"); }
  void InvalidateCodexTrust() override { calls.push_back("codex_trust"); }
  void ObservePost(const Event&) override { calls.push_back("observe_post"); }
  void RememberPre(const ApprovalIdentity&, const PackFinding&, const Event&) override {
    calls.push_back("remember_pre");
  }
  bool ConsumeGrant(const ApprovalIdentity&, const PackFinding&, const Event&) override { return grant; }
  Eligibility HoldEligible(const ApprovalIdentity&, const Event&) override { return eligible; }
  std::string HumanReachable(const ApprovalIdentity&) override { return reachable; }
  ApprovalIssue Issue(ApprovalIssueMode mode, const ApprovalIdentity&, const PackFinding&, const Event&,
                      std::int64_t wait_ms) override {
    issued.push_back(mode);
    waits.push_back(wait_ms);
    return mode == ApprovalIssueMode::kHold ? hold : retry;
  }
  bool HasRemote() const override { return has_remote; }
  Verdict RemoteVerdict(const ApprovalIdentity&, PackFinding&, const Event&) override {
    Verdict v = EnforcedDeny({"policy_pack"}, "remote held");
    v.hold = hookwire::Hold{"r-1", 5000, "rd"};
    return v;
  }
  Verdict RemoteUnavailable(PackFinding&, const Event&) override {
    return EnforcedDeny({"policy_pack"}, "remote unavailable");
  }
};

PackFinding RequireApproval() {
  PackFinding f;
  f.res.action = "require_approval";
  f.res.rule_id = "R1";
  f.policy_hash = "ph";
  return f;
}

Event Frame(std::string platform) {
  Event e;
  e.platform = platform;
  e.declared_platform = platform;
  e.tool_name = "Bash";
  e.tool_input = R"({"command":"rm -rf build"})";
  e.tool_use_id = "tu-1";
  e.hold_budget_ms = 60000;
  return e;
}

const std::string kBase = PackMessage("Bash", "ask", RequireApproval().res);
std::string Unavailable(std::string_view cause) { return UnavailableMessage(cause); }

TEST(ApprovalPackStepTest, Routes) {
  struct Case {
    std::string name;
    std::string platform;
    std::function<void(FakeRuntime&, Event&)> setup;
    std::string route;
    std::string decision;
    std::string message;
    bool held;
    std::vector<ApprovalIssueMode> issued;
  };
  const Verdict scope_allow = hookwire::Allow();
  const std::vector<Case> cases = {
      {"hold", "claude-code", [](FakeRuntime&, Event&) {}, "hold", "deny",
       kBase + " Nothing was executed. An approval request was sent to Tovra on this computer.", true,
       {ApprovalIssueMode::kHold}},
      {"grant", "claude-code", [](FakeRuntime& r, Event&) { r.grant = true; }, "grant", "allow", "", false, {}},
      {"grant even for a cannot-ask agent", "cursor", [](FakeRuntime& r, Event&) { r.grant = true; }, "grant",
       "allow", "", false, {}},
      {"retry for a cannot-ask agent", "cursor",
       [](FakeRuntime& r, Event&) { r.eligible = {0, "app_cannot_hold"}; }, "retry", "deny",
       kBase + " Nothing was executed. An approval request was sent to Tovra on this computer; if it is allowed "
               "there, retry this exact action (the approval is good for one use).",
       false, {ApprovalIssueMode::kRetry}},
      {"cannot ask: nobody reachable", "cursor",
       [](FakeRuntime& r, Event&) {
         r.eligible = {0, "app_cannot_hold"};
         r.reachable = "session_not_active_unlocked";
       },
       "cannot_ask", "deny", CannotAskMessage("Bash", RequireApproval().res), false, {}},
      {"cannot ask: no record signer", "cursor",
       [](FakeRuntime& r, Event&) {
         r.eligible = {0, "app_cannot_hold"};
         r.is_signed = false;
       },
       "cannot_ask", "deny", CannotAskMessage("Bash", RequireApproval().res), false, {}},
      {"cannot ask: retry refused", "cursor",
       [](FakeRuntime& r, Event&) {
         r.eligible = {0, "app_cannot_hold"};
         r.retry.err = Error("queue full");
         r.retry.queue_full = true;
       },
       "cannot_ask", "deny", CannotAskMessage("Bash", RequireApproval().res), false, {ApprovalIssueMode::kRetry}},
      {"unavailable: known cause", "claude-code",
       [](FakeRuntime& r, Event&) { r.eligible = {0, "breaker_tripped"}; }, "approval_unavailable", "deny",
       Unavailable("the approval circuit breaker is tripped for this agent"), false, {}},
      {"unavailable: unknown cause", "claude-code", [](FakeRuntime& r, Event&) { r.eligible = {0, "odd"}; },
       "approval_unavailable", "deny", Unavailable("hold refused (odd)"), false, {}},
      {"unavailable: broker issued no hold", "claude-code",
       [](FakeRuntime& r, Event&) { r.hold = {"", 0, "", Error("store closed"), false}; }, "approval_unavailable",
       "deny", Unavailable("the approval broker could not issue a hold"), false, {ApprovalIssueMode::kHold}},
      {"misconfigured surface", "claude-code", [](FakeRuntime& r, Event&) { r.surface = "tray"; },
       "approval_unavailable", "deny",
       Unavailable("the approval surface is misconfigured (approval.surface)"), false, {}},
      {"tool input too large", "claude-code",
       [](FakeRuntime&, Event& e) { e.tool_input = R"({"c":")" + std::string(69992, 'x') + R"("})"; },
       "approval_unavailable", "deny",
       Unavailable("the call's tool input is too large for an approval (70000 bytes encoded, limit 65536)"), false,
       {}},
      {"native ask with compat and no budget", "claude-code",
       [](FakeRuntime& r, Event& e) {
         r.compat = true;
         r.eligible = {0, "no_hold_budget"};
         e.hold_budget_ms = 0;
       },
       "", "ask", kBase, false, {}},
      {"codex is not degraded to a native ask", "codex",
       [](FakeRuntime& r, Event& e) {
         r.compat = true;
         r.eligible = {0, "no_hold_budget"};
         e.hold_budget_ms = 0;
       },
       "approval_unavailable", "deny", Unavailable(ApprovalUnavailableCause("no_hold_budget")), false, {}},
      {"remote surface holds", "claude-code",
       [](FakeRuntime& r, Event&) {
         r.surface = "remote";
         r.has_remote = true;
       },
       "hold", "deny", "remote held", true, {}},
      {"remote surface unavailable", "claude-code", [](FakeRuntime& r, Event&) { r.surface = "remote"; }, "", "deny",
       "remote unavailable", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt;
    Event e = Frame(c.platform);
    c.setup(rt, e);
    PackFinding f = RequireApproval();
    NativeAskCounter asks{0};
    const Verdict pack_v = EnforcedAsk({"policy_pack"}, kBase);
    const Verdict v = ApprovalPackStep(rt, asks, &f, e, scope_allow, pack_v);
    EXPECT_EQ(f.approval, c.route);
    EXPECT_EQ(v.decision, c.decision);
    if (!c.message.empty() || c.decision != "allow") EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(v.hold.has_value(), c.held);
    EXPECT_EQ(rt.issued, c.issued);
    EXPECT_EQ(asks.load(), c.decision == "ask" ? 1u : 0u);
    if (c.decision == "deny" && c.route != "hold") EXPECT_EQ(v.mode, "enforce");
  }
}

TEST(ApprovalPackStepTest, HoldCarriesTheIssuedHoldAndRemembersTheCall) {
  FakeRuntime rt;
  rt.eligible = {45000, ""};
  rt.hold = {"hold-9", 45000, "digest-9", std::nullopt, false};
  PackFinding f = RequireApproval();
  NativeAskCounter asks{0};
  const Verdict v = ApprovalPackStep(rt, asks, &f, Frame("claude-code"), hookwire::Allow(),
                                     EnforcedAsk({"policy_pack"}, kBase));
  ASSERT_TRUE(v.hold);
  EXPECT_EQ(*v.hold, (hookwire::Hold{"hold-9", 45000, "digest-9"}));
  EXPECT_EQ(v.reasons, std::vector<std::string>{"policy_pack"});
  EXPECT_EQ(rt.waits, std::vector<std::int64_t>{45000});
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"note_policy", "remember_pre"}));
}

TEST(ApprovalPackStepTest, RetryAsksForOneHour) {
  FakeRuntime rt;
  rt.eligible = {0, "app_cannot_hold"};
  PackFinding f = RequireApproval();
  NativeAskCounter asks{0};
  (void)ApprovalPackStep(rt, asks, &f, Frame("cursor"), hookwire::Allow(), EnforcedAsk({"policy_pack"}, kBase));
  EXPECT_EQ(rt.waits, std::vector<std::int64_t>{3600000});
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"note_policy", "remember_pre"}));
}

TEST(ApprovalPackStepTest, PassesThroughWhatItDoesNotHold) {
  struct Case {
    std::string name;
    Verdict scope_v;
    Verdict pack_v;
    std::string action;
    std::string phase;
    std::string platform;
    std::vector<std::string> calls;
    std::string route;
  };
  Verdict shadow_ask = EnforcedAsk({"policy_pack"}, kBase);
  shadow_ask.mode = "shadow";
  const Verdict enforced_ask = EnforcedAsk({"policy_pack"}, kBase);
  const Verdict scope_deny = EnforcedDeny({"scope"}, "out of scope");
  const std::vector<Case> cases = {
      {"shadow ask", hookwire::Allow(), shadow_ask, "require_approval", "", "claude-code", {}, ""},
      {"other action", hookwire::Allow(), enforced_ask, "block", "", "claude-code", {}, ""},
      {"post frame", hookwire::Allow(), enforced_ask, "require_approval", "post", "claude-code", {"observe_post"}, ""},
      {"scope objection", scope_deny, enforced_ask, "require_approval", "", "claude-code", {"note_policy"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt;
    rt.surface = "remote";  // an objecting scope takes the local rule even so
    rt.has_remote = true;
    Event e = Frame(c.platform);
    e.phase = c.phase;
    PackFinding f = RequireApproval();
    f.res.action = c.action;
    NativeAskCounter asks{0};
    const Verdict v = ApprovalPackStep(rt, asks, &f, e, c.scope_v, c.pack_v);
    EXPECT_EQ(v, c.pack_v);
    EXPECT_EQ(f.approval, c.route);
    EXPECT_EQ(rt.calls, c.calls);
    EXPECT_TRUE(rt.issued.empty());
  }
  // A cannot-ask agent under an objecting scope gets the cannot-ask deny.
  FakeRuntime rt;
  PackFinding f = RequireApproval();
  NativeAskCounter asks{0};
  const Verdict v = ApprovalPackStep(rt, asks, &f, Frame("cursor"), scope_deny, enforced_ask);
  EXPECT_EQ(f.approval, "cannot_ask");
  EXPECT_EQ(v.message, CannotAskMessage("Bash", f.res));
  // No finding at all.
  EXPECT_EQ(ApprovalPackStep(rt, asks, nullptr, Frame("claude-code"), hookwire::Allow(), enforced_ask), enforced_ask);
}

TEST(ApprovalPackStepTest, CodexSessionStartClearsTheTrustCache) {
  FakeRuntime rt;
  Event e = Frame("codex");
  e.tool_name = "agent:Lifecycle:SessionStart";
  NativeAskCounter asks{0};
  (void)ApprovalPackStep(rt, asks, nullptr, e, hookwire::Allow(), hookwire::Allow());
  EXPECT_EQ(rt.calls, std::vector<std::string>{"codex_trust"});
}

TEST(ApprovalUnavailableCauseTest, Texts) {
  EXPECT_EQ(ApprovalUnavailableCause(""), "the approval broker could not issue a hold");
  EXPECT_EQ(ApprovalUnavailableCause("no_tool_use_id"), "the call carries no tool_use_id");
  EXPECT_EQ(ApprovalUnavailableCause("session_not_active_unlocked"), "this session is not active and unlocked");
  EXPECT_EQ(ApprovalUnavailableCause("weird"), "hold refused (weird)");
}

TEST(ApprovalToolInputCapCauseTest, Limit) {
  const auto input = [](std::size_t total) { return R"({"c":")" + std::string(total - 8, 'x') + R"("})"; };
  EXPECT_EQ(ApprovalToolInputCapCause(input(65536)), "");
  EXPECT_EQ(ApprovalToolInputCapCause(input(65537)),
            "the call's tool input is too large for an approval (65537 bytes encoded, limit 65536)");
  // Whitespace does not count: the input is compacted first.
  EXPECT_EQ(ApprovalToolInputCapCause("{\"c\" :  \"" + std::string(65520, 'x') + "\"   }"), "");
  EXPECT_EQ(ApprovalToolInputCapCause(""), "");
}

}  // namespace
}  // namespace tovra::hookverdict
