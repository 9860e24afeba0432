#include "internal/session/store.h"

#include <filesystem>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/canonical_sign.h"
#include "internal/testutil/temp_env.h"

namespace tovra::session {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const TimePoint kStart = TimePoint(seconds(1'780'000'000));

struct Env {
  testutil::TempEnv env;
  clock::Fake clk{kStart};
  std::vector<std::string> lines;
  std::vector<LifecycleEvent> events;

  std::string DB() const { return (env.root() / "data" / "sessions.db").string(); }
  std::unique_ptr<Store> Open(std::optional<std::string> audit = "1") {
    StoreOptions o;
    o.clock = &clk;
    o.start_cleanup = false;
    o.local_audit = std::move(audit);
    o.logger = [this](log::Level, std::string_view msg, std::span<const log::Attr>) { lines.emplace_back(msg); };
    auto st = Store::NewStore(DB(), std::move(o));
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    (*st)->OnLifecycle = [this](const LifecycleEvent& e) { events.push_back(e); };
    return std::move(*st);
  }
  std::string Column(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(DB().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

TEST(SessionStoreTest, PersistenceSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {{std::nullopt, false}, {"", false},       {"0", false}, {"no", false},
                                   {"off", false},        {" TRUE ", true}, {"yes", true}, {"on", true}};
  for (const auto& c : cases) {
    Env e;
    if (c.value) {
      e.env.SetEnv("TOVRA_LOCAL_AUDIT", *c.value);
    } else {
      e.env.UnsetEnv("TOVRA_LOCAL_AUDIT");
    }
    auto st = e.Open(std::nullopt);
    EXPECT_EQ(st->Persistent(), c.on) << c.value.value_or("<unset>");
    EXPECT_EQ(std::filesystem::exists(e.DB()), c.on);
    auto s = st->Create("k", "agent", "trace", "anthropic");
    st->Activate(s->SessionID);
    EXPECT_EQ(st->GetByAgentID("agent"), s);
    if (!c.on) EXPECT_THAT(e.lines, ::testing::Contains("session store: in-memory only (set TOVRA_LOCAL_AUDIT=1 to persist)"));
    if (c.on) EXPECT_EQ(std::filesystem::status(e.DB()).permissions() & std::filesystem::perms::all,
                        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(SessionStoreTest, SweepLimits) {
  Env e;
  auto st = e.Open("0");
  auto starting = st->Create("k1", "a1", "t", "p");
  auto active = st->Create("k2", "a2", "t", "p");
  st->Activate(active->SessionID);
  auto draining = st->Create("k3", "a3", "t", "p");
  st->StartDraining(draining->SessionID);

  e.clk.Advance(seconds(50));
  st->Touch(starting->SessionID);  // touches do not extend a starting session
  e.clk.Advance(seconds(10));
  st->SweepOnce();
  EXPECT_TRUE(st->Get(starting->SessionID));  // exactly one minute
  e.clk.Advance(seconds(1));
  st->SweepOnce();
  EXPECT_FALSE(st->Get(starting->SessionID));

  e.clk.Advance(minutes(5) - seconds(61));
  st->SweepOnce();
  EXPECT_TRUE(st->Get(draining->SessionID));
  e.clk.Advance(seconds(1));
  st->SweepOnce();
  EXPECT_FALSE(st->Get(draining->SessionID));

  e.clk.Advance(minutes(5) - seconds(1));
  st->SweepOnce();
  EXPECT_TRUE(st->Get(active->SessionID));  // exactly ten minutes
  e.clk.Advance(seconds(1));
  st->SweepOnce();
  EXPECT_FALSE(st->Get(active->SessionID));
  EXPECT_THAT(st->AllActive(), ::testing::IsEmpty());
  ASSERT_EQ(e.events.size(), 4u);
  EXPECT_EQ(e.events[0].EventType, "session_start");
  EXPECT_EQ(e.events[3].EventType, "session_end");
  EXPECT_DOUBLE_EQ(e.events[3].Duration, 601.0);
}

TEST(SessionStoreTest, ReloadWithinThirtyMinutesAndReapLater) {
  Env e;
  std::string recent, old;
  {
    auto st = e.Open();
    auto a = st->Create("k-old", "agent-old", "t", "p");
    st->Activate(a->SessionID);
    old = a->SessionID;
    e.clk.Advance(minutes(20));
    auto b = st->Create("k-new", "agent-new", "t", "p");
    st->Activate(b->SessionID);
    st->SetFingerprint(b->SessionID, "0123456789abcdef", "/srv/app");
    st->IncrementActions(b->SessionID);
    st->IncrementActions(b->SessionID);
    st->UpdateMessageCount(b->SessionID, 7);
    recent = b->SessionID;
    ASSERT_TRUE(st->Close());
  }
  e.clk.Advance(minutes(15));
  auto st = e.Open();
  EXPECT_FALSE(st->Get(old));
  auto b = st->Get(recent);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ActionCount, 2);
  EXPECT_EQ(b->MessageCount, 7);
  EXPECT_EQ(b->State, "active");
  EXPECT_EQ(st->GetByFingerprint("0123456789abcdef"), b);
  EXPECT_EQ(st->GetByAgentID("agent-new"), b);
  EXPECT_EQ(e.Column("SELECT state FROM sessions WHERE session_id = '" + old + "'"), "ended");
  EXPECT_EQ(e.Column("SELECT ended_at = last_seen_at FROM sessions WHERE session_id = '" + old + "'"), "1");
}

TEST(SessionStoreTest, ResumeCandidates) {
  Env e;
  auto st = e.Open();
  auto a = st->Create("k", "x", "t", "p");
  st->SetFingerprint(a->SessionID, "fp", "");
  st->End(a->SessionID);
  e.clk.Advance(seconds(5));
  auto b = st->Create("k", "y", "t", "p");
  st->SetFingerprint(b->SessionID, "fp", "");
  st->End(b->SessionID);
  auto c = st->FindResumeCandidate("fp", minutes(30));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SessionID, b->SessionID);
  EXPECT_FALSE(st->Get(c->SessionID));
  EXPECT_FALSE(st->FindResumeCandidate("", minutes(30)));
  e.clk.Advance(minutes(31));
  EXPECT_FALSE(st->FindResumeCandidate("fp", minutes(30)));

  Env mem;
  auto m = mem.Open("0");
  auto s = m->Create("k", "x", "t", "p");
  m->SetFingerprint(s->SessionID, "fp", "");
  m->End(s->SessionID);
  EXPECT_FALSE(m->FindResumeCandidate("fp", minutes(30)));
}

TEST(SessionStoreTest, EndKeepsNewerIndexEntries) {
  Env e;
  auto st = e.Open("0");
  auto older = st->Create("k", "agent", "t", "p");
  auto newer = st->Create("k", "agent", "t", "p");
  st->End(older->SessionID);
  EXPECT_EQ(st->GetByAgentID("agent"), newer);
  EXPECT_EQ(st->GetByTrackerKey("k"), newer);

  st->StartDraining(newer->SessionID);
  EXPECT_FALSE(newer->IsActive());
  EXPECT_EQ(st->FindRehydrationCandidate("k", minutes(1)), newer);
  st->Rehydrate(newer->SessionID);
  EXPECT_TRUE(newer->IsActive());
  EXPECT_EQ(e.events.back().EventType, "session_resume");
}

TEST(SessionStoreTest, FailedWritesKeepMemory) {
  Env e;
  auto st = e.Open();
  auto s = st->Create("k", "a", "t", "p");
  // The table goes away under the store: every later write fails.
  e.Column("DROP TABLE sessions");
  st->IncrementActions(s->SessionID);
  st->Activate(s->SessionID);
  EXPECT_EQ(s->ActionCount, 1);
  EXPECT_EQ(s->State, "active");
  EXPECT_EQ(std::count(e.lines.begin(), e.lines.end(), "session store write failed"), 2);
  auto t = st->Create("k2", "b", "t", "p");
  EXPECT_EQ(st->Get(t->SessionID), t);
  EXPECT_THAT(e.lines, ::testing::Contains("failed to insert session"));
}

TEST(SessionStoreTest, PureHelpers) {
  struct Dir {
    std::string prompt, want;
  };
  const std::vector<Dir> dirs = {
      {"", ""},
      {"Working directory: /home/u/proj.", "/home/u/proj"},
      {"the working directory is /srv/app),", "/srv/app"},
      {"WORKING   DIRECTORY at /opt/x;", "/opt/x"},
      {"Working directory: C:\\Users\\u", ""},
      {"working directory: '/quoted'", ""},
  };
  for (const auto& d : dirs) EXPECT_EQ(ExtractWorkingDir(d.prompt), d.want) << d.prompt;

  EXPECT_EQ(ComputeFingerprint("", "", ""), crypto::SHA256Hex("||").substr(0, 16));
  EXPECT_EQ(ComputeFingerprint("k", "/d", "p").size(), 16u);

  for (std::string bad : {"", "[]", "null", "{}", "[1,"}) EXPECT_EQ(ComputeConvoAnchor(bad), "") << bad;
  const auto five = ComputeConvoAnchor(R"([{"a": 1}, 2, "three", 4, 5])");
  EXPECT_EQ(five, ComputeConvoAnchor(R"([{"a": 1}, 2, "three", 9])"));
  EXPECT_NE(five, ComputeConvoAnchor(R"([{"a":1}, 2, "three", 4, 5])"));
  EXPECT_EQ(five, crypto::SHA256Hex(R"({"a": 1}2"three")").substr(0, 12));
}

TEST(SessionStoreTest, LifecycleEventJSON) {
  LifecycleEvent e;
  e.EventType = "session_end";
  e.SessionID = "s";
  e.StartedAt = kStart;
  e.EndedAt = kStart + std::chrono::milliseconds(1500);
  e.Duration = 1.5;
  e.Timestamp = kStart;
  EXPECT_EQ(*Marshal(e), R"({"event_type":"session_end","session_id":"s","agent_id":"",)"
                         R"("started_at":"2026-05-28T20:26:40Z","ended_at":"2026-05-28T20:26:41.5Z",)"
                         R"("duration_seconds":1.5,"timestamp":"2026-05-28T20:26:40Z"})");
}

}  // namespace
}  // namespace tovra::session
