// End to end: a policy cache left in the data folder by an earlier run is in
// force from the start of the next "tovra daemon", before any control plane
// answers; the built program runs in local mode inside a temporary machine
// folder and is stopped with SIGTERM by this test.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

extern char** environ;

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Two policies as an earlier run cached them: the lower priority first, one
// rule with argument constraints, one policy with a sensitive path.
constexpr std::string_view kSeededCache = R"({
  "policies": [
    {
      "id": "pol-low",
      "org_id": "org-e2e",
      "name": "ask before pushing",
      "description": "",
      "enabled": true,
      "rules": [
        {"id": "r-push", "tool": "Bash", "agent": "*", "action": "ask", "conditions": ["git push"]}
      ],
      "priority": 1,
      "created_at": "2024-05-01T10:00:00Z",
      "updated_at": "2024-05-01T10:00:00Z"
    },
    {
      "id": "pol-high",
      "org_id": "org-e2e",
      "name": "no long shells",
      "description": "block shell calls beyond ten minutes",
      "enabled": true,
      "rules": [
        {"id": "r-timeout", "tool": "Bash", "agent": "claude-code", "action": "block",
         "constraints": {"timeout": {"max": 600}}}
      ],
      "priority": 50,
      "created_at": "2024-05-02T10:00:00Z",
      "updated_at": "2024-05-03T10:00:00Z",
      "sensitive_paths": [{"prefix": "/srv/secrets", "sensitivity": "high"}]
    }
  ],
  "hash": "seed-hash-1"
})";

class DaemonPolicyCacheE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    // The daemon's own log file under the temporary ProgramData.
    env_.UnsetEnv("TOVRA_LOG_FILE");
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    env_.UnsetEnv("TOVRA_PPROF");
    env_.UnsetEnv("NOTIFY_SOCKET");
    paths::ResetCacheForTest();
    log_ = paths::LogFile();
    cache_ = paths::Join({paths::SystemDataDir(), "cloud_policies.json"});
  }
  void TearDown() override { paths::ResetCacheForTest(); }

  // Starts the daemon, waits for its running line, stops it with SIGTERM and
  // answers its exit code (-1: it never ran or never ended).
  int RunOnce() {
    return testutil::RunUntilTextThenStop(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon"}), out_, err_, log_, "tovra:info daemon running: ");
  }

  testutil::TempEnv env_;
  std::filesystem::path out_ = env_.Path("stdout.txt");
  std::filesystem::path err_ = env_.Path("stderr.txt");
  std::string log_;
  std::string cache_;
};

TEST_F(DaemonPolicyCacheE2E, ASeededCacheLoadsAtStartAndTheDaemonStopsCleanly) {
  testutil::WriteFile(cache_, std::string(kSeededCache));

  ASSERT_EQ(RunOnce(), 0) << testutil::ReadFile(err_) << "\n" << testutil::ReadFile(log_);
  const std::string log = testutil::ReadFile(log_);
  EXPECT_THAT(log, HasSubstr("tovra:warn loaded 2 cloud policies from the local cache; treating them as "
                             "UNCONFIRMED and ignoring the cache's self-declared hash \"seed-hash-1\". IF this "
                             "process runs a cloud heartbeat, the next tick re-confirms them"));
  EXPECT_THAT(log, HasSubstr("tovra:info received signal terminated, shutting down daemon..."));
  // Loaded before the daemon runs, and only once.
  const size_t loaded = log.find("loaded 2 cloud policies from the local cache");
  EXPECT_LT(loaded, log.find("daemon running: "));
  EXPECT_EQ(log.find("loaded 2 cloud policies", loaded + 1), std::string::npos);
  // A start only reads the cache.
  EXPECT_EQ(testutil::ReadFile(cache_), kSeededCache);
}

TEST_F(DaemonPolicyCacheE2E, ABrokenOrAbsentCacheLeavesTheDaemonWithoutPoliciesButRunning) {
  struct Case {
    std::string name;
    std::optional<std::string> cache;  // absent: no file
    std::string warning;               // "" none
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, ""},
      {"not json", std::string("{\"policies\": [ {"), "tovra:warn failed to parse cached cloud policies: "},
      {"wrong type", std::string(R"({"policies": {"id": "p"}, "hash": "h"})"),
       "tovra:warn failed to parse cached cloud policies: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(log_);
    std::filesystem::remove(cache_);
    if (tc.cache) testutil::WriteFile(cache_, *tc.cache);

    ASSERT_EQ(RunOnce(), 0) << testutil::ReadFile(err_) << "\n" << testutil::ReadFile(log_);
    const std::string log = testutil::ReadFile(log_);
    EXPECT_THAT(log, Not(HasSubstr("cloud policies from the local cache")));
    if (!tc.warning.empty()) {
      EXPECT_THAT(log, HasSubstr(tc.warning));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("cached cloud policies")));
    }
    EXPECT_THAT(log, HasSubstr("tovra:info received signal terminated, shutting down daemon..."));
  }
}

}  // namespace
}  // namespace tovra::cmd
