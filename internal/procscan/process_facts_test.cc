#include "internal/procscan/process_facts.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

namespace tovra::procscan {
namespace {

TEST(ProcessCreationTimeTest, OutOfRangePidsFailWithoutLooking) {
  for (std::int64_t pid : {0LL, -5LL, 4294967296LL}) {
    auto r = ProcessCreationTime(pid);
    ASSERT_FALSE(r.has_value()) << pid;
    EXPECT_TRUE(Is(r.error(), kErrNoSuchProcess));
    EXPECT_EQ(r.error().Text(), "no such process: pid " + std::to_string(pid));
  }
}

TEST(ProcessCreationTimeTest, OwnProcessAndAMissingOne) {
  auto self = ProcessCreationTime(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().Text();
  EXPECT_LE(*self, std::chrono::system_clock::now());
  auto missing = ProcessCreationTime(2147483000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrNoSuchProcess));
  EXPECT_EQ(missing.error().Text().rfind("no such process: OpenProcess(2147483000): ", 0), 0u)
      << missing.error().Text();
}

TEST(VerifiedCreatorTest, Cases) {
  std::map<std::int64_t, CreatorFacts> table = {
      {10, {0, 100}},   // recorded parent 0
      {11, {12, 100}},  // parent created after the child: reused pid
      {12, {1, 200}},
      {13, {14, 300}},  // parent created before: verified
      {14, {1, 250}},
      {15, {15, 300}},  // its own parent
      {16, {99, 300}},  // parent unreadable
  };
  CreatorFactsFunc facts = [&](std::int64_t pid) -> std::optional<CreatorFacts> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(VerifiedCreator(10, facts), std::optional<std::int64_t>(0));
  EXPECT_EQ(VerifiedCreator(11, facts), std::nullopt);
  EXPECT_EQ(VerifiedCreator(13, facts), std::optional<std::int64_t>(14));
  EXPECT_EQ(VerifiedCreator(15, facts), std::nullopt);
  EXPECT_EQ(VerifiedCreator(16, facts), std::nullopt);
  EXPECT_EQ(VerifiedCreator(0, facts), std::nullopt);
  EXPECT_EQ(VerifiedCreator(13, nullptr), std::nullopt);
  // The platform's own facts verify this process's creator.
  EXPECT_EQ(VerifiedCreator(::getpid(), PlatformCreatorFacts), std::optional<std::int64_t>(::getppid()));
}

TEST(PointQueriesTest, ThisBuildsFixedAnswers) {
  const std::int64_t self = ::getpid();
  auto st = ProcessStartTime(self);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "ProcessStartTime unimplemented on this platform (pid " + std::to_string(self) + ")");
  auto id = ProcessIdentity(7);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "ProcessIdentity unimplemented on this platform (pid 7)");
  EXPECT_EQ(ProcessUID(self), std::nullopt);
  auto wd = WorkingDir(self);
  ASSERT_FALSE(wd.has_value());
  EXPECT_TRUE(Is(wd.error(), kErrUnsupported));
  EXPECT_EQ(ProcessParentPID(self), 0);
  EXPECT_TRUE(ProcessDescendants(self).empty());
  EXPECT_TRUE(ProcessGroupMembers(self).empty());
  EXPECT_EQ(ProcessGroupID(self), 0);
}

}  // namespace
}  // namespace tovra::procscan
