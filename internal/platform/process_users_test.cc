#include "internal/platform/process_users.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/testutil/own_child.h"
#include "internal/testutil/run_as.h"

namespace tovra::platform {
namespace {

TEST(ParseProcessUsers, RealThenEffective) {
  struct Case {
    std::string status;
    std::optional<ProcessUsers> want;
  };
  const std::vector<Case> cases = {
      {"Name:\tsh\nUid:\t1000\t0\t0\t0\nGid:\t1\t1\t1\t1\n", ProcessUsers{1000, 0}},
      {"Uid:\t0\t65534\t0\t0", ProcessUsers{0, 65534}},
      {"Uid:\t1000\n", std::nullopt},
      {"Uid:\tx\t0\n", std::nullopt},
      {"Uid:\t10x\t0\n", std::nullopt},
      {"Gid:\t0\t0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseProcessUsers(c.status), c.want) << c.status;
}

TEST(ReadProcessUsers, OwnProcessAndAChildThatDroppedItsUser) {
  const auto self = ReadProcessUsers(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->real, ::getuid());
  EXPECT_EQ(self->effective, ::geteuid());
  if (::geteuid() == 0) {
    testutil::OwnChildOptions opts;
    opts.uid = testutil::kNobody;
    testutil::OwnChild child("/bin/sh", {"sh", "-c", "read x"}, opts);
    // It drops its user between the fork and the exec.
    EXPECT_TRUE(testutil::WaitUntil([&] {
      return ReadProcessUsers(child.pid()) == ProcessUsers{testutil::kNobody, testutil::kNobody};
    }));
  }
  EXPECT_FALSE(ReadProcessUsers(0));
  EXPECT_FALSE(ReadProcessUsers(0x7ffffff0));
}

}  // namespace
}  // namespace tovra::platform
