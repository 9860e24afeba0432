#include "internal/eslistener/reviver.h"

#include <gtest/gtest.h>

#include "internal/eslistener/test_support_test.h"

namespace tovra::eslistener {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

struct Fixture {
  CapturedProcess proc;
  clock::Fake clk{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
  std::optional<std::string> console;
  int relaunches = 0;
  Reviver r{seconds(300), clk,
            Reviver::Seams{.console_uid = [this] { return console; }, .relaunch = [this](std::string) { ++relaunches; }}};
};

TEST(Reviver, NoConsoleUserRefusesEveryRequestWithAThrottledLine) {
  Fixture f;
  for (int i = 0; i < 61; ++i) {  // every 5 s for 5 minutes and one more tick
    EXPECT_FALSE(f.r.TryRelaunch("ne_never_seen+es_never_seen"));
    f.clk.Advance(seconds(5));
  }
  EXPECT_EQ(f.relaunches, 0);
  EXPECT_EQ(f.r.Stats().no_console_session, 61u);
  EXPECT_EQ(f.r.Stats().suppressed_by_cooldown, 0u);
  EXPECT_EQ(f.proc.Count("extension watchdog: no console GUI session — cannot relaunch TovraAgent "
                         "(reason=ne_never_seen+es_never_seen refused_total=1 suppressed_since_last_line=0)"),
            1);
  EXPECT_EQ(f.proc.Count("refused_total=61 suppressed_since_last_line=59)"), 1);
  EXPECT_EQ(f.proc.Count("no console GUI session"), 2);
}

TEST(Reviver, ThisBuildHasNoConsoleUser) { EXPECT_FALSE(ConsoleUserUID()); }

TEST(Reviver, CooldownBackoffAndRecovery) {
  Fixture f;
  f.console = "501";
  EXPECT_TRUE(f.r.TryRelaunch("ne_down+es_down"));
  f.clk.Advance(seconds(10));
  EXPECT_FALSE(f.r.TryRelaunch("ne_down+es_down"));
  EXPECT_EQ(f.r.Stats().suppressed_by_cooldown, 1u);
  // The pause after attempts 1 to 7.
  const std::vector<minutes> pauses = {minutes(5),  minutes(5),  minutes(10), minutes(20),
                                       minutes(40), minutes(60), minutes(60)};
  EXPECT_EQ(f.r.Stats().cooldown, Nanos(minutes(5)));
  for (std::size_t i = 1; i < pauses.size(); ++i) {
    f.clk.Advance(pauses[i - 1]);
    ASSERT_TRUE(f.r.TryRelaunch("ne_down+es_down")) << i;
    EXPECT_EQ(f.r.Stats().cooldown, Nanos(pauses[i])) << "after attempt " << i + 1;
  }
  EXPECT_EQ(f.relaunches, 7);
  f.r.NoteRecovered("ne");
  EXPECT_EQ(f.proc.Count("extension watchdog: ne recovered; still waiting on [es] before the relaunch backoff resets "
                         "(cooldown 1h0m0s)"),
            1);
  EXPECT_EQ(f.r.Stats().cooldown, Nanos(minutes(60)));
  f.r.NoteRecovered("es");
  EXPECT_EQ(f.proc.Count("extension watchdog: es recovered after 7 relaunch attempt(s); cooldown reset from 1h0m0s to "
                         "5m0s"),
            1);
  EXPECT_EQ(f.r.Stats().cooldown, Nanos(minutes(5)));
  const auto lines = f.proc.Lines().size();
  f.r.NoteRecovered("es");  // nothing waits for it
  EXPECT_EQ(f.proc.Lines().size(), lines);
}

TEST(Reviver, ReviveWindowAndSuppressions) {
  Fixture f;
  EXPECT_FALSE(f.r.WithinReviveWindow(f.clk.Now().mono));
  f.console = "501";
  ASSERT_TRUE(f.r.TryRelaunch("es_down"));
  const Mono t = f.clk.Now().mono;
  EXPECT_TRUE(f.r.WithinReviveWindow(t + seconds(119)));
  EXPECT_FALSE(f.r.WithinReviveWindow(t + seconds(120)));
  for (const char* r : {"drain_stall", "awaiting_user_approval", "cold_start_unproven", "zombie_no_agents"}) {
    f.r.RecordSuppression(r);
  }
  EXPECT_EQ(f.r.Stats().suppressed_drain_stall, 1u);
  EXPECT_EQ(f.r.Stats().suppressed_awaiting_user, 1u);
}

TEST(Reviver, LayersInReason) {
  struct Case {
    const char* reason;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {{"ne_down+es_never_seen", {"ne", "es"}},
                                   {"ne_zombie", {"ne"}},
                                   {"plain+_lead+es_down", {"es"}},
                                   {"", {}}};
  for (const Case& c : cases) EXPECT_EQ(LayersInReason(c.reason), c.want) << c.reason;
}

}  // namespace
}  // namespace tovra::eslistener
