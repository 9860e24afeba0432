#include "internal/platform/process_stat.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/process.h"

namespace tovra::platform {
namespace {

using namespace std::chrono_literals;

// The same facts as the full record, for this process and for a child whose
// command name holds spaces and parentheses.
TEST(ReadProcessStat, AgreesWithTheFullRecord) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[1]);
    prctl(PR_SET_NAME, "a) (b c) x", 0, 0, 0);
    char c;
    while (read(fds[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(fds[0]);
  // Wait until the child has renamed itself.
  for (int i = 0; i < 500; ++i) {
    auto info = ReadProcess(child);
    if (info && info->name == "a) (b c) x") break;
    std::this_thread::sleep_for(1ms);
  }
  for (int pid : {static_cast<int>(getpid()), static_cast<int>(child)}) {
    SCOPED_TRACE(pid);
    auto full = ReadProcess(pid);
    auto st = ReadProcessStat(pid);
    ASSERT_TRUE(full.has_value()) << full.error().Text();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(st->pid, pid);
    EXPECT_EQ(st->ppid, full->ppid);
    EXPECT_EQ(st->start_ticks, full->start_ticks);
    EXPECT_NE(st->state, '?');

    auto wall = ProcessStartTime(*full);
    auto micros = ProcessStartMicros(*st);
    ASSERT_TRUE(wall.has_value());
    ASSERT_TRUE(micros.has_value());
    EXPECT_EQ(*micros, std::chrono::duration_cast<std::chrono::microseconds>(wall->time_since_epoch()).count());
  }
  EXPECT_EQ(ReadProcessStat(child)->ppid, getpid());
  close(fds[1]);
  waitpid(child, nullptr, 0);
}

TEST(ReadProcessStat, Errors) {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int max = 4194304;
  in >> max;
  auto gone = ReadProcessStat(max + 1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().Text();

  for (int pid : {0, -1}) {
    auto bad = ReadProcessStat(pid);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(Is(bad.error(), std::errc::invalid_argument)) << bad.error().Text();
  }

  // A thread id is not a process id, as for the full record.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> release{false};
  std::thread t([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  auto thread = ReadProcessStat(tid);
  const bool full_read = ReadProcess(tid).has_value();
  release = true;
  t.join();
  ASSERT_FALSE(thread.has_value());
  EXPECT_TRUE(IsNotExist(thread.error())) << thread.error().Text();
  EXPECT_FALSE(full_read);
}

// The record is read from its last ')': names may hold spaces and
// parentheses. Anything that does not parse is refused "malformed".
TEST(ParseProcessStat, FieldsAfterTheLastParenthesisAndMalformedRecords) {
  const std::string tail =
      " S 7 9 9 0 -1 4194560 100 0 0 0 12 34 0 0 20 0 1 0 5555 1000 77 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 "
      "17 3 0 0 0 0 0\n";
  auto st = ParseProcessStat(42, "42 (a) (b c) x)" + tail);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->comm, "a) (b c) x");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 7);
  EXPECT_EQ(st->pgid, 9);
  EXPECT_EQ(st->sid, 9);
  EXPECT_EQ(st->tty_nr, 0);
  EXPECT_EQ(st->utime, 12u);
  EXPECT_EQ(st->stime, 34u);
  EXPECT_EQ(st->start_ticks, 5555u);
  EXPECT_EQ(st->rss_pages, 77);
  for (const std::string bad : {std::string("42 a S 7"), std::string("42 (x) SS 7 9"), std::string("42 (x) S q 9"),
                                std::string("42 (x) S 7 9 9 0"), std::string(""), std::string("42 )x( S 7")}) {
    SCOPED_TRACE(bad);
    auto r = ParseProcessStat(42, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("malformed"), std::string::npos) << r.error().Text();
  }
}

TEST(BootTimeMicros, IsWholeSecondsInThePast) {
  auto boot = BootTimeMicros();
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(*boot % 1000000, 0);
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LT(*boot, now.count());
  EXPECT_EQ(BootTimeMicros(), boot);
}

}  // namespace
}  // namespace tovra::platform
