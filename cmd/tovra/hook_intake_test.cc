#include "cmd/tovra/hook_intake.h"

#include <gtest/gtest.h>

#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/hooklistener/reject.h"
#include "internal/hooklog/hooklog.h"

namespace tovra::cmd {
namespace {

class HookIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
    drops::SetDefault(counter_);
    hooklog::SetSinkForTesting([](std::string_view) {});
  }
  void TearDown() override {
    hooklog::SetSinkForTesting(nullptr);
    drops::ResetDefaultForTesting();
  }
  std::uint64_t Residue() {
    const drops::Reason& r = hooklistener::DropReasons().intent_shutdown_residue;
    std::uint64_t n = 0;
    for (const auto& rc : counter_->DroppedByReason()) {
      if (rc.layer == r.Layer() && rc.reason == r.Name()) n += rc.count;
    }
    return n;
  }
  std::shared_ptr<drops::Counter> counter_;
};

TEST_F(HookIntakeTest, FillsOnlyTheEmptySlots) {
  HookLaneParts lane;
  bool own_drain = false;
  lane.intent_drain = [&](const task::Context&) { own_drain = true; };
  HookIntake h = WireHookIntake(lane);
  ASSERT_TRUE(h.intake && h.listener);
  ASSERT_TRUE(h.intake->intent_ch);
  EXPECT_EQ(h.intake->intent_ch->Capacity(), 256u);
  EXPECT_TRUE(lane.start_listener);
  EXPECT_TRUE(lane.wait_listener);
  lane.intent_drain(task::Background());
  EXPECT_TRUE(own_drain);
  ASSERT_TRUE(lane.socket_stats);
  auto stats = lane.socket_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats,
            R"({"listening":false,"accepted":0,"no_frame":0,"rejected":0,"routed":0,"unaccounted":0,"in_flight":0,)"
            R"("mode":"","mode_fallback":false,"saturated_seconds":0})");
  // Never started: waiting returns at once.
  lane.wait_listener();
}

TEST_F(HookIntakeTest, DrainTakesEnvelopesAndCountsWhatIsLeftAtItsEnd) {
  hooklistener::IntentChannel ch(256);
  hooklistener::HookIntentEnvelope env;
  env.evt.tool_name = "Bash";
  ASSERT_EQ(ch.TrySend(env), task::SendResult::kSent);
  ASSERT_EQ(ch.TrySend(env), task::SendResult::kSent);
  task::Context ctx = task::WithCancel(task::Background());
  std::thread drain([&] { DrainHookIntents(ctx, ch); });
  for (int i = 0; i < 1000 && ch.Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ch.Size(), 0u);
  ctx.Cancel();
  drain.join();
  EXPECT_EQ(Residue(), 0u);

  // Envelopes still queued when the lane has ended are lost, and counted.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ch.TrySend(env), task::SendResult::kSent);
  DrainHookIntents(ctx, ch);
  EXPECT_EQ(Residue(), 3u);
  EXPECT_EQ(ch.Size(), 0u);

  // A closed queue ends a live drain at once.
  hooklistener::IntentChannel closed(4);
  closed.Close();
  DrainHookIntents(task::Background(), closed);
}

}  // namespace
}  // namespace tovra::cmd
