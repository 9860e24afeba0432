#include "internal/agentident/roles.h"

#include <map>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/process.h"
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
  // A child of the test is read whole.
  testutil::OwnChild child("/bin/sh", {"sh", "-c", "read x"});
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto p = src.Lookup(child.pid());
    return p && p->Args.size() == 3;
  }));
  EXPECT_GT(src.StartUs(child.pid()).value_or(0), 0);
  auto p = src.Lookup(child.pid());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PPID, ::getpid());
  EXPECT_EQ(p->StartUs, src.StartUs(child.pid()));
  EXPECT_THAT(p->Args, ElementsAre("sh", "-c", "read x"));
  EXPECT_FALSE(p->Exe.empty());
  EXPECT_EQ(p->Session, 0);
  EXPECT_EQ(RoleIn(src, *p), Role("ordinary"));
  const std::vector<Proc> kids = src.Children(::getpid());
  EXPECT_TRUE(std::any_of(kids.begin(), kids.end(), [&](const Proc& k) { return k.PID == child.pid(); }));
  EXPECT_TRUE(src.Children(1).empty());
}

// A bare shell leading a session of its own on a pty this test opens, as a
// terminal starts one; lines typed into it run as its children.
class PtyShell {
 public:
  PtyShell() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const std::string slave = ::ptsname(master_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // A session leader opening a terminal makes it its controlling one.
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0) ::_exit(126);
      for (int i = 0; i < 3; ++i) ::dup2(fd, i);
      ::execl("/bin/sh", "sh", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtyShell() {
    for (pid_t kid : platform::ProcessChildren(pid_)) ::kill(kid, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(master_);
  }
  pid_t pid() const { return pid_; }
  void Type(const std::string& line) { EXPECT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size())); }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

TEST(RolesTest, AChildOfAShellLeadingItsSessionOnATerminalIsItsOwnRoot) {
  testutil::OwnProcessScope scope;
  PtyShell shell;
  shell.Type("sleep 300\n");
  LiveSource src;
  std::int64_t sleeper = 0;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (const Proc& k : src.Children(shell.pid())) {
      if (k.Base() == "sleep") sleeper = k.PID;
    }
    return sleeper != 0;
  }));
  auto sh = src.Lookup(shell.pid());
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->Session, 1);
  EXPECT_EQ(RoleIn(src, *sh), Role("login_shell"));

  auto r = ResolveRoot(src, sleeper);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Root.PID, sleeper);
  EXPECT_EQ(r->Talker.Session, 0);
  EXPECT_FALSE(r->BoundaryTalker);
  EXPECT_THAT(r->Chain, ElementsAre(sleeper));
}

}  // namespace
}  // namespace tovra::agentident
