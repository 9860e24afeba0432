#include "internal/agentident/roles.h"

#include <map>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/own_child.h"

namespace tovra::agentident {
namespace {

using ::testing::ElementsAre;

// A process table given by the test.
class FakeSource final : public ProcSource {
 public:
  Proc& Add(std::int64_t pid, std::int64_t ppid, std::string exe, std::vector<std::string> args = {}) {
    Proc& p = procs_[pid];
    p.PID = pid;
    p.PPID = ppid;
    p.Exe = std::move(exe);
    p.Args = std::move(args);
    return p;
  }
  std::vector<Proc> Children(std::int64_t pid) const override {
    std::vector<Proc> out;
    for (const auto& [k, p] : procs_) {
      if (p.PPID == pid && k != pid) out.push_back(p);
    }
    return out;
  }
  std::optional<Proc> Lookup(std::int64_t pid) const override {
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::int64_t, Proc> procs_;
};

Proc P(std::string exe, std::vector<std::string> args = {}, std::int64_t ppid = 500, SessionState s = 0) {
  Proc p;
  p.PID = 900;
  p.PPID = ppid;
  p.Exe = std::move(exe);
  p.Args = std::move(args);
  p.Session = s;
  return p;
}

TEST(RolesTest, ShellPrompts) {
  struct Case {
    Proc p;
    bool prompt;
  };
  const std::vector<Case> cases = {
      {P("/bin/zsh", {"-zsh"}), true},
      {P("/bin/bash", {"bash", "-c", "ls"}), false},
      {P("/bin/bash", {"bash", "-il"}), true},
      {P("/bin/bash", {"bash", "--norc", "script.sh"}), false},
      {P("/bin/bash", {"bash", "--"}), false},
      {P("/bin/bash", {"bash", "--login"}), true},
      {P("/bin/bash", {"bash"}), true},
      {P("", {"-fish"}), true},
      {P("/usr/bin/python3", {"python3"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsShellPrompt(c.p), c.prompt) << c.p.Exe << " " << (c.p.Args.size() > 1 ? c.p.Args[1] : "");
  }
}

TEST(RolesTest, ClassifyRole) {
  Proc init = P("/whatever");
  init.PID = 1;
  struct Case {
    Proc p;
    std::vector<Proc> children;
    std::string role;
  };
  const std::vector<Case> cases = {
      {init, {}, "launchd"},
      {P("/bin/zsh", {"-zsh"}, 500, 1), {}, "login_shell"},
      {P("/bin/zsh", {"-zsh"}, 500, 0), {}, "ordinary"},
      {P("/usr/sbin/sshd"), {}, "sshd"},
      {P("/usr/libexec/sshd-session"), {}, "sshd"},
      {P("/opt/bin/tmux"), {}, "multiplexer"},
      {P("/usr/bin/login"), {}, "terminal"},
      {P("/Applications/iTerm.app/Contents/MacOS/iTerm2"), {}, "terminal"},
      {P("/Applications/X.app/Contents/MacOS/iTermServer-3"), {}, "terminal"},
      {P("/Applications/A.app/Contents/Helpers/disclaimer"), {}, "app_launcher"},
      {P("/a/Code Helper", {"x", "--type=renderer"}), {}, "electron_renderer"},
      {P("/a/Code Helper", {"x", "--type=gpu-process"}), {}, "electron_gpu"},
      {P("/a/Code Helper", {"x", "--type=utility", "--utility-sub-type=node.mojom.NodeService"}), {}, "electron_pty_host"},
      {P("/a/Code Helper (Plugin).app/Contents/MacOS/x", {"x", "--type=utility", "--utility-sub-type=node.mojom.NodeService"}),
       {}, "electron_plugin_host"},
      {P("/a/h", {"x", "--type=utility", "--utility-sub-type=network.mojom.NetworkService"}), {}, "electron_network_service"},
      {P("/a/h", {"x", "--type=utility", "--utility-sub-type=other"}), {}, "electron_utility"},
      {P("/a/h", {"x", "--type=zygote"}), {}, "electron_utility"},
      {P("/a/h", {"x", "--type="}), {}, "ordinary"},
      {P("/Applications/Foo.app/Contents/MacOS/Foo", {}, 1), {}, "app_main"},
      {P("/Applications/Foo.app/Contents/MacOS/Foo", {}, 500), {}, "ordinary"},
      {P("/Applications/Foo.app/Contents/Frameworks/B.app/Contents/MacOS/B", {}, 1), {}, "ordinary"},
      {P("/Users/u/Applications/Foo.app/Contents/MacOS/Foo", {}, 0), {}, "app_main"},
      {P("/opt/ide/ide"), {P("/bin/zsh", {"-zsh"}, 900, 1)}, "electron_pty_host"},
      {P("/usr/bin/node"), {}, "ordinary"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyRole(c.children, c.p).str(), c.role) << c.p.Exe;
}

TEST(RolesTest, RoleSets) {
  struct Case {
    std::string role;
    bool boundary, talker, hosts;
  };
  const std::vector<Case> cases = {
      {"launchd", true, false, true},       {"sshd", true, true, true},
      {"terminal", true, true, true},       {"multiplexer", true, true, true},
      {"app_main", true, true, true},       {"electron_pty_host", true, true, true},
      {"login_shell", true, false, false},  {"app_launcher", true, false, false},
      {"electron_renderer", false, false, false}, {"ordinary", false, false, false},
  };
  for (const auto& c : cases) {
    Role r(c.role);
    EXPECT_EQ(r.IsBoundary(), c.boundary) << c.role;
    EXPECT_EQ(r.IsBoundaryClassTalker(), c.talker) << c.role;
    EXPECT_EQ(r.HostsHumanShells(), c.hosts) << c.role;
  }
}

TEST(RolesTest, ShellUnderTerminalIsALoginShellThroughItsChain) {
  FakeSource src;
  src.Add(100, 1, "/Applications/Ghostty.app/Contents/MacOS/ghostty");
  src.Add(101, 100, "/bin/zsh", {"zsh"});
  src.Add(102, 101, "/bin/bash", {"bash"});
  src.Add(200, 1, "/usr/bin/cron");
  src.Add(201, 200, "/bin/sh", {"sh"});
  EXPECT_EQ(RoleIn(src, *src.Lookup(102)).str(), "login_shell");
  EXPECT_EQ(RoleIn(src, *src.Lookup(201)).str(), "ordinary");  // the climb passes through shells only
  src.Add(1, 0, "/sbin/launchd");
  src.Add(202, 1, "/bin/sh", {"sh"});
  EXPECT_EQ(RoleIn(src, *src.Lookup(202)).str(), "login_shell");  // pid 1 hosts human shells
  src.Add(300, 250, "/bin/sh", {"sh"});
  EXPECT_EQ(RoleIn(src, *src.Lookup(300)).str(), "ordinary");  // parent unknown
}

TEST(RolesTest, ResolveRoot) {
  FakeSource src;
  src.Add(1, 0, "/sbin/launchd");
  src.Add(100, 1, "/Applications/Terminal.app/Contents/MacOS/Terminal");
  src.Add(101, 100, "/bin/zsh", {"-zsh"});
  src.Add(102, 101, "/usr/local/bin/node", {"node", "agent.js"});
  src.Add(103, 102, "/usr/local/bin/node", {"node", "worker.js"});
  src.Add(104, 103, "/usr/bin/curl", {"curl"});
  src.Add(150, 100, "/usr/bin/agent", {"agent"});

  auto r = ResolveRoot(src, 104);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Root.PID, 102);
  EXPECT_FALSE(r->BoundaryTalker);
  EXPECT_THAT(r->Chain, ElementsAre(104, 103, 102));

  r = ResolveRoot(src, 150);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Root.PID, 150);
  EXPECT_THAT(r->Chain, ElementsAre(150));
  EXPECT_FALSE(r->BoundaryTalker);

  r = ResolveRoot(src, 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->BoundaryTalker);
  EXPECT_EQ(r->RootRole.str(), "launchd");

  EXPECT_FALSE(ResolveRoot(src, 999));
}

TEST(RolesTest, ParentLoopsAndLongChainsStop) {
  FakeSource loop;
  loop.Add(10, 11, "/usr/bin/a");
  loop.Add(11, 10, "/usr/bin/b");
  auto r = ResolveRoot(loop, 10);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Chain, ElementsAre(10, 11));

  FakeSource deep;
  for (std::int64_t p = 1000; p < 1100; ++p) deep.Add(p, p + 1, "/usr/bin/x");
  r = ResolveRoot(deep, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Chain.size(), 65u);
  EXPECT_EQ(r->Root.PID, 1064);
}

TEST(RolesTest, LiveSourceOfThisBuild) {
  // Only the test's own children are read; the test itself is outside.
  testutil::OwnProcessScope scope;
  LiveSource src;
  auto init = src.Lookup(1);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Exe, "/sbin/launchd");
  EXPECT_FALSE(src.Lookup(0));
  EXPECT_FALSE(src.Lookup(static_cast<std::int64_t>(::getpid())));
  EXPECT_EQ(src.StartUs(1), std::optional<std::int64_t>(0));
  EXPECT_FALSE(src.StartUs(static_cast<std::int64_t>(::getpid())));
  EXPECT_TRUE(src.Children(1).empty());
  EXPECT_FALSE(ResolveRoot(src, static_cast<std::int64_t>(::getpid())));
  auto r = ResolveRoot(src, 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->BoundaryTalker);
  // A child's start is read; the lookup still knows nothing else of it.
  testutil::OwnChild child("/bin/sh", {"sh", "-c", "read x"});
  EXPECT_GT(src.StartUs(child.pid()).value_or(0), 0);
  EXPECT_FALSE(src.Lookup(child.pid()));
}

}  // namespace
}  // namespace tovra::agentident
