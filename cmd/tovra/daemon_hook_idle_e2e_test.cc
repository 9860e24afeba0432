// End to end: the built daemon's hook slots sleep while they wait. Idle
// connections that have sent nothing cost the daemon no CPU time, and
// serving hook calls starts no thread of its own beside the daemon's.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;

constexpr int kIdleConnections = 50;

// User plus system time of every thread of process pid, in milliseconds
// (fields 14 and 15 of its stat record, after the command's closing
// parenthesis); -1 when unreadable.
double CpuMillis(pid_t pid) {
  const std::string stat = testutil::ReadFile(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  // From the state (field 3) to stime (field 15).
  std::vector<std::string> fields;
  while (fields.size() < 13 && in >> field) fields.push_back(field);
  if (fields.size() < 13) return -1;
  const double ticks = std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The number of process pid's threads.
std::size_t ThreadCount(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class DaemonHookIdleE2E : public testing::LocalDaemonE2E {
 protected:
  bool Start() { return LocalDaemonE2E::Start(testutil::WithFreeDaemonPorts({"daemon"})); }
};

TEST_F(DaemonHookIdleE2E, ASlotThatWaitsForItsFrameUsesNoCPU) {
  ASSERT_TRUE(Start()) << Diagnose();
  // One call served first, so that what the first frame sets up is behind.
  const testing::HookRun warm = HookCall();
  ASSERT_EQ(warm.code, 0) << warm.err << Diagnose();

  // What the daemon spends over 2 s without a connection (its timers and
  // flushes; more in a sanitized build) is not the slots' to pay.
  const double quiet_start = CpuMillis(pid_);
  ASSERT_GE(quiet_start, 0);
  std::this_thread::sleep_for(2000ms);
  const double idle_cost = CpuMillis(pid_) - quiet_start;

  const double before = CpuMillis(pid_);
  ASSERT_GE(before, 0);
  std::vector<int> conns;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int fd = testing::RawDial(sock_);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    conns.push_back(fd);
  }
  // Held for 2 s, the daemon's read deadline for a frame: every slot waits
  // for its frame the whole time.
  std::this_thread::sleep_for(1900ms);
  int still_open = 0;
  for (const int fd : conns) {
    char c = 0;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++still_open;
  }
  std::this_thread::sleep_for(100ms);
  const double after = CpuMillis(pid_);
  for (const int fd : conns) ::close(fd);

  EXPECT_EQ(still_open, kIdleConnections) << "the daemon held every idle connection open while it waited";
  EXPECT_LT(after - before - idle_cost, 50.0)
      << "the daemon's CPU time over 2 s of " << kIdleConnections << " idle connections: " << (after - before)
      << " ms, against " << idle_cost << " ms over 2 s without them";
}

// The daemon's threads are all there once it runs: a served hook call
// leaves nothing behind to work on the hook program's file (or anything
// else) on a thread of its own.
TEST_F(DaemonHookIdleE2E, ServingHookCallsStartsNoThread) {
  ASSERT_TRUE(Start()) << Diagnose();
  std::this_thread::sleep_for(300ms);
  const std::size_t running = ThreadCount(pid_);
  ASSERT_GT(running, 0u);
  for (int i = 0; i < 3; ++i) {
    const testing::HookRun r = HookCall();
    ASSERT_EQ(r.code, 0) << r.err << Diagnose();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ThreadCount(pid_), running);
}

}  // namespace
}  // namespace tovra::cmd
