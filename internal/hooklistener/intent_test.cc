#include "internal/hooklistener/intent.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/hooklistener/test_support.h"

namespace tovra::hooklistener {
namespace {

using namespace std::chrono_literals;

class DropLineTest : public testing::HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    EnvelopeDropLines().ResetForTesting(&fake_);
  }
  void TearDown() override {
    EnvelopeDropLines().ResetForTesting(nullptr);
    HookTest::TearDown();
  }
  clock::Fake fake_{std::chrono::system_clock::time_point{}};
};

std::string Line(std::string_view reason, std::string_view tool, std::string_view suffix = "") {
  return std::string("hook: dropped declared-intent envelope (reason=") + std::string(reason) +
         " tool=" + std::string(tool) +
         ") \u2014 local audit row, scope goal and divergence declaration are all lost for it" + std::string(suffix);
}

// Every drop is counted; the lines of a reason are one per 10 s, the one
// after a quiet spell carrying the drops of that reason held back since its
// last line; the reasons do not hold back each other's lines.
TEST_F(DropLineTest, OneLinePerReasonPerTenSecondsWithTheCountSinceTheLast) {
  const Reasons& r = DropReasons();
  struct Drop {
    std::chrono::nanoseconds advance;
    const drops::Reason* reason;
    std::string tool;
    std::string line;  // empty: held back
  };
  const std::vector<Drop> drops = {
      {0s, &r.intent_channel_full_head, "Bash", Line("channel_full_head", "Bash")},
      {0s, &r.intent_channel_full_head, "Read", ""},
      {3s, &r.intent_channel_full_head, "Bash", ""},
      {0s, &r.intent_channel_full_new, "Edit", Line("channel_full_new", "Edit")},
      {6999ms, &r.intent_channel_full_head, "Bash", ""},
      {1ms, &r.intent_channel_full_head, "Write\tx",
       Line("channel_full_head", "Write\\tx", " (+3 suppressed in the last 10s)")},
      {0s, &r.intent_shutdown_residue, "", Line("shutdown_residue", "MCP_TOOL_CALL")},
      {3s, &r.intent_channel_full_new, "Bash", Line("channel_full_new", "Bash")},
      {60s, &r.intent_channel_full_head, "Bash", Line("channel_full_head", "Bash")},
  };
  std::vector<std::string> want;
  for (const Drop& d : drops) {
    fake_.Advance(d.advance);
    HookIntentEnvelope env;
    env.evt.tool_name = d.tool;
    DropEnvelope(*d.reason, env);
    if (!d.line.empty()) want.push_back(d.line);
  }
  EXPECT_EQ(Lines(), want);
  EXPECT_EQ(Dropped(r.intent_channel_full_head), 6u);
  EXPECT_EQ(Dropped(r.intent_channel_full_new), 2u);
  EXPECT_EQ(Dropped(r.intent_shutdown_residue), 1u);
}

// A burst of overflow drops from a full channel writes one line for the
// whole burst.
TEST_F(DropLineTest, OverflowBurstLogsOnce) {
  IntentChannel ch(4);
  for (int i = 0; i < 1000; ++i) {
    hookwire::Event e;
    e.tool_name = "Bash";
    e.session_id = "s";
    e.tool_use_id = "t" + std::to_string(i);
    RouteHookEvent(&ch, nullptr, 0, std::move(e), hookwire::Allow());
  }
  EXPECT_EQ(Dropped(DropReasons().intent_channel_full_head), 996u);
  EXPECT_EQ(Lines(), std::vector<std::string>{Line("channel_full_head", "Bash")});
  EXPECT_EQ(ch.Size(), 4u);
}

}  // namespace
}  // namespace tovra::hooklistener
