#include "internal/procscan/scanner.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/procscan/process_facts.h"
#include "internal/testutil/own_child.h"
#include "internal/testutil/temp_env.h"

namespace tovra::procscan {
namespace {

using namespace std::chrono_literals;

TEST(ScannerTest, IntervalDefault) {
  EXPECT_EQ(Scanner(0s, nullptr).interval(), 5s);
  EXPECT_EQ(Scanner(-3s, nullptr).interval(), 5s);
  EXPECT_EQ(Scanner(2s, nullptr).interval(), 2s);
}

// The platform lister over the test's own children (scope seam on this
// process): an agent child is reported once, every tick gets the full list,
// and Stop ends Start.
TEST(ScannerTest, PlatformListerReportsOwnAgentChildAndStopEndsStart) {
  testutil::TempEnv env;
  testutil::OwnProcessScope scope;
  const std::filesystem::path claude = env.Path("claude");
  testutil::CopyProgram("/bin/sh", claude);
  testutil::OwnChild agent(claude.string(), {"claude", "-c", "read x"});
  ASSERT_TRUE(testutil::WaitUntil([&] { return ReadProcessCommand(agent.pid()).has_value(); }));
  std::atomic<int> changes{0};
  Scanner s(10ms, [&](const auto&, const auto&) { changes++; });
  std::atomic<int> ticks{0};
  s.SetOnEveryTick([&](const auto&) { ticks++; });
  std::jthread run([&] { s.Start(task::Background()); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return ticks.load() >= 3; }));
  s.Stop();
  s.Stop();
  run.join();
  ASSERT_EQ(s.Current().size(), 1u);
  EXPECT_EQ(s.Current()[0].pid, agent.pid());
  EXPECT_EQ(s.Current()[0].platform, "claude-code");
  EXPECT_FALSE(s.CurrentAll().empty());
  EXPECT_EQ(s.ActiveCount(), 1);
  EXPECT_EQ(changes.load(), 1);
}

TEST(ScannerTest, StopBeforeStartReturnsAfterAtMostOneScan) {
  Scanner s(1h, nullptr);
  int scans = 0;
  s.SetTickHookForTesting([&](const task::Context&) { ++scans; });
  s.Stop();
  s.Start(task::Background());
  EXPECT_LE(scans, 1);
}

TEST(ScannerTest, ReportsFromAListerExcludeSelfAndNotifyOnChange) {
  int changes = 0;
  Scanner s(1h, [&](const auto& agents, const auto&) {
    ++changes;
    EXPECT_EQ(agents.size(), 2u);
  });
  s.SetListerForTesting([](std::int64_t self) {
    Scanner::Listing l;
    l.agents = {{"claude-code", 100, 1, "/bin/claude", "running"},
                {"codex", 101, 1, "/bin/codex", "sleeping"},
                {"codex", self, 1, "/bin/codex", ""}};
    l.all = {{100, 1, "claude"}, {101, 1, "codex"}};
    return l;
  });
  task::Context ctx = task::WithCancel(task::Background());
  std::jthread run([&] { s.Start(ctx); });
  while (s.CurrentAll().empty()) std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  run.join();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(s.Current().size(), 2u);
  EXPECT_EQ(s.ActiveCount(), 1);
}

TEST(AgentProcessTest, JSONForm) {
  AgentProcess p{"codex", 42, 1, "/usr/bin/codex", "running", 1.5, 12,
                 std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), 0};
  EXPECT_EQ(MarshalAgentProcess(p),
            R"({"platform":"codex","pid":42,"ppid":1,"binary_path":"/usr/bin/codex","state":"running",)"
            R"("cpu_percent":1.5,"memory_mb":12,"started_at":"2023-11-14T22:13:20Z"})");
  p.start_time_us = 1700000000000000;
  EXPECT_NE(MarshalAgentProcess(p).find(R"("start_time_us":1700000000000000})"), std::string::npos);
}

TEST(ReportChangedTest, Cases) {
  std::vector<AgentProcess> a = {{"x", 1}, {"y", 2}};
  std::vector<AgentProcess> reordered = {{"y", 2}, {"x", 1}};
  std::vector<AgentProcess> other_platform = {{"x", 1}, {"z", 2}};
  std::vector<AgentProcess> other_pid = {{"x", 1}, {"y", 3}};
  std::vector<AgentProcess> other_state = {{"x", 1, 0, "", "stopped"}, {"y", 2}};
  EXPECT_FALSE(ReportChanged(a, reordered));
  EXPECT_FALSE(ReportChanged(a, other_state));
  EXPECT_TRUE(ReportChanged(a, other_platform));
  EXPECT_TRUE(ReportChanged(a, other_pid));
  // A reused pid with the same platform is another process.
  std::vector<AgentProcess> reused = a;
  reused[1].start_time_us = 42;
  EXPECT_TRUE(ReportChanged(a, reused));
  EXPECT_TRUE(ReportChanged(a, {}));
  EXPECT_FALSE(ReportChanged({}, {}));
}

}  // namespace
}  // namespace tovra::procscan
