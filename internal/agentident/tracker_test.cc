#include "internal/agentident/tracker.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::agentident {
namespace {

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'780'000'000));

class FakeSource final : public ProcSource {
 public:
  std::map<std::int64_t, Proc> procs;
  mutable int lookups = 0;
  Proc& Add(std::int64_t pid, std::int64_t ppid, std::string exe, std::int64_t start = 1000) {
    Proc& p = procs[pid];
    p.PID = pid;
    p.PPID = ppid;
    p.Exe = std::move(exe);
    p.StartUs = start;
    return p;
  }
  std::vector<Proc> Children(std::int64_t) const override { return {}; }
  std::optional<Proc> Lookup(std::int64_t pid) const override {
    ++lookups;
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : std::optional<Proc>(it->second);
  }
};

struct Env {
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  TimePoint now = kT0;
  std::vector<Adoption> adopted;
  Tracker tracker{src, [this](const Adoption& a) { adopted.push_back(a); }, [this] { return now; }};

  Env() {
    src->Add(1, 0, "/sbin/launchd", 0);
    src->Add(100, 1, "/Applications/Terminal.app/Contents/MacOS/Terminal");
  }
  // An agent signed as Claude Code, started from the terminal.
  Proc& Agent(std::int64_t pid) {
    Proc& p = src->Add(pid, 100, "/usr/local/bin/claude");
    p.TeamID = "Q6L2SF6YDW";
    p.SigningID = "com.anthropic.claude-code";
    return p;
  }
  Contact C(std::int64_t pid, std::string host = "api.anthropic.com") {
    Contact c;
    c.PID = pid;
    c.Host = std::move(host);
    c.Lane = "netfilter";
    return c;
  }
};

TEST(TrackerTest, ContactOutcomes) {
  Env e;
  EXPECT_EQ(e.tracker.ObserveContact(e.C(500, "example.com")).second, "not_model_host");
  EXPECT_TRUE(e.tracker.Counters().empty());
  EXPECT_EQ(e.tracker.ObserveContact(e.C(1)).second, "no_pid");
  auto adv = e.C(500);
  adv.Lane = "fwdproxy_port_lookup";
  EXPECT_EQ(e.tracker.ObserveContact(adv).second, "advisory_lane");
  EXPECT_EQ(e.tracker.ObserveContact(e.C(999)).second, "unresolved");
  auto c = e.tracker.Counters();
  EXPECT_EQ(c["contacts"], 3u);
  EXPECT_EQ(c["no_pid"], 1u);
  EXPECT_EQ(c["advisory_lane"], 1u);
  EXPECT_EQ(c["unresolved"], 1u);
}

TEST(TrackerTest, AdoptRefreshAndTalkerReuse) {
  Env e;
  e.Agent(200);
  e.src->Add(201, 200, "/usr/local/bin/node");
  auto [a, o] = e.tracker.ObserveContact(e.C(201));
  EXPECT_EQ(o, "adopted");
  EXPECT_EQ(a.Key.RootPID, 200);
  EXPECT_EQ(a.Tier, "labelled");
  EXPECT_EQ(a.Label.Platform, "claude-code");
  EXPECT_EQ(a.Provider, "anthropic");
  ASSERT_EQ(e.adopted.size(), 1u);

  auto [r, o2] = e.tracker.ObserveContact(e.C(201));
  EXPECT_EQ(o2, "refreshed");
  EXPECT_EQ(r.Contacts, 2);

  e.src->procs[201].StartUs = 5555;  // the talker's pid was reused
  EXPECT_EQ(e.tracker.ObserveContact(e.C(201)).second, "refreshed");  // resolved afresh onto the same root
  auto c = e.tracker.Counters();
  EXPECT_EQ(c["talker_gone"], 1u);
  EXPECT_EQ(c["adopted"], 1u);
  EXPECT_EQ(c["tier:labelled"], 1u);
}

TEST(TrackerTest, NegativeCacheKeyedByChatFlag) {
  Env e;
  Proc& safari = e.src->Add(300, 100, "/Applications/Safari.app/Contents/MacOS/Safari");
  safari.IsPlatformBinary = true;
  safari.SigningID = "com.apple.Safari";
  EXPECT_EQ(e.tracker.ObserveContact(e.C(300, "claude.ai")).second, "excluded");
  const int after_first = e.src->lookups;
  EXPECT_EQ(e.tracker.ObserveContact(e.C(300, "claude.ai")).second, "excluded");
  EXPECT_EQ(e.tracker.Counters()["negative_cached"], 1u);
  EXPECT_LE(e.src->lookups - after_first, 1);  // only the start-time check, no resolution
  e.now += std::chrono::seconds(61);  // expired: resolved again
  EXPECT_EQ(e.tracker.ObserveContact(e.C(300, "claude.ai")).second, "excluded");
  EXPECT_EQ(e.tracker.Counters()["negative_cached"], 1u);
  // An API host is another key: resolved again, and Safari may talk to it.
  EXPECT_EQ(e.tracker.ObserveContact(e.C(300, "api.anthropic.com")).second, "adopted");
  auto ex = e.tracker.Exclusions();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].Hits, 2u);
  EXPECT_EQ(e.tracker.Counters()["excluded:apple_platform_binary"], 2u);
}

TEST(TrackerTest, ExclusionListIsBounded) {
  Env e;
  for (std::int64_t pid = 400; pid < 433; ++pid) {
    Proc& p = e.src->Add(pid, 100, "/System/Library/x" + std::to_string(pid));
    p.IsPlatformBinary = true;
    e.tracker.ObserveContact(e.C(pid));
  }
  auto ex = e.tracker.Exclusions();
  ASSERT_EQ(ex.size(), 32u);
  EXPECT_EQ(ex.front().RootPID, 401);
}

TEST(TrackerTest, CapAndReap) {
  Env e;
  for (std::int64_t pid = 1000; pid < 1000 + 512; ++pid) {
    e.src->Add(pid, 100, "/opt/agent/a");
    ASSERT_EQ(e.tracker.ObserveContact(e.C(pid)).second, "adopted");
  }
  e.src->Add(5000, 100, "/opt/agent/a");
  EXPECT_EQ(e.tracker.ObserveContact(e.C(5000)).second, "capped");
  EXPECT_EQ(e.tracker.Snapshot().size(), 512u);
  e.src->procs.erase(1003);
  EXPECT_EQ(e.tracker.ObserveContact(e.C(5000)).second, "adopted");
  EXPECT_EQ(e.tracker.Counters()["root_gone"], 1u);
  EXPECT_EQ(e.tracker.Counters()["capped"], 1u);
}

TEST(TrackerTest, ExitedAndReap) {
  Env e;
  e.src->Add(200, 100, "/opt/agent/a");
  e.src->Add(201, 200, "/opt/agent/worker");
  e.tracker.ObserveContact(e.C(201));
  e.tracker.Exited(201);  // still alive: nothing
  EXPECT_EQ(e.tracker.ObserveContact(e.C(201)).second, "refreshed");
  e.src->procs.erase(201);
  e.tracker.Exited(201);
  EXPECT_EQ(e.tracker.Snapshot().size(), 1u);
  EXPECT_EQ(e.tracker.Counters()["root_gone"], 0u);
  e.src->procs.erase(200);
  auto gone = e.tracker.Reap();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Key.RootPID, 200);
  EXPECT_TRUE(e.tracker.Snapshot().empty());
}

TEST(TrackerTest, SnapshotOrder) {
  Env e;
  e.src->Add(300, 100, "/opt/a");
  e.src->Add(200, 100, "/opt/a");
  e.tracker.ObserveContact(e.C(300));
  e.tracker.ObserveContact(e.C(200));
  auto s = e.tracker.Snapshot();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Key.RootPID, 200);
}

HookFrame GoodFrame(const Proc& anchor) {
  HookFrame f;
  f.DeclaredPlatform = "claude-code";
  f.Vouched = true;
  f.Anchor = anchor;
  f.Sender = anchor;
  f.ManagedHook = true;
  return f;
}

TEST(TrackerTest, HookFramesPromoteOnceAndRefuseByTheirRules) {
  Env e;
  Proc& agent = e.Agent(200);
  e.src->Add(201, 200, "/usr/local/bin/node");
  e.tracker.ObserveContact(e.C(200));

  auto un = e.tracker.PromoteHookedFrame(999, GoodFrame(agent));
  EXPECT_EQ(un.refusal, "untracked");
  EXPECT_TRUE(un.tree.Tree.IsZero());

  auto bad = GoodFrame(agent);
  bad.ManagedHook = false;
  auto r1 = e.tracker.PromoteHookedFrame(200, bad);
  EXPECT_EQ(r1.refusal, "hook_unmanaged");
  EXPECT_TRUE(r1.tree.FirstFrame);
  EXPECT_EQ(r1.tier, "labelled");

  auto r2 = e.tracker.PromoteHookedFrame(200, GoodFrame(agent));
  EXPECT_EQ(r2.tier, "hooked");
  EXPECT_EQ(r2.refusal, "");
  EXPECT_FALSE(r2.tree.FirstFrame);
  e.tracker.PromoteHookedFrame(200, GoodFrame(agent));
  auto c = e.tracker.Counters();
  EXPECT_EQ(c["tier:hooked"], 1u);
  EXPECT_EQ(c["hook_frames"], 3u);
  EXPECT_EQ(c["hook_tier_refused:untracked"], 1u);
  EXPECT_EQ(c["hook_frames_untracked"], 1u);
  EXPECT_EQ(c["hook_tier_refused:hook_unmanaged"], 1u);

  // A talker of the tree that is not its root.
  e.tracker.ObserveContact(e.C(201));
  Proc talker = e.src->procs[201];
  talker.TeamID = agent.TeamID;
  talker.SigningID = agent.SigningID;
  EXPECT_EQ(e.tracker.PromoteHookedFrame(201, GoodFrame(talker)).refusal, "anchor_not_root");
}

TEST(TrackerTest, PathLabelledTreeIsUnbound) {
  Env e;
  Proc& p = e.src->Add(200, 100, "/usr/local/share/claude/bin/claude");
  e.tracker.ObserveContact(e.C(200));
  ASSERT_EQ(e.tracker.Snapshot().at(0).Tier, "unlabelled");
  Proc signed_anchor = p;
  signed_anchor.TeamID = "Q6L2SF6YDW";
  signed_anchor.SigningID = "com.anthropic.claude-code";
  EXPECT_EQ(e.tracker.PromoteHookedFrame(200, GoodFrame(signed_anchor)).refusal, "tree_label_unbound");
}

TEST(TrackerTest, TierAndSenderTests) {
  Proc anchor;
  anchor.PID = 200;
  anchor.TeamID = "Q6L2SF6YDW";
  anchor.SigningID = "com.anthropic.claude-code";
  Proc hook;
  hook.PID = 300;
  hook.TeamID = "TOVRA0TEAM";
  hook.SigningID = "com.tovra.tovra-hook";
  Proc shell;
  shell.PID = 250;
  shell.IsPlatformBinary = true;
  shell.SigningID = "com.apple.zsh";
  Proc teamed_shell = shell;
  teamed_shell.TeamID = "X";

  struct Case {
    std::string name;
    std::function<void(HookFrame&)> edit;
    AgentLabel label;
    std::string want;
  };
  const AgentLabel none;
  const std::vector<Case> cases = {
      {"ok", [](HookFrame&) {}, none, ""},
      {"unvouched", [](HookFrame& f) { f.Vouched = false; }, none, "unvouched"},
      {"unknown", [](HookFrame& f) { f.DeclaredPlatform = "unknown"; }, none, "unknown_platform"},
      {"unsigned", [](HookFrame& f) { f.Anchor.SigningID.clear(); }, none, "unsigned"},
      {"mismatch", [](HookFrame& f) { f.Anchor.SigningID = "com.other"; }, none, "signature_mismatch"},
      {"label", [](HookFrame&) {}, AgentLabel{"codex", "Codex", "path", "/x", ""}, "label_mismatch"},
      {"sender pid", [](HookFrame& f) { f.Sender.PID = 1; }, none, "sender_unverified"},
      {"self with via", [&](HookFrame& f) { f.Via = {shell}; }, none, "sender_unverified"},
      {"hook via two shells", [&](HookFrame& f) { f.Sender = hook, f.Via = {shell, shell}; }, none, ""},
      {"hook via three shells", [&](HookFrame& f) { f.Sender = hook, f.Via = {shell, shell, shell}; }, none,
       "sender_chain"},
      {"hook via teamed shell", [&](HookFrame& f) { f.Sender = hook, f.Via = {teamed_shell}; }, none, "sender_chain"},
      {"stranger", [](HookFrame& f) { f.Sender.PID = 777, f.Sender.TeamID = "Z"; }, none, "sender_unverified"},
  };
  for (const auto& c : cases) {
    HookFrame f = GoodFrame(anchor);
    c.edit(f);
    EXPECT_EQ(HookTierTest(f, c.label), c.want) << c.name;
  }
}

TEST(TrackerTest, LiveSourceAdoptsNothing) {
  Tracker t(std::make_shared<LiveSource>(), nullptr);
  Contact c;
  c.PID = 4242;
  c.Host = "api.anthropic.com";
  EXPECT_EQ(t.ObserveContact(c).second, "unresolved");
  EXPECT_EQ(t.PromoteHookedFrame(4242, HookFrame{}).refusal, "untracked");
  t.CountHookFrameOffTree("container");
  t.CountHookFrameOffTree("weird");
  auto counts = t.Counters();
  EXPECT_EQ(counts["hook_frames_container"], 1u);
  EXPECT_EQ(counts["hook_frames_off_tree_unknown"], 1u);
}

}  // namespace
}  // namespace tovra::agentident
