#include "internal/platform/socket_holders.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/testutil/own_child.h"

namespace tovra::platform {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

std::uint64_t InodeOf(int fd) {
  struct stat st{};
  ::fstat(fd, &st);
  return st.st_ino;
}

TEST(ScopedProcesses, OnlyTheScopesDescendants) {
  testutil::OwnProcessScope scope;
  testutil::OwnChild child("/bin/sh", {"sh", "-c", "read x"});
  const std::vector<int> mine = ScopedProcesses();
  EXPECT_NE(std::find(mine.begin(), mine.end(), child.pid()), mine.end());
  EXPECT_EQ(std::find(mine.begin(), mine.end(), ::getpid()), mine.end()) << "the scope pid itself is outside";
  EXPECT_EQ(std::find(mine.begin(), mine.end(), 1), mine.end());
}

TEST(SocketHolders, FindsTheHolderStopsAtTheLimitAndHonoursTheDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::uint64_t inode = InodeOf(pair[0]);
  const int self = ::getpid();
  const auto later = steady_clock::now() + seconds(5);

  const std::uint32_t me = ::geteuid();
  auto one = SocketHolders(inode, me, {self}, 2, later);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, std::vector<int>{self});
  // A process that does not exist holds nothing; the limit ends the scan.
  auto twice = SocketHolders(inode, me, {self, 0x7ffffff0, self, self}, 2, later);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (std::vector<int>{self, self}));
  auto none = SocketHolders(inode + 1000000, me, {self}, 2, later);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Only the socket user's processes are read.
  auto other_user = SocketHolders(inode, me + 4321, {self}, 2, later);
  ASSERT_TRUE(other_user);
  EXPECT_TRUE(other_user->empty());

  auto late = SocketHolders(inode, me, {self}, 2, steady_clock::now() - seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "socket holder scan passed its deadline after 0 of 1 processes");
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace tovra::platform
