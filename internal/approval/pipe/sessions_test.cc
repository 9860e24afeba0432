#include <gtest/gtest.h>

#include "internal/approval/pipe/sessions.h"
#include "internal/platform/session_table.h"

namespace tovra::approval::pipe {
namespace {

struct World {
  std::uint32_t console = 3;
  std::map<std::uint32_t, std::uint16_t> protocol = {{3, 0}, {4, 2}, {5, 0}};
  std::map<std::uint32_t, std::uint32_t> pid_session = {{100, 3}, {200, 0}, {300, 9}};
  std::map<std::uint32_t, SessionUser> users = {{3, {"1000", "alice"}}, {9, {"", ""}}};
  int user_queries = 0;

  SessionSources Sources() {
    SessionSources s;
    s.console = [this] { return console; };
    s.protocol = [this](std::uint32_t id) -> Result<std::uint16_t> {
      auto it = protocol.find(id);
      if (it == protocol.end()) return Fail(Error("no session"));
      return it->second;
    };
    s.pid_session = [this](std::uint32_t pid) -> Result<std::uint32_t> {
      auto it = pid_session.find(pid);
      if (it == pid_session.end()) return Fail(Error("The parameter is incorrect."));
      return it->second;
    };
    s.query_user = [this](std::uint32_t id) -> Result<SessionUser> {
      ++user_queries;
      return users[id];
    };
    return s;
  }
};

TEST(LockTrackerTest, EventsWinOverSeeds) {
  LockTracker t;
  t.Seed(3, LockState::kUnlocked);
  t.OnSessionChange(kSessionLock, 3);
  EXPECT_EQ(t.State(3), LockState::kLocked);
  t.Seed(3, LockState::kUnlocked);
  EXPECT_EQ(t.State(3), LockState::kLocked);
  t.OnSessionChange(kSessionLogon, 4);
  EXPECT_EQ(t.State(4), LockState::kUnlocked);
  t.OnSessionChange(kSessionLogoff, 4);
  EXPECT_EQ(t.State(4), LockState::kUnknown);
  t.OnSessionChange(99, 3);
  EXPECT_EQ(t.State(3), LockState::kLocked);
  t.Reset();
  EXPECT_EQ(t.State(3), LockState::kUnknown);
}

TEST(SessionsTest, ActiveUnlockedTable) {
  World w;
  Sessions s(w.Sources());
  s.OnSessionChange(kSessionUnlock, 3);
  s.OnSessionChange(kSessionUnlock, 4);
  s.OnSessionChange(kSessionLock, 5);
  EXPECT_FALSE(s.ActiveUnlocked("3")) << "before events are live";
  EXPECT_FALSE(s.EventsAcceptedFrom(0x1));
  EXPECT_TRUE(s.EventsAcceptedFrom(0x81));
  struct Case {
    std::string id;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"3", true}, {"4", false}, {"5", false}, {"0", false}, {"x", false},
                                         {"", false}, {"4294967296", false}, {"7", false}}) {
    EXPECT_EQ(s.ActiveUnlocked(c.id), c.want) << c.id;
  }
  w.console = kNoConsole;
  EXPECT_FALSE(s.ActiveUnlocked("3"));
}

TEST(SessionsTest, TheTableLockActsWithoutAnEvent) {
  World w;
  SessionSources src = w.Sources();
  platform::SessionLock lock = platform::SessionLock::kUnlocked;
  src.table_lock = [&](std::uint32_t) {
    return lock == platform::SessionLock::kUnlocked ? LockState::kUnlocked : LockState::kLocked;
  };
  Sessions s(src);
  s.EventsAccepted();
  EXPECT_TRUE(s.ActiveUnlocked("3"));
  lock = platform::SessionLock::kLocked;
  EXPECT_FALSE(s.ActiveUnlocked("3"));
  s.OnSessionChange(kSessionUnlock, 3);
  EXPECT_TRUE(s.ActiveUnlocked("3")) << "an event wins over the table";
}

TEST(SessionsTest, ForPIDRefusalsAndTheUserCache) {
  World w;
  Sessions s(w.Sources());
  struct Case {
    std::int64_t pid;
    std::string want;
  };
  const std::string base = "approvalpipe: process has no interactive session: ";
  for (const Case& c : std::vector<Case>{
           {0, base + "pid 0"},
           {-4, base + "pid -4"},
           {200, base + "pid 200 runs in session 0 (services)"},
           {300, base + "session 9 has no user SID"},
           {400, base + "ProcessIdToSessionId(400): The parameter is incorrect."},
       }) {
    auto r = s.ForPID(c.pid);
    ASSERT_FALSE(r) << c.pid;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(Is(r.error(), kErrNoInteractiveSession));
  }
  auto ok = s.ForPID(100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "3");
  EXPECT_EQ(ok->sid, "1000");
  EXPECT_EQ(ok->display_name, "alice");
  const int queries = w.user_queries;
  ASSERT_TRUE(s.ForPID(100));
  EXPECT_EQ(w.user_queries, queries);
  s.OnSessionChange(kSessionLogon, 3);
  ASSERT_TRUE(s.ForPID(100));
  EXPECT_EQ(w.user_queries, queries + 1);
}

TEST(SessionsTest, SeedFromSystem) {
  World w;
  SessionSources src = w.Sources();
  src.active_sessions = []() -> Result<std::vector<std::uint32_t>> { return std::vector<std::uint32_t>{3, 5}; };
  src.lock_state = [](std::uint32_t id) -> Result<LockState> {
    if (id == 5) return Fail(Error("unreadable"));
    return LockState::kUnlocked;
  };
  Sessions s(src);
  s.OnSessionChange(kSessionLock, 3);
  s.SeedFromSystem({});
  EXPECT_EQ(s.State(3), LockState::kLocked);
  EXPECT_EQ(s.State(5), LockState::kUnknown);

  SessionSources bad = w.Sources();
  bad.active_sessions = []() -> Result<std::vector<std::uint32_t>> { return Fail(Error("denied")); };
  Sessions b(bad);
  std::string warned;
  b.SeedFromSystem([&](const std::string& s) { warned = s; });
  EXPECT_EQ(warned,
            "approvalpipe: active sessions not read; every session stays locked until a session event: denied");
}

TEST(HookPeerCredTest, Table) {
  hookpipe::PeerIdentity::Process p{42, 1234, "1000"};
  auto ok = HookPeerCred(p, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pid, 42);
  EXPECT_EQ(ok->start_time, 1234);
  EXPECT_EQ(ok->key, "1000");
  EXPECT_EQ(ok->uid, 0);
  EXPECT_TRUE(HookPeerCred(p, 42));
  auto other = HookPeerCred(p, 41);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "approval: hook connection exposes no complete accept-time process identity (pid, creation time, SID): "
            "hook peer pid 41 disagrees with the pipe's 42");
  auto none = HookPeerCred(std::nullopt, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kErrNoHookIdentity.text);
}

class FakeConn : public TrackedConn {
 public:
  Status CloseTracked() override {
    closed = true;
    return {};
  }
  bool ClosedTracked() const override { return closed; }
  bool closed = false;
};

TEST(HelperConnsTest, TrackAndDrop) {
  HelperConns h;
  EXPECT_EQ(h.Drop("1000"), 0);
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>(), c = std::make_shared<FakeConn>();
  h.Track("1000", a);
  a->closed = true;
  h.Track("1000", b);
  h.Track("1001", c);
  EXPECT_EQ(h.Drop("1000"), 1) << "the closed one left at the next Track";
  EXPECT_TRUE(b->closed);
  EXPECT_FALSE(c->closed);
  auto d = std::make_shared<FakeConn>();
  h.Track("1000", d);
  EXPECT_EQ(h.Drop("1000"), 1);
}

TEST(SessionTableTest, ParseAndRefusals) {
  auto t = platform::ParseSessionTable("# session user attach lock\n3 0 console unlocked\n\n4 65534 rdp locked\n5 root local unknown\n");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_EQ(t->entries.size(), 3u);
  EXPECT_EQ(*t->Console(), 3u);
  EXPECT_EQ(t->Find(4)->attach, platform::SessionAttach::kRemote);
  EXPECT_EQ(t->Find(4)->lock, platform::SessionLock::kLocked);
  EXPECT_EQ(t->Find(5)->uid, 0u);
  EXPECT_EQ(t->Find(6), nullptr);
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"3 0 console", "session table line 1: want: session user attach lock"},
           {"x 0 console unlocked", "session table line 1: session is not a number"},
           {"\n3 0 moon unlocked", "session table line 2: attach is not console, local or rdp"},
           {"3 0 console open", "session table line 1: lock is not locked, unlocked or unknown"},
       }) {
    auto r = platform::ParseSessionTable(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
}

}  // namespace
}  // namespace tovra::approval::pipe
