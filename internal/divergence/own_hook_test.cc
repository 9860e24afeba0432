#include "internal/divergence/own_hook.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::divergence {
namespace {

TEST(HookCommandTokenTest, SingleQuotesThePath) {
  struct Case {
    std::string path, token, legacy;
  };
  const std::vector<Case> cases = {
      {"/opt/Tovra/tovra-hook", "'/opt/Tovra/tovra-hook'", "/opt/Tovra/tovra-hook"},
      {"/opt/Program Files/Tovra/tovra-hook", "'/opt/Program Files/Tovra/tovra-hook'",
       "\"/opt/Program Files/Tovra/tovra-hook\""},
      {"/opt/a\tb/tovra-hook", "'/opt/a\tb/tovra-hook'", "\"/opt/a\tb/tovra-hook\""},
      {"/opt/it's/tovra-hook", "'/opt/it'\\''s/tovra-hook'", "/opt/it's/tovra-hook"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HookCommandToken(c.path), c.token) << c.path;
    EXPECT_EQ(LegacyHookCommandToken(c.path), c.legacy) << c.path;
  }
}

class OwnHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("ProgramFiles", "/opt/Program Files");
    paths::ResetCacheForTest();
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  testutil::TempEnv env_;
};

TEST_F(OwnHookTest, RecognisesTheProgramsOwnCommands) {
  const std::string bin = OwnHookBinary();
  ASSERT_EQ(bin, "/opt/Program Files/Tovra/tovra-hook");
  EXPECT_EQ(OwnHookToken(), "'/opt/Program Files/Tovra/tovra-hook'");
  const std::string tok = OwnHookToken();
  struct Case {
    std::string line;
    bool own;
  };
  const std::vector<Case> cases = {
      {tok, true},
      {tok + " --platform codex --enforce", true},
      {"  " + tok + " \t--claude  --session-id=abc  ", true},
      {"\"" + bin + "\" --claude", true},  // the earlier form
      {bin + " --claude", false},
      {tok + " 2>&1", false},
      {tok + " --x=$(id)", false},
      {tok + " a;b", false},
      {tok + " a|b", false},
      {tok + " 'q'", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOwnHookCommand(c.line), c.own) << c.line;

  EXPECT_TRUE(IsOwnHookExec(bin, {"anything", "--at", "all"}));
  EXPECT_FALSE(IsOwnHookExec("/opt/program files/Tovra/tovra-hook", {}));
  EXPECT_TRUE(IsOwnHookExec("/bin/sh", {"sh", "-c", tok + " --claude"}));
  EXPECT_FALSE(IsOwnHookExec("/usr/bin/sh", {"sh", "-c", tok + " --claude"}));
  EXPECT_FALSE(IsOwnHookExec("/bin/sh", {"sh", "-c", tok, "x"}));
  EXPECT_FALSE(IsOwnHookExec("/bin/sh", {"sh", "-lc", tok}));
}

TEST(HookPayloadPatternTest, TheTokenMatchesOnlyItself) {
  EXPECT_EQ(HookPayloadPattern("/a.b"), "\\A\\/a\\.b(?:[ \\t]+[A-Za-z0-9=/._:@,+-]+)*\\z");
}

}  // namespace
}  // namespace tovra::divergence
