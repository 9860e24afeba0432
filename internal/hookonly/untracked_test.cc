#include "internal/hookonly/untracked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/unisession/session_ids.h"

namespace tovra::hookonly {
namespace {

using unisession::CloudSessionUUID;

struct Env {
  UntrackedSessionSet set;
  std::vector<cloud::TovraEvent> sent;
  PathMasker masker = [](std::string_view p) {
    std::string s(p);
    if (s.find("sk-live") != std::string::npos) return std::make_pair(std::string("[REDACTED]"), false);
    return std::make_pair(s, false);
  };
  EnqueueFunc enqueue = [this](cloud::TovraEvent e) { sent.push_back(std::move(e)); };

  void Frame(const std::string& session, std::string cwd, std::string project_dir = "",
             std::string platform = "claude-code") {
    HookFrameFacts f;
    f.platform = std::move(platform);
    f.session_id = session;
    f.cwd = std::move(cwd);
    f.project_dir = std::move(project_dir);
    DeclareUntrackedHookSession(set, false, session.empty() ? "" : CloudSessionUUID(session), f, masker, enqueue);
  }
};

TEST(UntrackedSessionsTest, StartOnceThenOnlyFillEmptyFields) {
  Env e;
  e.Frame("S", "/work/c");
  e.Frame("S", "/work/d");
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.sent[0].session_event, "session_start");
  EXPECT_EQ(e.sent[0].session_id, CloudSessionUUID("S"));
  EXPECT_EQ(e.sent[0].platform, "claude-code");
  EXPECT_EQ(e.sent[0].working_dir, "/work/c");
  EXPECT_EQ(e.sent[0].source, "session");
  EXPECT_EQ(e.sent[0].schema_version, 2);
  EXPECT_FALSE(e.sent[0].event_id.empty());

  e.Frame("T", "");
  e.Frame("T", "/work/c");
  e.Frame("T", "/work/e");
  ASSERT_EQ(e.sent.size(), 3u);
  EXPECT_EQ(e.sent[1].session_event, "session_start");
  EXPECT_EQ(e.sent[1].working_dir, "");
  EXPECT_EQ(e.sent[2].session_event, "session_resume");
  EXPECT_EQ(e.sent[2].platform, "claude-code");
  EXPECT_EQ(e.sent[2].working_dir, "/work/c");
}

TEST(UntrackedSessionsTest, ASettledSessionIsNotMaskedAgain) {
  Env e;
  int masked = 0;
  PathMasker inner = e.masker;
  e.masker = [&](std::string_view p) {
    ++masked;
    return inner(p);
  };
  e.Frame("S", "");  // directory still unknown: every frame is masked
  e.Frame("S", "/work/c");
  EXPECT_EQ(masked, 1);  // an empty directory needs no masking
  EXPECT_TRUE(e.set.Settled(CloudSessionUUID("S")));
  for (int i = 0; i < 3; ++i) e.Frame("S", "/work/other");
  EXPECT_EQ(masked, 1);
  EXPECT_EQ(e.sent.size(), 2u);
  EXPECT_FALSE(e.set.Settled(CloudSessionUUID("unknown")));
}

TEST(UntrackedSessionsTest, WorkingDirectoryChoiceAndMasking) {
  Env e;
  e.Frame("P", "/work/c", "/work/p");
  EXPECT_EQ(e.sent.back().working_dir, "/work/p");

  e.Frame("M", "/home/u/sk-live-123");
  EXPECT_EQ(e.sent.back().working_dir, "");  // masked: withheld, never sent masked
  e.Frame("M", "/home/u/clean");
  EXPECT_EQ(e.sent.back().session_event, "session_resume");
  EXPECT_EQ(e.sent.back().working_dir, "/home/u/clean");

  // No masker: the directory is withheld.
  e.masker = nullptr;
  e.Frame("N", "/home/u/clean");
  EXPECT_EQ(e.sent.back().session_event, "session_start");
  EXPECT_EQ(e.sent.back().working_dir, "");
  EXPECT_EQ(MaskedHookPath("/x", [](std::string_view p) { return std::make_pair(std::string(p), true); }), "");
}

TEST(UntrackedSessionsTest, NothingSentOrRemembered) {
  Env e;
  e.Frame("", "/work/c");
  EXPECT_TRUE(e.sent.empty());

  // A cloud id that came from a tracked session, not from the frame's own id.
  HookFrameFacts f;
  f.session_id = "S";
  DeclareUntrackedHookSession(e.set, false, CloudSessionUUID("other"), f, e.masker, e.enqueue);
  DeclareUntrackedHookSession(e.set, true, CloudSessionUUID("S"), f, e.masker, e.enqueue);
  f.has_sender = true;
  DeclareUntrackedHookSession(e.set, false, CloudSessionUUID("S"), f, e.masker, e.enqueue);
  EXPECT_TRUE(e.sent.empty());

  // Without a forwarder nothing is remembered: the next frame still starts it.
  e.enqueue = nullptr;
  e.Frame("S", "/work/c");
  e.enqueue = [&](cloud::TovraEvent ev) { e.sent.push_back(std::move(ev)); };
  e.Frame("S", "/work/c");
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.sent[0].session_event, "session_start");
}

TEST(UntrackedSessionsTest, FullSetIsEmptiedByANewSessionOnly) {
  UntrackedSessionSet set;
  for (std::size_t i = 0; i < UntrackedSessionSet::kMaxSessions; ++i) {
    ASSERT_TRUE(set.Next("k" + std::to_string(i), "p", "/d").send);
  }
  EXPECT_FALSE(set.Next("k5", "p", "/d").send);  // a remembered session never empties the set
  EXPECT_EQ(set.Next("new", "p", "/d").word, "session_start");
  EXPECT_EQ(set.Next("k5", "p", "/d").word, "session_start");
}

TEST(UntrackedSessionsTest, WireSessionIDs) {
  struct Case {
    bool mints;
    std::optional<std::string> tracked;
    std::string proxy, fallback, harness, want;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, "X", "T", "abc", CloudSessionUUID("abc")},
      {false, std::nullopt, "X", "T", "", CloudSessionUUID("X")},
      {false, std::nullopt, "", "T", "", "T"},
      {false, std::nullopt, "", "", "", ""},
      {false, std::string("tracked-id"), "X", "T", "abc", "tracked-id"},
      {true, std::nullopt, "X", "T", "abc", CloudSessionUUID("X")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveWireSessionID(c.mints, c.tracked, c.proxy, c.fallback, c.harness), c.want) << c.harness;
  }
}

}  // namespace
}  // namespace tovra::hookonly
