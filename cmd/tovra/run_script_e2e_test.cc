// End to end: the README's first command, scripts/run, prints the hook
// command an agent is pointed at. The script runs in a copy of the tree's
// layout whose build step and daemon are stand-ins (the real hook program is
// linked in), so the test sees exactly the lines a user would, and runs the
// printed command through /bin/sh as Claude Code runs a hook entry.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(RunScriptE2E, PrintsAnEnforcingHookCommandThatRunsTheHook) {
  testutil::TempEnv env;
  // A tree folder whose name a shell would misread unquoted.
  const fs::path top = env.Path("tree with 'quote' $(x)");
  const fs::path scripts = fs::path(TOVRA_SIGN_PACK).parent_path();
  fs::create_directories(top / "scripts");
  fs::copy_file(scripts / "run", top / "scripts/run");
  testutil::WriteFile(top / "scripts/build", "#!/bin/sh\nexit 0\n");
  testutil::WriteFile(top / "build/cmd/tovra/tovra", "#!/bin/sh\nexit 0\n");
  for (const fs::path& p : {top / "scripts/run", top / "scripts/build", top / "build/cmd/tovra/tovra"}) {
    ::chmod(p.c_str(), 0755);
  }
  fs::create_directories(top / "build/cmd/tovra-hook");
  testutil::LinkOrCopy(TOVRA_HOOK_BINARY, top / "build/cmd/tovra-hook/tovra-hook");
  fs::create_directories(top / "hooks/apps/claude-code/testdata");
  fs::copy_file(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json",
                top / "hooks/apps/claude-code/testdata/sample-pretooluse.json");
  env.UnsetEnv("TOVRA_HOOK_SOCKET");

  testutil::WriteFile(env.Path("none.in"), "");
  const int rc = testutil::RunWithInput("/bin/bash", {(top / "scripts/run").string()}, env.Path("none.in"),
                                        env.Path("run.out"), env.Path("run.err"), std::chrono::seconds(30));
  const std::string out = testutil::ReadFile(env.Path("run.out"));
  ASSERT_EQ(rc, 0) << out << testutil::ReadFile(env.Path("run.err"));
  const std::string marker = "Claude Code hook command (PreToolUse, in .claude/settings.json):\n    ";
  const std::size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string command = out.substr(at + marker.size(), out.find('\n', at + marker.size()) - at - marker.size());
  EXPECT_THAT(command, ::testing::EndsWith(" --claude --enforce"));

  // The printed command, run by /bin/sh on the sample call with no daemon
  // up: the hook starts (its quoted path intact), fails open and says which
  // socket under the tree's machine folder it dialled.
  const int hook =
      testutil::RunWithInput("/bin/sh", {"-c", command}, top / "hooks/apps/claude-code/testdata/sample-pretooluse.json",
                             env.Path("hook.out"), env.Path("hook.err"), std::chrono::seconds(30));
  EXPECT_EQ(hook, 0) << testutil::ReadFile(env.Path("hook.err"));
  EXPECT_THAT(testutil::ReadFile(env.Path("hook.err")),
              HasSubstr("hookpipe: dial " + (top / ".run/Tovra/run/tovra-hook.sock").string() + ": "));
}

}  // namespace
}  // namespace tovra::cmd
