#include "internal/terminate/terminate.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/own_child.h"

namespace tovra::terminate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const TimePoint kT0 = TimePoint(std::chrono::microseconds(1'700'000'000'000'000));

// A process table that lives only in memory: signals are recorded and acted on
// by the table itself, time moves only when the code under test sleeps.
struct Proc {
  std::int64_t parent = 1;
  std::int64_t group = 0;
  TimePoint start = kT0;
  bool alive = true;
  bool stopped = false;
  bool exits_on_term = true;
  bool exits_on_kill = true;
  bool kill_fails = false;
  std::optional<TimePoint> exit_at;
  std::function<void()> on_stop;  // runs once, at the first SIGSTOP
  std::function<void()> on_term;  // runs once, at the first SIGTERM
  ProcessUsers users;
};

struct World {
  std::map<std::int64_t, Proc> procs;
  TimePoint now = kT0 + seconds(100);
  std::vector<std::pair<std::int64_t, int>> signals;
  std::vector<std::function<void()>> on_sleep;  // each runs once, at the first sleep
  bool cancel = false;
  std::int64_t self = 0;
  // As this build's signals: one whose start differs from the pid's
  // process now is not delivered. Off, every signal is delivered.
  bool check_starts = false;
  std::vector<std::pair<std::int64_t, int>> delivered;

  Proc& add(std::int64_t pid, std::int64_t parent, TimePoint start = kT0) {
    Proc& p = procs[pid];
    p.parent = parent;
    p.start = start;
    return p;
  }

  bool Alive(std::int64_t pid) const {
    auto it = procs.find(pid);
    return it != procs.end() && it->second.alive;
  }

  void Advance(std::chrono::nanoseconds d) {
    now += std::chrono::duration_cast<TimePoint::duration>(d);
    for (auto& [pid, p] : procs) {
      if (p.alive && !p.stopped && p.exit_at && *p.exit_at <= now) p.alive = false;
    }
  }

  Deps deps() {
    Deps d;
    d.StartTime = [this](std::int64_t pid) -> tovra::Result<TimePoint> {
      if (!Alive(pid)) return Fail("no such process");
      return procs[pid].start;
    };
    d.Signal = [this](std::int64_t pid, int sig, std::optional<TimePoint> start) -> Status {
      signals.emplace_back(pid, sig);
      if (!Alive(pid)) return Fail("no such process");
      Proc& p = procs[pid];
      if (check_starts && start && *start != p.start) return Fail("no such process");
      delivered.emplace_back(pid, sig);
      switch (sig) {
        case kSIGSTOP:
          p.stopped = true;
          if (p.on_stop) std::exchange(p.on_stop, nullptr)();
          break;
        case kSIGCONT: p.stopped = false; break;
        case kSIGTERM:
          if (p.exits_on_term) p.exit_at = now + milliseconds(100);
          if (p.on_term) std::exchange(p.on_term, nullptr)();
          break;
        case kSIGKILL:
          if (p.kill_fails) return Fail("operation not permitted");
          if (p.exits_on_kill) p.alive = false;
          break;
      }
      return {};
    };
    d.Alive = [this](std::int64_t pid) { return Alive(pid); };
    d.ParentPID = [this](std::int64_t pid) -> std::int64_t {
      auto it = procs.find(pid);
      return it == procs.end() ? 0 : it->second.parent;
    };
    d.Descendants = [this, dd = d](std::int64_t pid) {
      std::vector<std::int64_t> out;
      for (auto& [c, p] : procs) {
        if (!p.alive || c == pid) continue;
        std::int64_t cur = c;
        for (int i = 0; i < 32 && cur > 1; ++i) {
          cur = procs.contains(cur) ? procs[cur].parent : 0;
          if (cur == pid) {
            out.push_back(c);
            break;
          }
        }
      }
      return out;
    };
    d.ProcessGroup = [this](std::int64_t pid) -> std::int64_t {
      auto it = procs.find(pid);
      return it == procs.end() ? 0 : it->second.group;
    };
    d.GroupMembers = [this](std::int64_t g) {
      std::vector<std::int64_t> out;
      for (auto& [pid, p] : procs) {
        if (p.alive && p.group == g) out.push_back(pid);
      }
      return out;
    };
    d.Now = [this] { return now; };
    d.Sleep = [this](std::chrono::nanoseconds n) {
      for (auto& f : std::exchange(on_sleep, {})) f();
      Advance(n);
    };
    d.Cancelled = [this] { return cancel; };
    d.Users = [this](std::int64_t pid) -> std::optional<ProcessUsers> {
      if (!Alive(pid)) return std::nullopt;
      return procs[pid].users;
    };
    d.SelfPID = self;
    return d;
  }

  std::vector<int> SignalsTo(std::int64_t pid) const {
    std::vector<int> out;
    for (auto& [p, s] : signals) {
      if (p == pid) out.push_back(s);
    }
    return out;
  }
  bool EverSignalled(std::int64_t pid) const { return !SignalsTo(pid).empty(); }
};

std::string LocalIDOf(std::int64_t pid, TimePoint start = kT0) {
  return fmt::format("{}-{}",
                     pid, std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count());
}

TEST(TerminateTest, MalformedLocalIDsAreRefused) {
  struct Case {
    std::string id;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"4242", R"(malformed local session id "4242": want {pid}-{startTimeUs})"},
      {"-4242", R"(malformed local session id "-4242": want {pid}-{startTimeUs})"},
      {"4242-", R"(malformed local session id "4242-": want {pid}-{startTimeUs})"},
      {"abc-123", R"(malformed pid in local session id "abc-123": integer "abc": invalid syntax)"},
      {"4242-x1", R"(malformed start time in local session id "4242-x1": integer "x1": invalid syntax)"},
      {"4242-0", R"(non-positive start time in local session id "4242-0")"},
  };
  for (const auto& c : cases) {
    World w;
    w.add(4242, 1);
    auto rep = Terminate(c.id, 4242, {}, w.deps());
    EXPECT_EQ(rep.result.Outcome, "kill_failed") << c.id;
    EXPECT_EQ(rep.result.Detail, c.detail) << c.id;
    ASSERT_TRUE(rep.error) << c.id;
    EXPECT_EQ(rep.error->Text(), c.detail) << c.id;
    EXPECT_THAT(w.signals, IsEmpty()) << c.id;
  }
}

TEST(TerminateTest, RefusalsBeforeAnySignal) {
  World w;
  w.add(4243, 1);
  auto rep = Terminate(LocalIDOf(4242), 4243, {}, w.deps());
  EXPECT_EQ(rep.result.Outcome, "kill_failed");
  ASSERT_TRUE(rep.error);
  EXPECT_EQ(rep.error->Text(), "terminate: local id pid 4242 != root pid 4243");
  EXPECT_EQ(rep.result.Detail, fmt::format("refused: local session id \"{}\" names pid 4242 but the order "
                                           "targets pid 4243", LocalIDOf(4242)));

  rep = Terminate("1-5", 1, {}, w.deps());
  ASSERT_TRUE(rep.error);
  EXPECT_EQ(rep.error->Text(), "terminate: refusing non-positive root pid 1");
  EXPECT_EQ(rep.result.Detail, "refused: root pid 1 is not a signallable process");

  Deps partial = w.deps();
  partial.GroupMembers = nullptr;
  rep = Terminate(LocalIDOf(4243), 4243, {}, partial);
  ASSERT_TRUE(rep.error);
  EXPECT_EQ(rep.error->Text(), "terminate: Deps has nil fields");
  EXPECT_EQ(rep.result.Detail, "terminate: incomplete dependencies");
  EXPECT_THAT(w.signals, IsEmpty());
}

TEST(TerminateTest, RootStartTimeWindow) {
  struct Case {
    std::chrono::microseconds off;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {milliseconds(1500), false}, {-milliseconds(1500), false}, {milliseconds(900), true},
      {seconds(1), true},          {-seconds(1), true},
  };
  for (const auto& c : cases) {
    World w;
    w.add(500, 1, kT0 + c.off);
    auto rep = Terminate(LocalIDOf(500), 500, {}, w.deps());
    if (c.accepted) {
      EXPECT_FALSE(rep.error) << c.off.count();
      EXPECT_EQ(rep.result.Outcome, "terminated") << c.off.count();
    } else {
      ASSERT_TRUE(rep.error) << c.off.count();
      EXPECT_EQ(rep.error->Text(), "root pid start time does not match the session; pid was recycled");
      EXPECT_EQ(rep.result.Detail, "refused: pid 500 is no longer the session's process (start time mismatch)");
      EXPECT_THAT(rep.result.SkippedRecycled, ElementsAre(500));
      EXPECT_THAT(w.signals, IsEmpty());
    }
  }
}

TEST(TerminateTest, ExitedRootIsNotFound) {
  World w;
  auto rep = Terminate(LocalIDOf(500), 500, {}, w.deps());
  EXPECT_FALSE(rep.error);
  EXPECT_EQ(rep.result.Outcome, "session_not_found");
  EXPECT_THAT(rep.result.SkippedGone, ElementsAre(500));
  EXPECT_EQ(rep.result.Detail, "root process had already exited");
  EXPECT_THAT(w.signals, IsEmpty());
}

TEST(TerminateTest, ThisBuildsOperationsCannotVerifyARootOutsideTheTestsProcesses) {
  // Only the test's own children are read: pid 999999 is unknown.
  testutil::OwnProcessScope scope;
  Deps d = PlatformDeps(nullptr);
  d.Alive = [](std::int64_t) { return true; };  // a live root, without touching a real one
  auto rep = Terminate(LocalIDOf(999999), 999999, {}, d);
  EXPECT_EQ(rep.result.Outcome, "kill_failed");
  EXPECT_EQ(rep.result.Detail, "cannot verify root pid 999999 identity: no such process: pid 999999");
  ASSERT_TRUE(rep.error);
  EXPECT_EQ(rep.error->Text(), "verify root pid 999999: no such process: pid 999999");
  EXPECT_EQ(d.Signal(999999, kSIGTERM, std::nullopt).error().Text(), "pid 999999 is outside the process scope");
}

TEST(TerminateTest, TreeThatExitsOnSIGTERM) {
  World w;
  w.add(500, 1);
  w.add(501, 500);
  w.add(502, 501);
  auto rep = Terminate(LocalIDOf(500), 500, {501, 502}, w.deps());
  EXPECT_FALSE(rep.error);
  EXPECT_EQ(rep.result.Outcome, "terminated");
  EXPECT_THAT(rep.result.SignalledPIDs, ElementsAre(501, 502, 500));
  EXPECT_FALSE(rep.result.UsedSIGKILL);
  EXPECT_EQ(rep.result.Detail, "signalled 3 process(es), root pid 500");
  EXPECT_THAT(w.SignalsTo(501), ElementsAre(kSIGSTOP, kSIGTERM, kSIGCONT));
  EXPECT_THAT(w.SignalsTo(500), ElementsAre(kSIGSTOP, kSIGTERM, kSIGCONT));
}

TEST(TerminateTest, ChildIgnoringSIGTERMIsKilledAfterGrace) {
  World w;
  w.add(500, 1);
  w.add(501, 500).exits_on_term = false;
  const auto began = w.now;
  auto rep = Terminate(LocalIDOf(500), 500, {501}, w.deps());
  EXPECT_EQ(rep.result.Outcome, "terminated");
  EXPECT_TRUE(rep.result.UsedSIGKILL);
  EXPECT_GE(w.now - began, seconds(2));
  EXPECT_THAT(w.SignalsTo(501), ElementsAre(kSIGSTOP, kSIGTERM, kSIGCONT, kSIGSTOP, kSIGKILL));
  EXPECT_FALSE(w.Alive(501));
}

TEST(TerminateTest, ForkDuringGraceIsFoundInFinalFreeze) {
  World w;
  w.add(500, 1);
  w.add(501, 500).exits_on_term = false;
  w.on_sleep.push_back([&] { w.add(777, 501, w.now).exits_on_term = false; });
  auto rep = Terminate(LocalIDOf(500), 500, {501}, w.deps());
  EXPECT_EQ(rep.result.Outcome, "terminated");
  EXPECT_THAT(rep.result.LatePIDs, ElementsAre(777));
  EXPECT_THAT(rep.result.SignalledPIDs, ElementsAre(501, 500, 777));
  EXPECT_THAT(w.SignalsTo(777), ElementsAre(kSIGSTOP, kSIGKILL));
  EXPECT_FALSE(w.Alive(777));
}

TEST(TerminateTest, StrayGroupMemberIsAdoptedWhenRootLeadsGroup) {
  World w;
  w.add(500, 1).group = 500;
  w.add(501, 500).group = 500;
  // Reparented to init after its parent went; it started after the run began.
  w.on_sleep.push_back([&] {
    auto& p = w.add(888, 1, w.now);
    p.group = 500;
    p.exits_on_term = false;
  });
  // An old member of the group is not the session's fork.
  w.add(889, 1, kT0 - seconds(50)).group = 500;
  auto rep = Terminate(LocalIDOf(500), 500, {501}, w.deps());
  EXPECT_TRUE(rep.result.RootLeadsGroup);
  EXPECT_THAT(rep.result.LatePIDs, ElementsAre(888));
  EXPECT_FALSE(w.EverSignalled(889));
  EXPECT_FALSE(w.Alive(888));
}

TEST(TerminateTest, NonDescendantChildIsLeftAlone) {
  World w;
  w.add(500, 1);
  w.add(600, 1);  // alive, but a stranger that reused a pid the session once had
  auto rep = Terminate(LocalIDOf(500), 500, {600}, w.deps());
  EXPECT_EQ(rep.result.Outcome, "terminated");
  EXPECT_THAT(rep.result.SkippedRecycled, ElementsAre(600));
  EXPECT_FALSE(w.EverSignalled(600));
}

TEST(TerminateTest, SurvivorOfSIGKILL) {
  World w;
  w.add(500, 1);
  auto& c = w.add(501, 500);
  c.exits_on_term = false;
  c.exits_on_kill = false;
  auto rep = Terminate(LocalIDOf(500), 500, {501}, w.deps());
  EXPECT_FALSE(rep.error);
  EXPECT_EQ(rep.result.Outcome, "kill_failed");
  EXPECT_THAT(rep.result.SurvivedPIDs, ElementsAre(501));
  EXPECT_EQ(rep.result.Detail, "1 process(es) survived SIGKILL");
}

TEST(TerminateTest, DaemonAndItsAncestorsAreNeverTouched) {
  // Daemon 300 runs under 200 under 100; the "session" root claims to be 200.
  World w;
  w.self = 300;
  w.add(100, 1);
  w.add(200, 100);
  w.add(300, 200);
  for (std::int64_t root : {300, 200, 100}) {
    auto rep = Terminate(LocalIDOf(root), root, {}, w.deps());
    EXPECT_EQ(rep.result.Outcome, "kill_failed") << root;
    ASSERT_TRUE(rep.error) << root;
    EXPECT_EQ(rep.error->Text(),
              fmt::format("terminate: refusing root pid {}: it is the daemon or one of its ancestors", root));
  }
  EXPECT_THAT(w.signals, IsEmpty());

  // A root in the daemon's own process group is refused too.
  w.procs[300].group = 300;
  w.add(400, 1).group = 300;
  auto rep = Terminate(LocalIDOf(400), 400, {}, w.deps());
  ASSERT_TRUE(rep.error);
  EXPECT_EQ(rep.error->Text(), "terminate: refusing root pid 400: it is in the daemon's process group");
  EXPECT_THAT(w.signals, IsEmpty());
}

TEST(TerminateTest, DaemonNamedAsChildOrDescendantIsSpared) {
  // The daemon (600) is listed as a child of the session, and a descendant of
  // the root shares the daemon's process group.
  World w;
  w.self = 600;
  w.add(500, 1).group = 500;
  w.add(600, 1).group = 650;
  w.add(601, 500).group = 650;
  w.add(502, 500).group = 500;
  auto rep = Terminate(LocalIDOf(500), 500, {600, 1}, w.deps());
  EXPECT_FALSE(rep.error);
  EXPECT_EQ(rep.result.Outcome, "terminated");
  EXPECT_FALSE(w.EverSignalled(600));
  EXPECT_FALSE(w.EverSignalled(601));
  EXPECT_FALSE(w.EverSignalled(1));
  EXPECT_THAT(rep.result.SignalledPIDs, ElementsAre(502, 500));
}

TEST(TerminateTest, StoppedButSparedProcessesAreResumed) {
  // 501 stops verifying once frozen in the final freeze (it re-execs into a
  // stranger), and 502 refuses SIGKILL: neither may be left stopped.
  World w;
  w.add(500, 1);
  auto& a = w.add(501, 500);
  a.exits_on_term = false;
  auto& b = w.add(502, 500);
  b.exits_on_term = false;
  b.kill_fails = true;
  b.exits_on_kill = false;
  w.on_sleep.push_back([&] {
    w.procs[501].on_stop = [&] {
      w.procs[501].parent = 1;
      w.procs[501].start = w.now;
    };
  });
  auto rep = Terminate(LocalIDOf(500), 500, {501, 502}, w.deps());
  EXPECT_THAT(w.SignalsTo(501), ElementsAre(kSIGSTOP, kSIGTERM, kSIGCONT, kSIGSTOP, kSIGCONT));
  EXPECT_THAT(w.SignalsTo(502), ElementsAre(kSIGSTOP, kSIGTERM, kSIGCONT, kSIGSTOP, kSIGKILL, kSIGCONT));
  EXPECT_FALSE(w.procs[501].stopped);
  EXPECT_FALSE(w.procs[502].stopped);
  EXPECT_THAT(rep.result.SkippedRecycled, ElementsAre(501));
  EXPECT_EQ(rep.result.Outcome, "kill_failed");
  EXPECT_THAT(rep.result.SurvivedPIDs, ElementsAre(502));
  EXPECT_EQ(rep.result.Detail, "1 process(es) survived SIGKILL (pid 502: operation not permitted)");
}

TEST(TerminateTest, APidTakenOverAfterItsCheckIsNeverSignalled) {
  // 502 exits when 501 takes SIGTERM, and a stranger takes its pid at once.
  World w;
  w.check_starts = true;
  w.add(500, 1);
  w.add(501, 500).on_term = [&] { w.add(502, 1, w.now).exits_on_term = false; };
  w.add(502, 500);
  auto rep = Terminate(LocalIDOf(500), 500, {501, 502}, w.deps());
  EXPECT_FALSE(rep.error);
  EXPECT_EQ(rep.result.Outcome, "terminated");
  EXPECT_THAT(rep.result.SignalledPIDs, ElementsAre(501, 500));
  EXPECT_THAT(rep.result.SkippedGone, ElementsAre(502));
  EXPECT_THAT(rep.result.SurvivedPIDs, IsEmpty());
  // The stranger got nothing: only the stop of the process it replaced.
  std::vector<int> to_502;
  for (auto& [pid, sig] : w.delivered) {
    if (pid == 502) to_502.push_back(sig);
  }
  EXPECT_THAT(to_502, ElementsAre(kSIGSTOP));
  EXPECT_TRUE(w.Alive(502));
}

TEST(TerminateTest, ProcessesOfAnotherUserAreNeverSignalled) {
  World w;
  w.add(500, 1);
  w.add(501, 500);
  w.add(502, 500).users = ProcessUsers{65534, 65534};
  w.add(503, 500).users = ProcessUsers{1000, 0};  // a set-user-id program
  // Its fork during the grace runs as that user too.
  auto& a = w.add(504, 500);
  a.exits_on_term = false;
  w.on_sleep.push_back([&] { w.add(777, 502, w.now).users = ProcessUsers{65534, 65534}; });
  auto rep = Terminate(LocalIDOf(500), 500, {501, 502, 503, 504}, w.deps());
  EXPECT_FALSE(rep.error);
  EXPECT_EQ(rep.result.Outcome, "terminated");
  EXPECT_TRUE(rep.result.UsedSIGKILL);
  EXPECT_THAT(rep.result.SignalledPIDs, ElementsAre(501, 504, 500));
  EXPECT_THAT(rep.result.SkippedRecycled, ElementsAre(502, 503));
  EXPECT_THAT(rep.result.LatePIDs, IsEmpty());
  for (std::int64_t pid : {502, 503, 777}) EXPECT_FALSE(w.EverSignalled(pid)) << pid;
  EXPECT_EQ(rep.result.Detail, "signalled 3 process(es), root pid 500 [2 could not be re-verified and were left alone]");
}

TEST(TerminateTest, AProcessThatChangesItsUserBeforeTheKillIsLeftAlone) {
  World w;
  w.add(500, 1);
  auto& c = w.add(501, 500);
  c.exits_on_term = false;
  w.on_sleep.push_back([&] { w.procs[501].users = ProcessUsers{0, 1000}; });
  auto rep = Terminate(LocalIDOf(500), 500, {501}, w.deps());
  EXPECT_EQ(rep.result.Outcome, "kill_failed");
  EXPECT_THAT(w.SignalsTo(501), ElementsAre(kSIGSTOP, kSIGTERM, kSIGCONT));
  EXPECT_THAT(rep.result.SkippedRecycled, ElementsAre(501));
  EXPECT_THAT(rep.result.SurvivedPIDs, ElementsAre(501));
  EXPECT_EQ(rep.result.Detail, "1 process(es) survived SIGKILL [1 could not be re-verified and were left alone]");
}

TEST(TerminateTest, CancellationCutsTheGrace) {
  World w;
  w.add(500, 1).exits_on_term = false;
  w.cancel = true;
  auto rep = Terminate(LocalIDOf(500), 500, {}, w.deps());
  EXPECT_TRUE(rep.result.GraceCut);
  EXPECT_TRUE(rep.result.UsedSIGKILL);
  EXPECT_FALSE(w.Alive(500));
}

}  // namespace
}  // namespace tovra::terminate
