#include "internal/hookcoverage/matcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovra::hookcoverage {
namespace {

using namespace std::chrono_literals;

const Time kStart = std::chrono::system_clock::from_time_t(1'800'000'000);

// One matcher on a fake clock with "claude-code" judged and seen, and the
// steps of a case written as calls on it.
struct Rig {
  clock::Fake clk{kStart};
  Matcher m{&clk};
  JudgesFn judges = [](std::string_view tool) { return tool != "Read"; };
  std::vector<GapEvent> events;

  Rig() { m.seen["claude-code"] = true; }
  Time now() { return clk.Now().wall; }
  void Wire(std::string_view session, std::string_view id, std::string_view tool, std::chrono::nanoseconds ago = 0s) {
    std::lock_guard lk(m.mu());
    m.ObserveWireLocked(judges, "claude-code", session, id, tool, now() - ago, now());
    Take();
  }
  void Frame(std::string_view session, std::string_view id, std::string_view tool, bool credits = true,
             std::string_view platform = "claude-code") {
    std::lock_guard lk(m.mu());
    m.ObserveFrameLocked(platform, platform == "claude-code", session, id, credits, tool, now());
  }
  void Sweep() {
    std::lock_guard lk(m.mu());
    m.SweepAllLocked(now());
    Take();
  }
  void Take() {
    for (GapEvent& e : m.TakeOutboxLocked()) events.push_back(std::move(e));
  }
  void Pass(std::chrono::nanoseconds d) { clk.Advance(d); }
  // Three uncovered calls a second apart, judged: opens a gap.
  void OpenGap(std::string_view session) {
    for (int i = 0; i < 3; ++i) {
      Wire(session, "", "Bash");
      Pass(1s);
    }
    Pass(10s);
    Sweep();
  }
};

struct Case {
  std::string name;
  std::function<void(Rig&)> steps;
  Tally want;
  std::int64_t open_gaps = 0;
  std::size_t events = 0;
};

TEST(MatcherTest, Cases) {
  const std::vector<Case> cases = {
      {"frame with the id covers its wire call", [](Rig& r) {
         r.Wire("s", "tu1", "Bash");
         r.Frame("s", "tu1", "Bash");
         r.Pass(11s);
         r.Sweep();
       }, Tally{.covered = 1}},
      {"frame before the wire call covers it at once", [](Rig& r) {
         r.Frame("s", "tu1", "Bash");
         r.Pass(5s);
         r.Wire("s", "tu1", "Bash");
         r.Pass(11s);
         r.Sweep();
       }, Tally{.covered = 1}},
      {"a frame id remembered 61 s earlier is forgotten", [](Rig& r) {
         r.Frame("other", "tu1", "Bash");
         r.Pass(61s);
         r.Wire("s", "tu1", "Bash");
         r.Pass(9s);
         r.Sweep();
         r.Pass(1s);
         r.Sweep();
       }, Tally{.uncovered = 1}},
      {"no frame within 10 s: uncovered", [](Rig& r) {
         r.Wire("s", "tu1", "Bash");
         r.Pass(9s);
         r.Sweep();
         r.Pass(1s);
         r.Sweep();
       }, Tally{.uncovered = 1}},
      {"a credit after the call but without its id: unmatched", [](Rig& r) {
         r.Wire("s", "tu1", "Bash");
         r.Frame("s", "other", "Edit");
         r.Pass(11s);
         r.Sweep();
       }, Tally{.unmatched = 1}},
      {"platform neither seen nor installed: not expected", [](Rig& r) {
         r.m.seen.clear();
         r.Wire("s", "tu1", "Bash");
         r.Pass(11s);
         r.Sweep();
       }, Tally{.not_expected = 1}},
      {"installed answer ok makes it expected", [](Rig& r) {
         r.m.seen.clear();
         r.m.installed["claude-code"] = InstalledCheck{true, r.now()};
         r.Wire("s", "tu1", "Bash");
         r.Pass(11s);
         r.Sweep();
       }, Tally{.uncovered = 1}},
      {"an unjudged tool is never uncovered; its frame counts nothing", [](Rig& r) {
         r.Wire("s", "tu1", "Read");
         r.Pass(11s);
         r.Sweep();
         r.Frame("s", "tu1", "Read");
       }, Tally{}},
      {"nameless frame within 3 s covers the pending call", [](Rig& r) {
         r.Wire("s", "", "Bash");
         r.Pass(2s);
         r.Frame("s", "", "Bash");
         r.Pass(11s);
         r.Sweep();
       }, Tally{.covered = 1}},
      {"nameless frame before the wire call covers it", [](Rig& r) {
         r.Frame("s", "", "Bash");
         r.Pass(2s);
         r.Wire("s", "", "Bash");
         r.Pass(11s);
         r.Sweep();
       }, Tally{.covered = 1}},
      {"nameless frame of another tool: credit only", [](Rig& r) {
         r.Wire("s", "", "Bash");
         r.Pass(1s);
         r.Frame("s", "", "Edit");
         r.Pass(11s);
         r.Sweep();
       }, Tally{.unmatched = 1}},
      {"a late frame after the judgement", [](Rig& r) {
         r.Wire("s", "tu1", "Bash");
         r.Pass(11s);
         r.Sweep();
         r.Frame("s", "tu1", "Bash");
       }, Tally{.uncovered = 1, .late = 1}},
      {"post and narrative frames credit nothing", [](Rig& r) {
         r.Wire("s", "tu1", "Bash");
         r.Frame("s", "tu1", "Bash", false);
         r.Frame("s", "", "agent:UserPrompt", false);
         r.Pass(11s);
         r.Sweep();
       }, Tally{.uncovered = 1}},
      {"three uncovered in five minutes open a gap", [](Rig& r) { r.OpenGap("s"); },
       Tally{.gaps = 1, .uncovered = 3}, 1, 1},
      {"the next crediting frame closes it", [](Rig& r) {
         r.OpenGap("s");
         r.Frame("s", "", "Bash");
         r.Sweep();
       }, Tally{.gaps = 1, .recovered = 1, .uncovered = 3}, 0, 2},
      {"a late frame closes an open gap", [](Rig& r) {
         r.Wire("s", "tu9", "Bash");
         r.Pass(1s);
         r.OpenGap("s");
         r.Frame("x", "tu9", "Bash", true, "codex");
         r.Sweep();
       }, Tally{.gaps = 1, .recovered = 1, .uncovered = 4, .late = 1}, 0, 2},
      {"three within half a second open nothing; a fourth 2 s later does", [](Rig& r) {
         for (int i = 0; i < 3; ++i) {
           r.Wire("s", "", "Bash");
           r.Pass(100ms);
         }
         r.Pass(11s);
         r.Sweep();
         EXPECT_EQ(r.m.open_gaps, 0);
         r.Wire("s", "", "Bash", 9s);
         r.Pass(11s);
         r.Sweep();
       }, Tally{.gaps = 1, .uncovered = 4}, 1, 1},
      {"three spread over more than 300 s open nothing", [](Rig& r) {
         for (int i = 0; i < 3; ++i) {
           r.Wire("s", "", "Bash");
           r.Pass(160s);
           r.Sweep();
         }
       }, Tally{.uncovered = 3}},
      {"more uncovered calls grow the open gap", [](Rig& r) {
         r.OpenGap("s");
         r.Wire("s", "", "Edit");
         r.Pass(11s);
         r.Sweep();
       }, Tally{.gaps = 1, .uncovered = 4}, 1, 1},
      {"a 65th pending call evicts the oldest", [](Rig& r) {
         for (int i = 0; i < 65; ++i) r.Wire("s", "", "Bash");
       }, Tally{.evicted = 1}},
      {"the 257th session evicts the least recently used", [](Rig& r) {
         r.Wire("s0", "", "Bash");
         for (int i = 1; i <= 256; ++i) r.Wire("s" + std::to_string(i), "", "Edit", -1s);
         EXPECT_EQ(r.m.SessionCountLocked(), 256u);
       }, Tally{.evicted = 1}},
      {"an evicted session's gap vanishes without a closing", [](Rig& r) {
         r.OpenGap("g");
         for (int i = 1; i <= 256; ++i) r.Wire("s" + std::to_string(i), "", "Read");
         r.Frame("g", "", "Bash");
         r.Sweep();
       }, Tally{.gaps = 1, .uncovered = 3}, 0, 1},
      {"a frame of an uncovered platform creates no session", [](Rig& r) {
         r.Frame("z", "", "Bash", true, "codex");
         EXPECT_EQ(r.m.SessionCountLocked(), 0u);
       }, Tally{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.steps(r);
    EXPECT_EQ(r.m.t, c.want);
    EXPECT_EQ(r.m.open_gaps, c.open_gaps);
    EXPECT_EQ(r.events.size(), c.events);
  }
}

TEST(MatcherTest, GapEventsCarryTheirFacts) {
  Rig r;
  r.Wire("s", "", "Bash");
  r.Pass(1s);
  r.Wire("s", "", "Edit");
  r.Pass(1s);
  r.Wire("s", "", "Bash");
  r.Pass(11s);
  r.Sweep();
  ASSERT_EQ(r.events.size(), 1u);
  const GapEvent open = r.events[0];
  EXPECT_FALSE(open.closed);
  EXPECT_TRUE(open.warn);
  EXPECT_EQ(open.calls, 3);
  EXPECT_EQ(open.tools, (std::vector<std::string>{"Bash", "Edit"}));
  EXPECT_EQ(open.at, r.now());
  EXPECT_EQ(r.m.by_platform["claude-code"], (PlatformCounts{1, 3}));
  // Nine distinct tools while open: only eight are kept.
  for (int i = 0; i < 9; ++i) r.Wire("s", "", "mcp__t" + std::to_string(i));
  r.Pass(11s);
  r.Sweep();
  r.Pass(5s);
  r.Frame("s", "", "Bash");
  r.Sweep();
  ASSERT_EQ(r.events.size(), 2u);
  const GapEvent closed = r.events[1];
  EXPECT_TRUE(closed.closed);
  EXPECT_FALSE(closed.warn);
  EXPECT_EQ(closed.calls, 12);
  EXPECT_EQ(closed.tools.size(), 8u);
  EXPECT_EQ(closed.opened_at, open.at);
  EXPECT_EQ(closed.at - closed.opened_at, 16s);
  // A second opening within the hour does not warn.
  r.Pass(5s);  // past the nameless frame's 3 s
  r.OpenGap("s");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_FALSE(r.events[2].warn);
  r.Frame("s", "", "Bash");
  r.Pass(2h);
  r.OpenGap("s");
  ASSERT_EQ(r.events.size(), 5u);
  EXPECT_TRUE(r.events[4].warn);
}

TEST(MatcherTest, FullOutboxCountsRowsUnwritten) {
  Rig r;
  std::lock_guard lk(r.m.mu());
  // 257 sessions cannot all live: drive gap events on the same few instead.
  for (int round = 0; round < 130; ++round) {
    for (const char* s : {"a", "b"}) {
      for (int i = 0; i < 3; ++i) {
        r.m.ObserveWireLocked(r.judges, "claude-code", s, "", "Bash", r.now(), r.now());
        r.clk.Advance(1s);
      }
    }
    r.clk.Advance(11s);
    r.m.SweepAllLocked(r.now());
    r.m.ObserveFrameLocked("claude-code", true, "a", "", true, "Edit", r.now());
    r.m.ObserveFrameLocked("claude-code", true, "b", "", true, "Edit", r.now());
    r.clk.Advance(1s);
  }
  // 260 openings and 260 closings: 256 kept, the rest counted.
  EXPECT_EQ(r.m.TakeOutboxLocked().size(), kMaxOutbox);
  EXPECT_EQ(r.m.rows_unwritten.load(), 520u - kMaxOutbox);
}

TEST(MatcherTest, WireIndexCapForgetsTheOldest) {
  Rig r;
  {
    std::lock_guard lk(r.m.mu());
    for (std::size_t i = 0; i <= kMaxIndexed; ++i) {
      r.m.ObserveWireLocked(r.judges, "claude-code", "s", "id" + std::to_string(i), "Read", r.now(), r.now());
    }
  }
  // id0 was pushed out: its frame is remembered, not matched.
  r.Frame("s", "id0", "Read");
  r.Frame("s", "id1", "Read");
  EXPECT_EQ(r.m.t, Tally{});
  r.Wire("s", "id0", "Bash");
  EXPECT_EQ(r.m.t.covered, 1u);
}

}  // namespace
}  // namespace tovra::hookcoverage
