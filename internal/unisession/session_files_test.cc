#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"
#include "internal/unisession/testing_test.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

namespace fs = std::filesystem;
using testing::DropScope;
using testing::FakeInspector;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));

class SessionFileTest : public ::testing::Test {
 public:
  SessionFileTest() : clk_(kT0) {
    homes_ = env_.Path("profiles");
    fs::create_directories(homes_ / "alice");
    fs::create_directories(homes_ / "Shared");
    fs::create_directories(homes_ / "shared");
    env_.SetEnv("HOME", (homes_ / "alice").string());
  }
  std::unique_ptr<Tracker> Make() {
    return std::make_unique<Tracker>(std::vector<Option>{WithClock(clk_), WithInspector(insp_), WithoutReaper(), WithSelfPID(testing::kTestSelfPID),
                                                         WithHomesRoot(homes_.string())});
  }
  fs::path FileOf(const std::string& user, std::int64_t pid) {
    return homes_ / user / ".claude" / "sessions" / (std::to_string(pid) + ".json");
  }
  void WriteSession(const std::string& user, std::int64_t pid, const std::string& json) {
    testutil::WriteFile(FileOf(user, pid), json);
  }
  AgentInfo Root(std::int64_t pid) {
    insp_->procs[pid].alive = true;
    insp_->procs[pid].uid = 1000;
    // Started before the files written now.
    const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch())
                                .count();
    return AgentInfo{.pid = pid, .ppid = 1, .platform = "claude-code",
                     .started_at = TimePoint(std::chrono::microseconds(us)), .start_time_us = us};
  }
  std::string Json(std::int64_t pid, const std::string& id) {
    return "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + id +
           "\",\"name\":\"n\",\"kind\":\"interactive\",\"cwd\":\"/work/p\"}";
  }

  testutil::TempEnv env_;
  fs::path homes_;
  clock::Fake clk_;
  std::shared_ptr<FakeInspector> insp_ = std::make_shared<FakeInspector>();
  DropScope drops_;
};

TEST_F(SessionFileTest, CandidatePaths) {
  auto t = Make();
  const std::string a = FileOf("alice", 42).string();
  const std::string s = FileOf("shared", 42).string();
  // HOME inside the homes root gives its path once; "Shared" is skipped.
  EXPECT_EQ(t->SessionFilePaths(42), (std::vector<std::string>{a, s}));
  for (const char* home : {"", "/"}) {
    env_.SetEnv("HOME", home);
    EXPECT_EQ(t->SessionFilePaths(42), (std::vector<std::string>{a, s}));
  }
  env_.UnsetEnv("HOME");
  EXPECT_EQ(t->SessionFilePaths(42), (std::vector<std::string>{a, s}));
  env_.SetEnv("HOME", env_.Path("elsewhere").string());
  EXPECT_EQ(t->SessionFilePaths(42).front(), env_.Path("elsewhere/.claude/sessions/42.json").string());
  // Without a homes root the user-profiles folder is listed.
  env_.SetEnv("TOVRA_USER_PROFILES", homes_.string());
  env_.UnsetEnv("HOME");
  Tracker plain({WithInspector(insp_), WithoutReaper(), WithSelfPID(testing::kTestSelfPID)});
  EXPECT_EQ(plain.SessionFilePaths(42), (std::vector<std::string>{a, s}));
}

TEST_F(SessionFileTest, ThisBuildRefusesEveryFileAsOwnerUnknown) {
  auto t = Make();
  WriteSession("alice", 100, Json(100, "h-100"));
  t->Bootstrap({Root(100)});
  EXPECT_EQ(t->SessionByPID(100)->agent_session_id, "");
  EXPECT_EQ(drops_.Count("session_file", "owner_unknown"), 1u);
}

TEST_F(SessionFileTest, AcceptedFileBindsTheHarnessID) {
  insp_->file_owner = 1000;
  auto t = Make();
  WriteSession("alice", 100, Json(100, "h-100"));
  t->Bootstrap({Root(100)});
  auto s = t->SessionByPID(100);
  EXPECT_EQ(s->agent_session_id, "h-100");
  EXPECT_EQ(s->session_name, "n");
  EXPECT_EQ(s->session_kind, "interactive");
  EXPECT_EQ(s->working_dir, "/work/p");
  // Another root whose file names the same id keeps none.
  WriteSession("alice", 200, Json(200, "h-100"));
  t->Bootstrap({Root(200)});
  EXPECT_EQ(t->SessionByPID(200)->agent_session_id, "");
  EXPECT_EQ(drops_.Count("session_file", "binding_shared"), 1u);
  EXPECT_EQ(t->SessionByHarnessID("h-100")->root_pid, 100);
  // An over-long id is refused by the alias table.
  WriteSession("alice", 300, Json(300, std::string(129, 'x')));
  t->Bootstrap({Root(300)});
  EXPECT_EQ(drops_.Count("session_file", "binding_id_too_long"), 1u);
  EXPECT_EQ(t->SessionByPID(300)->agent_session_id, "");
}

TEST_F(SessionFileTest, ChecksOfTheFile) {
  insp_->file_owner = 1000;
  struct Case {
    const char* name;
    std::function<void(SessionFileTest&, std::int64_t)> make;
    const char* reason;  // "" = silently skipped
  };
  const std::vector<Case> cases = {
      {"other pid", [](SessionFileTest& f, std::int64_t pid) { f.WriteSession("alice", pid, f.Json(pid + 1, "x")); },
       "pid_mismatch"},
      {"not json", [](SessionFileTest& f, std::int64_t pid) { f.WriteSession("alice", pid, "{"); }, "malformed"},
      {"link", [](SessionFileTest& f, std::int64_t pid) {
         f.WriteSession("alice", pid + 1000, f.Json(pid, "x"));
         fs::create_symlink(f.FileOf("alice", pid + 1000), f.FileOf("alice", pid));
       }, "malformed"},
      {"fifo", [](SessionFileTest& f, std::int64_t pid) {
         fs::create_directories(f.FileOf("alice", pid).parent_path());
         ASSERT_EQ(::mkfifo(f.FileOf("alice", pid).c_str(), 0600), 0);
       }, "malformed"},
      {"folder", [](SessionFileTest& f, std::int64_t pid) { fs::create_directories(f.FileOf("alice", pid)); }, ""},
      {"other owner", [](SessionFileTest& f, std::int64_t pid) {
         f.WriteSession("alice", pid, f.Json(pid, "x"));
         f.insp_->procs[pid].uid = 7;
       }, "owner_mismatch"},
  };
  std::int64_t pid = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropScope scope;
    auto t = Make();
    AgentInfo root = Root(++pid);
    c.make(*this, pid);
    t->Bootstrap({root});
    EXPECT_EQ(t->SessionByPID(pid)->agent_session_id, "");
    std::uint64_t total = 0;
    for (const char* r : {"pid_mismatch", "malformed", "owner_mismatch", "owner_unknown"}) {
      total += scope.Count("session_file", r);
    }
    if (*c.reason == '\0') {
      EXPECT_EQ(total, 0u);
    } else {
      EXPECT_EQ(scope.Count("session_file", c.reason), 1u);
      EXPECT_EQ(total, 1u);
    }
  }
  // A link on the way (the sessions folder) hides the file.
  DropScope scope;
  fs::create_directories(homes_ / "bob" / ".claude");
  fs::create_directories(env_.Path("real-sessions"));
  testutil::WriteFile(env_.Path("real-sessions/900.json"), Json(900, "x"));
  fs::create_symlink(env_.Path("real-sessions"), homes_ / "bob" / ".claude" / "sessions");
  auto t = Make();
  t->Bootstrap({Root(900)});
  EXPECT_EQ(t->SessionByPID(900)->agent_session_id, "");
}

TEST_F(SessionFileTest, RetriesEndAfterTwelveTicks) {
  insp_->file_owner = 1000;
  auto t = Make();
  AgentInfo root = Root(100);
  t->Bootstrap({root});
  for (int i = 0; i < 13; ++i) t->Bootstrap({root});
  EXPECT_EQ(drops_.Count("session_file", "retries_exhausted"), 1u);
  // The file shows up too late: no further attempt.
  WriteSession("alice", 100, Json(100, "late"));
  t->Bootstrap({root});
  EXPECT_EQ(t->SessionByPID(100)->agent_session_id, "");
  // A file present on a later tick of a young session is applied.
  AgentInfo other = Root(200);
  t->Bootstrap({other});
  WriteSession("alice", 200, Json(200, "h-200"));
  t->Bootstrap({other});
  EXPECT_EQ(t->SessionByPID(200)->agent_session_id, "h-200");
}

}  // namespace
}  // namespace tovra::unisession
