#include "internal/approval/channel/admin_inbox.h"

#include <gtest/gtest.h>

namespace tovra::approval::channel {
namespace {

TEST(AdminInboxTest, PeriodFolderStopAndCounters) {
  AdminInbox defaulted("/data", std::nullopt, std::chrono::milliseconds(0));
  EXPECT_EQ(defaulted.every().count(), 500);
  EXPECT_EQ(defaulted.dir(), "/data/approval/admin");
  AdminInbox in("/data", 1000u, std::chrono::milliseconds(5));
  EXPECT_EQ(in.every().count(), 5);
  in.Start();
  EXPECT_TRUE(in.Stop());
  EXPECT_TRUE(in.Stop());
  EXPECT_EQ(in.Counters(), (std::map<std::string, std::int64_t>{{"approvals_admin_refused", 0},
                                                                {"approvals_admin_requests", 0}}));
}

}  // namespace
}  // namespace tovra::approval::channel
