// End to end: "tovra daemon" in local mode inside a temporary machine folder
// compiles the shadow scope with the organisation's sensitive paths from the
// policy cache, stamps hook frames for matcher records when the
// configuration turns them on, and keeps the opt-in training corpus (created
// 0600, seeded from an earlier run, closed at SIGTERM). The test starts the
// daemon and the hook program itself and stops only what it started.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// One enabled policy with a valid and an unknown-class sensitive path.
constexpr std::string_view kCache = R"({
  "policies": [
    {
      "id": "pol-1", "org_id": "org-e2e", "name": "paths", "description": "", "enabled": true,
      "rules": [], "priority": 1,
      "created_at": "2024-05-01T10:00:00Z", "updated_at": "2024-05-01T10:00:00Z",
      "sensitive_paths": [{"prefix": "/srv/secrets", "sensitivity": "s5-credential"},
                          {"prefix": "/srv/other", "sensitivity": "high"}]
    }
  ],
  "hash": "h1"
})";

class DaemonIntentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_.string());
    env_.SetEnv("TOVRA_HOOK_SOCKET", sock_);
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    env_.UnsetEnv("TOVRA_PPROF");
    env_.UnsetEnv("NOTIFY_SOCKET");
    env_.UnsetEnv("TOVRA_HOOK_ANCHOR_ENFORCE");
    env_.UnsetEnv("TOVRA_SCOPE_COMPILER");
    env_.UnsetEnv("TOVRA_DOGFOOD_CORPUS");
    paths::ResetCacheForTest();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    paths::ResetCacheForTest();
  }
  bool Start(const std::string& config_yaml) {
    testutil::WriteFile(cfg_, config_yaml);
    pid_ = testutil::SpawnWithOutput(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon", "--config", cfg_.string()}), out_, err_);
    return pid_ > 0 && testutil::WaitForText(log_, "tovra:info daemon running: ", 30s);
  }
  int Stop() {
    if (::kill(pid_, SIGTERM) != 0) return -1;
    const int code = testutil::WaitExit(pid_, 30s);
    pid_ = -1;
    return code;
  }
  // Runs the built hook program on one tool call for a session.
  int Hook(const std::string& session, const std::string& input) {
    const auto in = env_.Path("hook-in.json");
    testutil::WriteFile(in, input);
    return testutil::RunWithInput(TOVRA_HOOK_BINARY,
                                  {"--tool", "Bash", "--pid-scope", "container", "--session-id", session, "--socket", sock_},
                                  in, "/dev/null", "/dev/null", 30s);
  }
  std::string Log() { return std::filesystem::exists(log_) ? testutil::ReadFile(log_) : std::string(); }
  std::string Diagnose() { return "\nstderr: " + testutil::ReadFile(err_) + "\nlog: " + Log(); }

  testutil::TempEnv env_;
  std::filesystem::path log_ = env_.Path("logs/tovra.log");
  std::filesystem::path out_ = env_.Path("stdout.txt");
  std::filesystem::path err_ = env_.Path("stderr.txt");
  std::filesystem::path cfg_ = env_.Path("config.yaml");
  std::string sock_ = env_.Path("hook/hook.sock").string();
  pid_t pid_ = -1;
};

TEST_F(DaemonIntentE2E, OrgSensitivePathsReachTheShadowScopeCompiler) {
  testutil::WriteFile(paths::Join({paths::SystemDataDir(), "cloud_policies.json"}), std::string(kCache));
  ASSERT_TRUE(Start("log_level: info\n")) << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("tovra:info scope compiler enabled (SHADOW MODE \u2014 logs SCOPE_VIOLATION, denies "
                             "nothing), home="));
  EXPECT_THAT(log, HasSubstr("tovra:warn policy sync: refused 1 of 2 org sensitive-path rule(s) \u2014 unknown "
                             "sensitivity class or empty prefix; check the console entries"));
  EXPECT_THAT(log, HasSubstr("tovra:info policy sync: applied 1 org sensitive-path rule(s) to the scope catalog (1 "
                             "refused)"));
  // Off by the environment: the rules are counted as ignored instead.
  std::filesystem::remove(log_);
  env_.SetEnv("TOVRA_SCOPE_COMPILER", "0");
  ASSERT_TRUE(Start("log_level: info\n")) << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string off = Log();
  EXPECT_THAT(off, HasSubstr("tovra:warn policy sync: 2 org-declared sensitive path(s) ignored \u2014 the scope "
                             "compiler is disabled on this host"));
  EXPECT_THAT(off, Not(HasSubstr("scope compiler enabled")));
  EXPECT_THAT(off, Not(HasSubstr("applied 1 org sensitive-path")));
}

TEST_F(DaemonIntentE2E, MatcherRecordsStampHookFramesInOrderPerSession) {
  ASSERT_TRUE(Start("log_level: debug\nmatcher_records: on\n")) << Diagnose();
  EXPECT_THAT(Log(), HasSubstr("tovra:info matcher records: ON (matcher_records); label matcher_records on the pre "
                               "hook-intent row, <= 32 records, <= 1024 bytes"));
  for (const char* session : {"sess-a", "sess-b", "sess-a", "sess-a"}) {
    ASSERT_EQ(Hook(session, R"({"command":"ls"})"), 0) << session << Diagnose();
  }
  ASSERT_TRUE(testutil::WaitForText(log_, R"("sq":3,"sk":"h")", 10s)) << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  // Generation and sequence of every label, in the order they were recorded.
  const std::string log = Log();
  const std::regex label(R"rx(matcher_records \{"v":1,"seg":"axrmap-shlex-v1","q":"axr1","ep":"([0-9a-f]{16})","g":(\d+),"sq":(\d+),"sk":"h","st":"judged",)rx");
  std::vector<std::string> seen;
  std::string epoch;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), label); it != std::sregex_iterator(); ++it) {
    seen.push_back((*it)[2].str() + "/" + (*it)[3].str());
    if (epoch.empty()) epoch = (*it)[1].str();
    EXPECT_EQ((*it)[1].str(), epoch);
  }
  // Rows of two sessions may be recorded in either order; each session's in
  // its own.
  std::vector<std::string> sess_a, sess_b;
  for (const std::string& s : seen) (s.starts_with("1/") ? sess_a : sess_b).push_back(s);
  EXPECT_EQ(sess_a, (std::vector<std::string>{"1/1", "1/2", "1/3"})) << log;
  EXPECT_EQ(sess_b, (std::vector<std::string>{"2/1"})) << log;
  // Off (the default): no stamps, no ON line.
  std::filesystem::remove(log_);
  ASSERT_TRUE(Start("log_level: debug\n")) << Diagnose();
  ASSERT_EQ(Hook("sess-a", R"({"command":"ls"})"), 0);
  ASSERT_EQ(Stop(), 0);
  EXPECT_THAT(Log(), Not(HasSubstr("matcher_records {")));
  EXPECT_THAT(Log(), Not(HasSubstr("matcher records: ON")));
  // A bad value is one error line and the feature stays off.
  std::filesystem::remove(log_);
  ASSERT_TRUE(Start("log_level: debug\nmatcher_records: maybe\n")) << Diagnose();
  ASSERT_EQ(Stop(), 0);
  EXPECT_THAT(Log(), HasSubstr("tovra:error matcher records: matcher_records: \"maybe\" is not on|off; staying OFF"));
}

TEST_F(DaemonIntentE2E, TrainingCorpusIsCreatedSeededAndClosed) {
  const std::string corpus = env_.Path("corpus/turns.jsonl").string();
  std::filesystem::create_directories(env_.Path("corpus"));
  // A link at the path is refused and the daemon runs without the capture.
  std::filesystem::create_symlink(env_.Path("elsewhere.jsonl"), corpus);
  env_.SetEnv("TOVRA_DOGFOOD_CORPUS", corpus);
  ASSERT_TRUE(Start("log_level: info\n")) << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  EXPECT_THAT(Log(), HasSubstr("tovra:info dogfood corpus capture disabled: cannot open " + corpus));
  EXPECT_FALSE(std::filesystem::exists(env_.Path("elsewhere.jsonl")));
  std::filesystem::remove(corpus);

  // A fresh corpus is created owner-only.
  std::filesystem::remove(log_);
  ASSERT_TRUE(Start("log_level: info\n")) << Diagnose();
  EXPECT_THAT(Log(), HasSubstr("tovra:info dogfood corpus capture enabled -> " + corpus));
  ASSERT_EQ(Stop(), 0) << Diagnose();
  struct stat st {};
  ASSERT_EQ(::stat(corpus.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A corpus from an earlier run is seeded, and stays whole across the stop.
  const auto ts = std::chrono::system_clock::now() - 1h;
  const std::string row = fmt::format(
      R"({{"session_id":"S","turn":7,"user_prompt":"ship it","agent_prompt":"done","action_profile":[],"ts":"{}"}})",
      textfmt::FormatRFC3339(ts));
  testutil::WriteFile(corpus, row + "\n");
  std::filesystem::remove(log_);
  ASSERT_TRUE(Start("log_level: debug\n")) << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("tovra:info dogfood: seeded 1 session(s) from corpus in "));
  EXPECT_THAT(log, HasSubstr("corpus-capture-close"));
  EXPECT_EQ(testutil::ReadFile(corpus), row + "\n");
}

}  // namespace
}  // namespace tovra::cmd
