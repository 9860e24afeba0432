#include "internal/platform/process.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace tovra::platform {
namespace {

using namespace std::chrono_literals;

// A pid no process can have: one above the kernel's pid_max.
int64_t UnusedPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int64_t max = 4194304;
  in >> max;
  return max + 1;
}

// A child that lives until its stdin pipe is closed. With `shell` it execs
// /bin/sh with a known command line, else it just waits.
struct Child {
  pid_t pid = -1;
  int write_fd = -1;

  explicit Child(bool shell) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[1]);
      if (shell) {
        dup2(fds[0], 0);
        execl("/bin/sh", "/bin/sh", "-c", "read line", "sh", "arg with space", static_cast<char*>(nullptr));
        _exit(127);
      }
      char c;
      while (read(fds[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(fds[0]);
    write_fd = fds[1];
  }
  // Lets the child end, and waits until it has exited without reaping it.
  void EndAndWaitForZombie() {
    close(write_fd);
    write_fd = -1;
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  void Reap() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Child() {
    if (write_fd >= 0) close(write_fd);
    if (pid > 0) Reap();
  }
};

TEST(ProbeProcess, RefusesPidsOutsideTheProcessRange) {
  for (int64_t pid : {int64_t{-1}, int64_t{0}, int64_t{-5}, (int64_t{1} << 32) + 5, int64_t{INT32_MAX} + 1,
                      INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(ProbeProcess(pid), ProcessLiveness::kUnknown) << pid;
  }
}

TEST(ProbeProcess, ThisProcessRunsAnUnusedPidIsGone) {
  EXPECT_EQ(ProbeProcess(getpid()), ProcessLiveness::kRunning);
  EXPECT_EQ(ProbeProcess(UnusedPid()), ProcessLiveness::kGone);
}

TEST(ProbeProcess, ThreadIdIsNotAProcess) {
  std::atomic<bool> release{false};
  std::atomic<pid_t> live_tid{0};
  std::thread live([&] {
    live_tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (live_tid == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ProbeProcess(live_tid), ProcessLiveness::kGone);
  auto info = ReadProcess(live_tid);
  EXPECT_FALSE(info.has_value());
  if (!info) {
    EXPECT_TRUE(IsNotExist(info.error())) << info.error().Text();
  }
  release = true;
  live.join();
}

TEST(ProbeProcess, ForkedChildRunsThenZombieAndReapedAreGone) {
  Child child(false);
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(ProbeProcess(child.pid), ProcessLiveness::kRunning);
  child.EndAndWaitForZombie();
  EXPECT_EQ(ProbeProcess(child.pid), ProcessLiveness::kGone);  // zombie
  auto zombie = ReadProcess(child.pid);
  ASSERT_TRUE(zombie.has_value()) << zombie.error().Text();
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_TRUE(zombie->argv.empty());
  const pid_t pid = child.pid;
  child.Reap();
  EXPECT_EQ(ProbeProcess(pid), ProcessLiveness::kGone);
}

TEST(ReadProcess, ThisProcess) {
  auto info = ReadProcess(getpid());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->pid, getpid());
  EXPECT_EQ(info->ppid, getppid());
  EXPECT_EQ(info->uid, getuid());
  EXPECT_EQ(info->state, 'R');
  EXPECT_GT(info->start_ticks, 0u);
  ASSERT_FALSE(info->argv.empty());
  EXPECT_NE(info->argv[0].find("platform_test"), std::string::npos) << info->argv[0];
  EXPECT_FALSE(info->argv_truncated);

  auto start = ProcessStartTime(*info);
  ASSERT_TRUE(start.has_value()) << start.error().Text();
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(*start, now + 2s);
  EXPECT_GE(*start, now - 1h);
}

TEST(ReadProcess, ChildCommandLineAndParent) {
  Child child(true);
  ASSERT_GT(child.pid, 0);
  // Wait for the exec to replace the forked image.
  Result<ProcessInfo> info = Fail("not read");
  for (int i = 0; i < 10000; ++i) {
    info = ReadProcess(child.pid);
    // The new name is set a moment before the new command line is.
    if (info && info->name == "sh" && !info->argv.empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ASSERT_EQ(info->name, "sh");
  EXPECT_EQ(info->ppid, getpid());
  EXPECT_EQ(info->argv, (std::vector<std::string>{"/bin/sh", "-c", "read line", "sh", "arg with space"}));

  auto self = ReadProcess(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_GE(info->start_ticks, self->start_ticks);
  child.EndAndWaitForZombie();
}

TEST(ReadProcess, Errors) {
  for (int pid : {0, -1}) {
    auto info = ReadProcess(pid);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(Is(info.error(), std::errc::invalid_argument));
  }
  const auto unused = UnusedPid();
  if (unused <= INT32_MAX) {
    auto info = ReadProcess(static_cast<int>(unused));
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(IsNotExist(info.error())) << info.error().Text();
    EXPECT_EQ(info.error().Text().rfind("read process ", 0), 0u) << info.error().Text();
  }
}

}  // namespace
}  // namespace tovra::platform
