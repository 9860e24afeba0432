// End to end: the built daemon's hook slots cannot be starved. Another
// account holding 1,500 idle connections to the hook socket does not keep a
// real tovra-hook call from its verdict, and 256 peers that announce the
// largest body and stall do not make the daemon allocate those bodies.
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "cmd/tovra/local_daemon_fixture.h"
#include "pkg/hookwire/frame.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;

constexpr int kIdleConnections = 1500;

// Connects to path; -1 when nobody listens. System calls only, so a forked
// child may call it.
// The daemon's resident memory in KiB (VmRSS), or -1.
long ResidentKiB(pid_t pid) {
  const std::string status = testutil::ReadFile(fmt::format("/proc/{}/status", pid));
  const std::size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

using testing::HookRun;

class DaemonSlotsE2E : public testing::LocalDaemonE2E {
 protected:
  bool Start() { return LocalDaemonE2E::Start(testutil::WithFreeDaemonPorts({"daemon"})); }
};

TEST_F(DaemonSlotsE2E, IdleConnectionsOfAnotherAccountDoNotStarveARealCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold connections as another uid";
  // The other account reaches the socket (0666, in a 0755 folder) through
  // the temporary folder.
  ASSERT_EQ(::chmod(env_.root().c_str(), 0711), 0);
  ASSERT_TRUE(Start()) << Diagnose();

  // A child as uid and gid 65534 opens the connections and holds them, idle,
  // until its command pipe closes.
  int cmd[2], res[2];
  ASSERT_EQ(::pipe(cmd), 0);
  ASSERT_EQ(::pipe(res), 0);
  const std::string path = sock_;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(cmd[1]);
    ::close(res[0]);
    const rlimit files{kIdleConnections + 64, kIdleConnections + 64};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(9);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int opened = 0;
    for (int i = 0; i < kIdleConnections; ++i) opened += testing::RawDial(path.c_str()) >= 0 ? 1 : 0;
    (void)!::write(res[1], &opened, sizeof opened);
    char c;
    (void)!::read(cmd[0], &c, 1);
    ::_exit(0);
  }
  ::close(cmd[0]);
  ::close(res[1]);
  struct Releaser {
    int cmd;
    pid_t child;
    ~Releaser() {
      ::close(cmd);
      ::waitpid(child, nullptr, 0);
    }
  } releaser{cmd[1], child};
  int opened = 0;
  ASSERT_EQ(::read(res[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  ::close(res[0]);
  ASSERT_EQ(opened, kIdleConnections);

  // While they are held (well within their 2-second read deadline), real
  // calls are answered by the daemon: an answered call leaves nothing in
  // the spool, where a call that missed its verdict wait would leave a row.
  const auto held_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    const HookRun r = HookCall();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - held_since, 2s) << "the crowd's deadline passed during the calls";
  EXPECT_EQ(Spooled(), "") << "a call failed open" << Diagnose();
  EXPECT_NE(testutil::ReadFile(log_).find("hook: closing connection from uid 65534 at accept"), std::string::npos)
      << Diagnose();
}

TEST_F(DaemonSlotsE2E, StalledLargeFramesHoldLittleMemory) {
  ASSERT_TRUE(Start()) << Diagnose();
  // Warm up: one answered call, then the idle size.
  ASSERT_EQ(HookCall().code, 0);
  std::this_thread::sleep_for(200ms);
  const long idle = ResidentKiB(pid_);
  ASSERT_GT(idle, 0);

  // 256 peers (root's, so none is capped) each announce a 1 MiB body, send
  // a few bytes of it and stall, holding every slot.
  const std::string start = hookwire::FrameHeader(hookwire::kEventFrameLimit) + "{\"v\":\"1\",";
  std::vector<int> fds;
  for (int i = 0; i < 256; ++i) {
    const int fd = testing::RawDial(sock_.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // every slot reads its body now, inside the 2-second deadline
  const long held = ResidentKiB(pid_);
  for (int fd : fds) ::close(fd);
  EXPECT_LT(held - idle, 16 * 1024) << "idle " << idle << " KiB, with 256 stalled frames " << held << " KiB";

  ASSERT_EQ(Stop(), 0) << Diagnose();
}

}  // namespace
}  // namespace tovra::cmd
