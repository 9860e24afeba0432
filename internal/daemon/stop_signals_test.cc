#include "internal/daemon/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tovra::daemon {
namespace {

// The forced exit's note never waits on a destination nobody drains, and
// leaves the descriptor in the blocking mode it found.
TEST(WriteWithoutWaiting, WritesWhenThereIsRoomAndGivesUpWhenFull) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_TRUE(WriteWithoutWaiting(p[1], "note\n"));
  char buf[16] = {};
  ASSERT_EQ(read(p[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "note\n");

  const int flags = fcntl(p[1], F_GETFL);
  ASSERT_EQ(fcntl(p[1], F_SETFL, flags | O_NONBLOCK), 0);
  while (write(p[1], "x", 1) == 1) {
  }
  ASSERT_EQ(fcntl(p[1], F_SETFL, flags), 0);
  EXPECT_FALSE(WriteWithoutWaiting(p[1], "note\n"));
  EXPECT_EQ(fcntl(p[1], F_GETFL) & O_NONBLOCK, 0);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace tovra::daemon
