#include "internal/daemon/daemon_services.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon_test_fakes.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

using namespace std::chrono_literals;

class FakeForwarder final : public EventForwarder {
 public:
  explicit FakeForwarder(testing::Journal& j) : j_(j) {}
  void Start() override { j_.Add("forwarder start"); }
  void Stop() override { j_.Add("forwarder stop"); }
  std::size_t BufferLen() const override { return 0; }
  void EmitDrop(std::string_view, std::string_view, std::string_view, drops::Class, uint64_t,
                std::chrono::system_clock::time_point, std::chrono::system_clock::time_point) override {}


 private:
  testing::Journal& j_;
};

TEST(ForwarderServiceTest, TheMeterSavesWhileRunningAndOnceMoreAfterTheForwarderStopped) {
  testutil::TempEnv env;
  const std::string path = env.Path("data/budget-meter.json").string();
  std::filesystem::create_directories(env.Path("data"));
  auto meter = std::shared_ptr<budget::Meter>(budget::NewMeter(path, ""));
  testing::Journal j;
  ForwarderService svc(std::make_shared<FakeForwarder>(j));
  svc.SetBudgetMeter(meter, 5ms);
  ASSERT_TRUE(svc.Start(task::Background()));
  for (int i = 0; i < 500 && meter->GetHealth().persistence.saves == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(meter->GetHealth().persistence.saves, 0u);  // the save loop runs
  ASSERT_TRUE(svc.Stop());
  const auto saves = meter->GetHealth().persistence.saves;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(meter->GetHealth().persistence.saves, saves);  // the loop has ended
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(j.Entries(), (std::vector<std::string>{"forwarder start", "forwarder stop"}));
}

TEST(ForwarderServiceTest, StopSavesEvenBeforeTheFirstTickAndLogsAFailedSave) {
  testutil::TempEnv env;
  const std::string path = env.Path("data/budget-meter.json").string();
  std::filesystem::create_directories(env.Path("data"));
  auto meter = std::shared_ptr<budget::Meter>(budget::NewMeter(path, ""));
  ForwarderService svc(nullptr);
  svc.SetBudgetMeter(meter, std::chrono::hours(1));
  ASSERT_TRUE(svc.Start(task::Background()));
  ASSERT_TRUE(svc.Stop());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(meter->GetHealth().persistence.saves, 1u);

  // A save that cannot be written is logged as the forwarder's.
  log::ResetForTesting();
  testutil::WriteFile(env.Path("not-a-folder"), "x");
  auto broken = std::shared_ptr<budget::Meter>(budget::NewMeter(env.Path("not-a-folder/m.json").string(), ""));
  ForwarderService svc2(nullptr);
  svc2.SetBudgetMeter(broken, std::chrono::hours(1));
  ASSERT_TRUE(svc2.Start(task::Background()));
  ASSERT_TRUE(svc2.Stop());
  const std::vector<std::string> lines = log::RecentLines(50);
  bool logged = false;
  for (const auto& l : lines) {
    logged = logged || l.find("tovra:warn forwarder: budget meter: save ") != std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace tovra::daemon
