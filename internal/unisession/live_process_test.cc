// The tracker on real processes: the test's own children, read through the
// platform inspector with the scope seam set to this process.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/procscan/lister.h"
#include "internal/procscan/process_facts.h"
#include "internal/testutil/own_child.h"
#include "internal/testutil/temp_env.h"
#include "internal/unisession/session_ids.h"
#include "internal/unisession/testing_test.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

using testing::DropScope;
using testing::Recorder;

std::int64_t StartOf(std::int64_t pid) {
  auto t = procscan::ProcessStartTime(pid);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count();
}

std::vector<AgentInfo> Infos(const std::vector<procscan::AgentProcess>& agents) {
  std::vector<AgentInfo> out;
  for (const procscan::AgentProcess& p : agents) {
    AgentInfo a;
    a.pid = p.pid;
    a.ppid = p.ppid;
    a.platform = p.platform;
    a.binary_path = p.binary_path;
    a.started_at = p.started_at;
    a.start_time_us = p.start_time_us;
    out.push_back(a);
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Pairs(const std::vector<procscan::ProcessEntry>& all) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const procscan::ProcessEntry& e : all) out.emplace_back(e.pid, e.ppid);
  return out;
}

class LiveTracker : public ::testing::Test {
 protected:
  LiveTracker() {
    claude_ = env_.Path("bin/claude");
    testutil::CopyProgram("/bin/sh", claude_);
  }
  // The fake agent: a shell named claude whose child shell runs a sleeping
  // grandchild.
  std::unique_ptr<testutil::OwnChild> StartAgent() {
    auto c = std::make_unique<testutil::OwnChild>(
        claude_.string(), std::vector<std::string>{"claude", "-c", "/bin/sh -c 'sleep 30; :' & read x"});
    // Until the exec, the forked child is still a copy of this test.
    EXPECT_TRUE(testutil::WaitUntil([&] {
      auto cmd = procscan::ReadProcessCommand(c->pid());
      return cmd && cmd->exe == claude_.string();
    }));
    return c;
  }
  std::unique_ptr<Tracker> NewTracker() {
    return std::make_unique<Tracker>(
        std::vector<Option>{WithLifecycleCallback(rec_.Callback()), WithoutReaper(), WithHomesRoot(env_.Path("home"))});
  }

  testutil::TempEnv env_;
  testutil::OwnProcessScope scope_;
  DropScope drops_;
  Recorder rec_;
  std::filesystem::path claude_;
};

TEST_F(LiveTracker, MintedOnFirstTelemetryRefusedForAWrongStart) {
  auto agent = StartAgent();
  const std::int64_t start = StartOf(agent->pid());
  ASSERT_GT(start, 0);
  auto t = NewTracker();

  // A start the caller saw that is not the kernel's: another process.
  EXPECT_EQ(t->EnsureRoot(agent->pid(), start + 10'000), std::nullopt);
  EXPECT_EQ(drops_.Count("root_mint", "refused_recycled"), 1u);

  std::optional<Session> s = t->EnsureRoot(agent->pid(), start);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->platform, "claude-code");
  EXPECT_EQ(s->id, LocalSessionID(agent->pid(), start));
  EXPECT_EQ(s->root_identity, *procscan::ProcessIdentity(agent->pid()));
  EXPECT_EQ(drops_.Count("root_mint", "minted"), 1u);
  EXPECT_EQ(rec_.CountOf(kSessionStart), 1);
  // The wrong start still refuses while the right root lives.
  EXPECT_EQ(t->EnsureRoot(agent->pid(), start + 10'000), std::nullopt);
  EXPECT_EQ(drops_.Count("root_mint", "refused_recycled"), 2u);
}

TEST_F(LiveTracker, ScannerTickBootstrapsTheRootEnrolsChildrenAndAGrandchildWalksToIt) {
  auto agent = StartAgent();
  std::vector<std::int64_t> below;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    below = procscan::ProcessDescendants(agent->pid());
    return below.size() == 2;  // the shell and its sleeping child
  }));
  const std::int64_t shell = procscan::ProcessParentPID(below[1]) == agent->pid() ? below[1] : below[0];
  const std::int64_t grandchild = shell == below[0] ? below[1] : below[0];
  ASSERT_EQ(procscan::ProcessParentPID(grandchild), shell);

  // Walk first: a tracked root found through verified creators.
  {
    auto t = NewTracker();
    ASSERT_TRUE(t->EnsureRoot(agent->pid(), StartOf(agent->pid())).has_value());
    auto [s, conf] = t->SessionByPIDWithConfidence(grandchild);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->root_pid, agent->pid());
    EXPECT_EQ(conf, AttributionConfidence::kWalked);
  }

  // The scanner's tick: the same root, and its descendants enrolled.
  auto t = NewTracker();
  procscan::ProcessLister lister;
  procscan::Scanner::Listing l = lister.List(::getpid());
  ASSERT_EQ(l.agents.size(), 1u);
  EXPECT_EQ(t->Bootstrap(Infos(l.agents)), 1);
  auto [enrolled, evicted] = t->EnrollDescendants(Pairs(l.all));
  EXPECT_EQ(enrolled, 2);
  EXPECT_EQ(evicted, 0);
  auto [s, conf] = t->SessionByPIDWithConfidence(grandchild);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, LocalSessionID(agent->pid(), StartOf(agent->pid())));
  EXPECT_EQ(conf, AttributionConfidence::kChild);
  EXPECT_EQ(t->SessionByPIDWithConfidence(shell).second, AttributionConfidence::kChild);
  // Telemetry after the scan finds the scanned root.
  EXPECT_EQ(t->EnsureRoot(agent->pid(), StartOf(agent->pid()))->id, s->id);
  EXPECT_EQ(drops_.Count("root_mint", "minted"), 1u);  // the walk's tracker only
}

// Gemini CLI re-executes itself under a wrapper running the same package
// script; the relaunched process joins the wrapper's root.
TEST_F(LiveTracker, RelaunchedNodeAgentJoinsItsWrappersRoot) {
  const std::filesystem::path script = env_.Path("node_modules/@google/gemini-cli/dist/index.js");
  testutil::WriteFile(script,
                      "const { spawn } = require('child_process');\n"
                      "if (!process.env.RELAUNCHED) {\n"
                      "  spawn(process.execPath, [__filename], { stdio: ['pipe', 'inherit', 'inherit'],\n"
                      "        env: { ...process.env, RELAUNCHED: '1' } });\n"
                      "}\n"
                      "setInterval(() => {}, 1000);\n");
  testutil::OwnChild wrapper("/usr/bin/node", {"node", script.string()}, {.cwd = env_.root()});
  std::vector<std::int64_t> kids;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    kids = procscan::ProcessDescendants(wrapper.pid());
    if (kids.size() != 1) return false;
    // The spawned program's argv[0] is the interpreter's full path; until
    // its exec the child still reads as a copy of the wrapper.
    auto cmd = procscan::ReadProcessCommand(kids[0]);
    return cmd && cmd->argv.size() == 2 && cmd->argv[0] == "/usr/bin/node";
  }));
  auto t = NewTracker();
  std::optional<Session> s = t->EnsureRoot(kids[0], StartOf(kids[0]));
  ASSERT_TRUE(s.has_value()) << "not_agent " << drops_.Count("root_mint", "not_agent") << " timeout "
                             << drops_.Count("script_rule", "resolve_timeout") << " declined "
                             << drops_.Count("root_mint", "bootstrap_declined");
  EXPECT_EQ(s->root_pid, wrapper.pid());
  EXPECT_EQ(s->platform, "gemini-cli");
  EXPECT_EQ(drops_.Count("root_mint", "relaunch_joined"), 1u);
  EXPECT_EQ(t->SessionByPIDWithConfidence(kids[0]).second, AttributionConfidence::kChild);
  // Again within 10 s: the relaunch memo answers.
  EXPECT_EQ(t->EnsureRoot(kids[0], StartOf(kids[0]))->root_pid, wrapper.pid());
  EXPECT_EQ(drops_.Count("root_mint", "relaunch_joined_cached"), 1u);
}

// A pid reused by a later process of the same agent: the old session does
// not live on. The reaper ends it as if its root had exited, and a bootstrap
// or mint of the new incarnation ends it and starts a new session.
TEST(ReusedPidTest, TheOldSessionEndsAndTheNewProcessGetsItsOwn) {
  DropScope drops;
  for (const char* path : {"reaper", "bootstrap", "mint"}) {
    SCOPED_TRACE(path);
    auto fake = std::make_shared<testing::FakeInspector>();
    const CommandLine claude{"/opt/claude/claude", {"claude"}};
    fake->procs[4242] = {.cmdline = claude, .ppid = 1, .start_us = 1'000'000, .uid = 501};
    Recorder rec;
    Tracker t({WithLifecycleCallback(rec.Callback()), WithInspector(fake), WithoutReaper(),
               WithSelfPID(testing::kTestSelfPID)});
    ASSERT_TRUE(t.EnsureRoot(4242, 1'000'000).has_value());
    const std::string old_id = LocalSessionID(4242, 1'000'000);
    fake->procs[4242].start_us = 2'000'000;  // the pid now names a later process
    if (std::string_view(path) == "reaper") {
      t.ReapOnce();
      EXPECT_EQ(t.SessionByPID(4242), std::nullopt);
    } else if (std::string_view(path) == "bootstrap") {
      AgentInfo a;
      a.pid = 4242;
      a.ppid = 1;
      a.platform = "claude-code";
      a.start_time_us = 2'000'000;
      a.started_at = TimePoint(std::chrono::microseconds(2'000'000));
      EXPECT_EQ(t.Bootstrap({a}), 1);
      EXPECT_EQ(t.SessionByPID(4242)->id, LocalSessionID(4242, 2'000'000));
    } else {
      std::optional<Session> s = t.EnsureRoot(4242, 2'000'000);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->id, LocalSessionID(4242, 2'000'000));
    }
    std::optional<EndedSession> ended = t.EndedSessionByRootPID(4242);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->session_id, old_id);
    EXPECT_EQ(rec.CountOf(kSessionEnd), 1);
  }
}

}  // namespace
}  // namespace tovra::unisession
