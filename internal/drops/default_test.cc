#include "internal/drops/default.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/log/log.h"

namespace tovra::drops {
namespace {

constexpr std::string_view kWarning =
    "drops: Record called before SetDefault; drop metrics will be lost until wired";

class DefaultTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetDefaultForTesting();
    log::ResetForTesting();
  }
  void TearDown() override { ResetDefaultForTesting(); }
};

TEST_F(DefaultTest, WarnsOnceBeforeSetDefault) {
  const Reason r = detail::MakeReason("l", "n", Class::kLoss);
  Record(r, "");
  Record(r, "");
  RecordN(r, "", 3);
  const auto lines = log::RecentLines(100);
  const auto n = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(kWarning) != std::string::npos;
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(DefaultStats(), Stats{});
  EXPECT_TRUE(DefaultDroppedByLayerClass().empty());
  EXPECT_TRUE(DefaultDroppedByReason().empty());
}

TEST_F(DefaultTest, RecordsGoToTheInstalledCounter) {
  std::shared_ptr<Counter> counter = New(nullptr, std::chrono::seconds(1));
  SetDefault(counter);
  EXPECT_EQ(Default(), counter.get());
  const Reason r = detail::MakeReason("l", "n", Class::kLoss);
  Record(r, "A");
  RecordN(r, "A", 2);
  EXPECT_EQ(DefaultStats().total_recorded, 3u);
  EXPECT_EQ(LossTotal(DefaultDroppedByLayerClass()), 3u);
  EXPECT_EQ(DefaultDroppedByReason(), (std::vector<ReasonCount>{{"l", "n", Class::kLoss, 3}}));
  const auto lines = log::RecentLines(100);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(kWarning) != std::string::npos;
  }));
}

}  // namespace
}  // namespace tovra::drops
