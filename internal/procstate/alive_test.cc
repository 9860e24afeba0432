#include "internal/procstate/alive.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::procstate {
namespace {

TEST(Alive, NumbersOutOfRangeAreNotAlive) {
  const std::vector<int64_t> numbers = {0,         -1,         INT64_MIN, int64_t{1} << 32, (int64_t{1} << 32) + 1,
                                        INT64_MAX, -getpid()};
  for (int64_t n : numbers) EXPECT_FALSE(Alive(n)) << n;
}

TEST(Alive, TheCallingProcessIsAlive) { EXPECT_TRUE(Alive(getpid())); }

TEST(Alive, AnExitedChildIsNotAlive) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // Waits until the parent has seen it running, then exits.
    (void)!read(ready[0], &c, 1);
    _exit(0);
  }
  close(ready[0]);
  EXPECT_TRUE(Alive(child));
  ASSERT_EQ(write(ready[1], "x", 1), 1);
  close(ready[1]);

  // Exited but not yet reaped: still not alive.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(Alive(child));

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(Alive(child));
}

}  // namespace
}  // namespace tovra::procstate
