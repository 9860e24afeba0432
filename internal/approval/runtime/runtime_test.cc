#include <gtest/gtest.h>

#include <map>

#include "internal/approval/runtime/eligibility.h"
#include "internal/approval/runtime/match_class.h"
#include "internal/approval/runtime/pre_table.h"
#include "internal/approval/runtime/settings.h"

namespace tovra::approval::runtime {
namespace {

using namespace std::chrono_literals;

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResolveSettingsTest, Table) {
  struct Case {
    std::string name;
    std::optional<cloud::ApprovalConfig> cfg;
    std::map<std::string, std::string> env;
    Settings want;
  };
  const Settings def;
  const auto with = [&](auto f) {
    Settings s = def;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, {}, def},
      {"env turns on over the file", cloud::ApprovalConfig{.enabled = false}, {{"TOVRA_APPROVAL_BROKER", "  YES "}},
       def},
      {"env turns off", cloud::ApprovalConfig{.enabled = true}, {{"TOVRA_APPROVAL_BROKER", "off"}},
       with([](Settings& s) { s.enabled = false; })},
      {"other word keeps the file", cloud::ApprovalConfig{.enabled = false}, {{"TOVRA_APPROVAL_BROKER", "maybe"}},
       with([](Settings& s) { s.enabled = false; })},
      {"empty word keeps the file", cloud::ApprovalConfig{.enabled = false}, {{"TOVRA_APPROVAL_BROKER", ""}},
       with([](Settings& s) { s.enabled = false; })},
      {"surface Tovra", cloud::ApprovalConfig{.surface = " Tovra "}, {}, def},
      {"surface harness", cloud::ApprovalConfig{.surface = "harness"}, {},
       with([](Settings& s) { s.surface = "unknown"; })},
      {"surface remote is not configurable", cloud::ApprovalConfig{.surface = "remote"}, {},
       with([](Settings& s) { s.surface = "unknown"; })},
      {"hold 5", cloud::ApprovalConfig{.hold_seconds = 5}, {}, with([](Settings& s) { s.hold_seconds = 15; })},
      {"hold 600", cloud::ApprovalConfig{.hold_seconds = 600}, {}, with([](Settings& s) { s.hold_seconds = 120; })},
      {"hold -3", cloud::ApprovalConfig{.hold_seconds = -3}, {}, with([](Settings& s) { s.hold_seconds = 15; })},
      {"hold 0", cloud::ApprovalConfig{.hold_seconds = 0}, {}, def},
      {"booleans present false",
       cloud::ApprovalConfig{.guidance = false, .lock_screen_redaction = false, .compat_native_ask = true}, {},
       with([](Settings& s) {
         s.guidance = false;
         s.lock_screen_redaction = false;
         s.compat_native_ask = true;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveSettings(c.cfg ? &*c.cfg : nullptr, Env(c.env)), c.want);
  }
}

hookwire::Event Frame(std::string platform, std::int64_t budget) {
  hookwire::Event e;
  e.platform = std::move(platform);
  e.tool_use_id = "tu-1";
  e.hold_budget_ms = budget;
  return e;
}

EligibilityFacts Reachable() {
  EligibilityFacts f;
  f.signed_rows = true;
  f.identified = true;
  f.console_user = "alice";
  f.os_session = "3";
  f.deliverable_helper = [](std::string_view u, std::string_view s) { return u == "alice" && s == "3"; };
  f.active_unlocked = [](std::string_view s) { return s == "3"; };
  f.breaker_tripped = [](std::string_view, std::string_view) { return false; };
  f.held_count = [](std::string_view) { return 0; };
  return f;
}

TEST(HoldEligibleTest, CausesInOrderAndTheWindow) {
  struct Case {
    std::string name;
    std::function<void(EligibilityFacts&, hookwire::Event&)> setup;
    Eligibility want;
  };
  const std::vector<Case> cases = {
      {"held", [](auto&, auto&) {}, {60000, ""}},
      {"no signer comes before everything",
       [](EligibilityFacts& f, hookwire::Event& e) {
         f.signed_rows = false;
         e.hold_budget_ms = 0;
         f.identified = false;
       },
       {0, "no_record_signer"}},
      {"no budget", [](auto&, hookwire::Event& e) { e.hold_budget_ms = 0; }, {0, "no_hold_budget"}},
      {"post frame", [](auto&, hookwire::Event& e) { e.phase = "post"; }, {0, "app_cannot_hold"}},
      {"cursor", [](auto&, hookwire::Event& e) { e.platform = "cursor"; }, {0, "app_cannot_hold"}},
      {"no tool use id", [](auto&, hookwire::Event& e) { e.tool_use_id.clear(); }, {0, "no_tool_use_id"}},
      {"unidentified", [](EligibilityFacts& f, auto&) { f.identified = false; }, {0, "peer_unidentified"}},
      {"codex gate", [](EligibilityFacts& f, auto&) { f.codex_gate = [] { return std::string("codex_untrusted"); }; },
       {0, "codex_untrusted"}},
      {"no helper", [](EligibilityFacts& f, auto&) { f.deliverable_helper = nullptr; }, {0, "no_deliverable_helper"}},
      {"locked", [](EligibilityFacts& f, auto&) { f.active_unlocked = [](std::string_view) { return false; }; },
       {0, "session_not_active_unlocked"}},
      {"breaker",
       [](EligibilityFacts& f, auto&) {
         f.breaker_tripped = [](std::string_view u, std::string_view h) { return u == "alice" && h == "claude-code"; };
       },
       {0, "breaker_tripped"}},
      {"three held", [](EligibilityFacts& f, auto&) { f.held_count = [](std::string_view) { return 3; }; },
       {0, "session_held_cap"}},
      {"two held", [](EligibilityFacts& f, auto&) { f.held_count = [](std::string_view) { return 2; }; },
       {60000, ""}},
      {"budget 1000", [](auto&, hookwire::Event& e) { e.hold_budget_ms = 1000; }, {0, "budget_leaves_no_window"}},
      {"budget 1001", [](auto&, hookwire::Event& e) { e.hold_budget_ms = 1001; }, {1, ""}},
      {"hold 120 s", [](EligibilityFacts& f, auto&) { f.hold_seconds = 120; }, {89000, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EligibilityFacts f = Reachable();
    hookwire::Event e = Frame("claude-code", 90000);
    c.setup(f, e);
    const Eligibility got = HoldEligible(f, e);
    EXPECT_EQ(got.cause, c.want.cause);
    EXPECT_EQ(got.wait_ms, c.want.wait_ms);
  }
}

TEST(HoldMatchClassTest, Table) {
  struct Case {
    std::vector<std::string> matched_on;
    std::vector<std::vector<std::string>> hold;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"script_file:pipeline"}, {{"a:dyn"}}, "script_file"},
      {{}, {{"cmd:opaque:x"}, {"cmd:y:dyn"}}, "opaque"},
      {{}, {{"cmd:y:dyn"}, {"cmd:rm"}}, "dyn"},
      {{}, {{"script_file:command_words", "cmd:opaque:x"}}, ""},
      {{}, {{"cmd:rm"}}, "literal"},
      {{}, {{"tool_type:unclassified"}}, "opaque"},
      {{}, {{"cmd:status:cut"}}, "opaque"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    cloud::EnforcementResult r;
    r.matched_on = c.matched_on;
    r.hold_matched_on = c.hold;
    EXPECT_EQ(HoldMatchClass(r), c.want);
  }
}

TEST(PreTableTest, RememberFindAndEviction) {
  PreTable t;
  const auto now = std::chrono::system_clock::now();
  t.Remember("", PreEntry{.at = now});
  EXPECT_EQ(t.Size(), 0u);
  for (std::size_t i = 0; i < kPreTableCap; ++i) t.Remember("id-" + std::to_string(i), PreEntry{.at = now});
  t.Remember("late", PreEntry{.rule_id = "R", .at = now});
  EXPECT_EQ(t.Size(), kPreTableCap);  // exactly one other entry went
  ASSERT_TRUE(t.Find("late"));
  EXPECT_EQ(t.Find("late")->rule_id, "R");
  EXPECT_TRUE(t.Find("late"));  // finding does not remove

  PreTable aged;
  for (std::size_t i = 0; i < kPreTableCap; ++i) {
    aged.Remember("id-" + std::to_string(i), PreEntry{.at = i % 2 == 0 ? now - 11min : now});
  }
  aged.Remember("late", PreEntry{.at = now});
  EXPECT_EQ(aged.Size(), kPreTableCap / 2 + 1);
}

TEST(PostVerifiedTest, Table) {
  const PreEntry pre{.anchor = 40, .uid = 0x100003};
  EXPECT_TRUE(PostVerified(pre, "", true, 0x100003));
  EXPECT_FALSE(PostVerified(pre, "container", true, 0x100003));
  EXPECT_FALSE(PostVerified(pre, "", false, 0x100003));
  EXPECT_FALSE(PostVerified(pre, "", true, 0x100004));
  EXPECT_FALSE(PostVerified(PreEntry{.anchor = 0, .uid = 0x100003}, "", true, 0x100003));
}

}  // namespace
}  // namespace tovra::approval::runtime
