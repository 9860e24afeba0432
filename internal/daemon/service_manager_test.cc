#include "internal/daemon/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon_test_fakes.h"

namespace tovra::daemon {
namespace {

using ::testing::ElementsAre;
using testing::FakeService;
using testing::Journal;

TEST(ServiceManager, StartsInOrderAndStopsInReverse) {
  Journal j;
  ServiceManager m;
  m.Add("registration", std::make_shared<FakeService>(j, "registration"));
  m.Add("monitor", nullptr);  // an absent service is not added
  m.Add("forwarder", std::make_shared<FakeService>(j, "forwarder"));
  m.Add("proxy", std::make_shared<FakeService>(j, "proxy"));
  EXPECT_THAT(m.Names(), ElementsAre("registration", "forwarder", "proxy"));

  ASSERT_TRUE(m.StartAll(task::Background()));
  EXPECT_THAT(m.StartedNames(), ElementsAre("registration", "forwarder", "proxy"));
  m.StopStarted();
  m.StopStarted();  // the second walk stops nothing
  EXPECT_THAT(j.Entries(), ElementsAre("start registration", "start forwarder", "start proxy", "stop proxy",
                                       "stop forwarder", "stop registration"));
  EXPECT_TRUE(m.StartedNames().empty());
}

TEST(ServiceManager, FailedStartStopsTheStartedOnesInReverseAndNamesTheService) {
  Journal j;
  ServiceManager m;
  m.Add("registration", std::make_shared<FakeService>(j, "registration"));
  m.Add("forwarder", std::make_shared<FakeService>(j, "forwarder"));
  m.Add("api", std::make_shared<FakeService>(j, "api", /*fail_start=*/true));
  m.Add("proxy", std::make_shared<FakeService>(j, "proxy"));

  auto st = m.StartAll(task::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "service api: bind 127.0.0.1:8080: address already in use");
  EXPECT_THAT(j.Entries(), ElementsAre("start registration", "start forwarder", "start api", "stop forwarder",
                                       "stop registration"));
  EXPECT_TRUE(m.StartedNames().empty());
  m.StopAll();
  EXPECT_EQ(j.Entries().size(), 5u);
}

}  // namespace
}  // namespace tovra::daemon
