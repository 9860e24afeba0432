// Test support for the end-to-end tests of held calls: the built hook run
// as an unprivileged user with a hold budget against a daemon on the
// Claude Code hook pipe, with the managed settings that make a 20-second hold
// safe, and the captured call whose input a hook on the way has cut (so an
// enforcing daemon cannot examine it and holds it).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "pkg/hookwire/bound.h"

namespace tovra::cmd::testing {

constexpr uid_t kNobody = 65534;
constexpr std::string_view kPipe = "\\\\.\\pipe\\tovra-hook";

// The sample call with its description cut by a hook on the way: the daemon
// cannot examine the whole input, so an enforcing daemon holds it.
inline std::string CutSample() {
  std::string s = testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
  const std::string desc = "Run the command the test asked for";
  const std::size_t at = s.find(desc);
  if (at != std::string::npos) s.replace(at, desc.size(), "Run the comm" + std::string(hookwire::kTruncatedMarker));
  return s;
}

class HeldCallE2E : public LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the hook under another uid";
    env_.SetEnv("TOVRA_HOOK_SOCKET", std::string(kPipe));
    sock_ = hookpipe::SocketPath(kPipe);
    env_.SetEnv("TOVRA_HOOK_ENFORCE", "1");
    env_.UnsetEnv("TOVRA_SCOPE_COMPILER");
    env_.UnsetEnv("TOVRA_APPROVAL_BROKER");
    paths::ResetCacheForTest();
    // The managed tier that makes a 20-second hold safe, root's and readable.
    testutil::WriteFile(env_.Path("ProgramFiles/ClaudeCode/managed-settings.json"),
                        R"({"allowManagedHooksOnly":true,"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
                        R"({"type":"command","command":"tovra-hook --claude --enforce --hold-budget=20","timeout":35}]}]}})");
    for (const char* d : {"", "ProgramData", "ProgramFiles", "ProgramFiles/ClaudeCode", "home", "hookio"}) {
      std::filesystem::create_directories(env_.Path(d));
      ASSERT_EQ(::chmod(env_.Path(d).c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(env_.Path("ProgramFiles/ClaudeCode/managed-settings.json").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(spool_.c_str(), 0777), 0);
  }
  void TearDown() override {
    LocalDaemonE2E::TearDown();
    paths::ResetCacheForTest();
  }

  // The hook program as the agent runs it, under the unprivileged uid.
  // during, when given, runs once the hook has started.
  HookRun RunHook(const std::string& input, const std::function<void(pid_t)>& during = nullptr) {
    const auto in = env_.Path("hookio/in.json"), out = env_.Path("hookio/out"), err = env_.Path("hookio/err");
    testutil::WriteFile(in, input);
    testutil::WriteFile(out, "");
    testutil::WriteFile(err, "");
    for (const auto& p : {in, out, err}) EXPECT_EQ(::chmod(p.c_str(), 0666), 0);
    const std::vector<std::string> args = {TOVRA_HOOK_BINARY, "--claude", "--enforce", "--hold-budget=20", "--socket",
                                           std::string(kPipe)};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY), e = ::open(err.c_str(), O_WRONLY);
      if (i < 0 || o < 0 || e < 0) ::_exit(120);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(121);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(122);
    }
    HookRun r;
    if (pid < 0) return r;
    if (during) during(pid);
    r.code = testutil::WaitExit(pid, std::chrono::seconds(40));
    r.out = testutil::ReadFile(out);
    r.err = testutil::ReadFile(err);
    return r;
  }
};

}  // namespace tovra::cmd::testing
