#include "internal/hookverdict/shapes.h"

#include <gtest/gtest.h>

namespace tovra::hookverdict {
namespace {

hookwire::Verdict V(std::string mode, std::string decision, std::vector<std::string> signals = {}) {
  hookwire::Verdict v;
  v.version = 1;
  v.mode = std::move(mode);
  v.decision = std::move(decision);
  v.scope_signals = std::move(signals);
  return v;
}

TEST(MergeVerdicts, BindingThenSeverityThenTheScopeVerdict) {
  struct Case {
    const char* name;
    hookwire::Verdict scope, pack;
    bool pack_wins;
  };
  const std::vector<Case> cases = {
      {"both allow: the scope verdict", V("shadow", "allow", {"s"}), V("shadow", "allow"), false},
      {"pack deny beats scope ask", V("enforce", "ask", {"s"}), V("enforce", "deny"), true},
      {"a tie of denies goes to scope", V("enforce", "deny", {"s"}), V("enforce", "deny"), false},
      {"only the binding one wins", V("shadow", "deny", {"s"}), V("enforce", "ask"), true},
      {"binding scope beats a shadow pack deny", V("enforce", "ask", {"s"}), V("shadow", "deny"), false},
      {"neither binding, pack more severe", V("shadow", "allow", {"s"}), V("shadow", "deny"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const hookwire::Verdict got = MergeVerdicts(c.scope, c.pack);
    EXPECT_EQ(got.decision, c.pack_wins ? c.pack.decision : c.scope.decision);
    EXPECT_EQ(got.mode, c.pack_wins ? c.pack.mode : c.scope.mode);
    EXPECT_EQ(got.scope_signals, std::vector<std::string>{"s"});
  }
  EXPECT_EQ(Severity(V("enforce", "deny")), 2);
  EXPECT_EQ(Severity(V("enforce", "ask")), 1);
  EXPECT_EQ(Severity(V("enforce", "Deny")), 0);
  EXPECT_FALSE(EnforcingObjection(V("Enforce", "deny")));
}

TEST(CheckInputFidelity, OnlyTopLevelTextsAndWholeObjectsCount) {
  const std::string marker(kTruncationMarker);
  struct Case {
    std::string input;
    bool object, cut;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"", false, false, ""},
      {"null", false, false, ""},
      {"[1,2]", false, true, "tool_input_unparsed"},
      {"\"text\"", false, true, "tool_input_unparsed"},
      {"{not json", false, true, "tool_input_unparsed"},
      {R"({"command":"ls"})", true, false, ""},
      {R"({"command":"ls )" + marker + R"("})", true, true, "value_cut"},
      {R"({"command":")" + marker + R"("})", true, true, "value_cut"},
      {R"({"outer":{"command":"ls )" + marker + R"("}})", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const InputFidelity f = CheckInputFidelity(c.input);
    EXPECT_EQ(f.object.has_value(), c.object);
    EXPECT_EQ(f.cut, c.cut);
    EXPECT_EQ(f.why, c.why);
  }
}

TEST(PackMessage, NamesTheRuleOrPolicyAndTheProvider) {
  cloud::EnforcementResult r;
  r.rule_id = "no-curl";
  r.policy_name = "Base";
  EXPECT_EQ(PackMessage("Bash", "deny", r),
            "this action (Bash) was blocked by your organization's security policy (rule no-curl). Nothing was "
            "executed. Your security team can grant an exemption.");
  r.inherited = true;
  r.origin = "partner:acme";
  EXPECT_EQ(PackMessage("Bash", "ask", r),
            "this action (Bash) requires your approval under your organization's security policy (rule no-curl).; set "
            "by your managed-service provider (acme); your administrators cannot change it");
  cloud::EnforcementResult p;
  p.policy_name = "Base";
  EXPECT_EQ(PackMessage("Read", "allow", p), "Read matched your organization's security policy (policy Base)");
  EXPECT_EQ(PackMessage("Read", "Ask", p), "Read matched your organization's security policy (policy Base)");
}

TEST(Platforms, CannotAskAndKnownPlatformsUseTheDeclaredPlatform) {
  hookwire::Event e;
  e.platform = "claude-code";
  e.declared_platform = "codex";
  e.platform_source = "peer_session";
  EXPECT_EQ(AdapterPlatform(e), "codex");
  EXPECT_TRUE(HookCannotAsk(e));
  e.platform_source.clear();
  EXPECT_FALSE(HookCannotAsk(e));
  EXPECT_TRUE(CannotAskPlatform("gemini-cli"));
  EXPECT_FALSE(CannotAskPlatform("codex"));
  EXPECT_EQ(KnownPlatform(""), "unknown");
  EXPECT_EQ(KnownPlatform("no-such-agent"), "unknown");
  EXPECT_EQ(KnownPlatform("vscode"), "unknown");
  EXPECT_EQ(KnownPlatform("claude-code"), "claude-code");
  EXPECT_EQ(HookDecision("quarantine").decision, "allow");
  EXPECT_FALSE(HookDecision("quarantine").recognised);
  EXPECT_EQ(HookDecision("require_approval").decision, "ask");
}

}  // namespace
}  // namespace tovra::hookverdict
