// End to end: the built `tovra onboard`, run as the unprivileged owner of a
// temporary home holding Claude Code, Cursor, Codex and Gemini CLI folders;
// then the PreToolUse command it wrote, run as Claude Code runs it, reaches
// the built tovra-hook, which a local-mode daemon answers.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "internal/codexhooks/fake_codex_program.h"
#include "internal/onboard/settings_json.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/run_as.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kNobody;
using testutil::RunAs;
using Outcome = testutil::RunOutcome;

class OnboardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unprivileged owner must be able to reach its home inside the
    // temporary folder.
    fs::permissions(env_.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    home_ = env_.Path("profiles/dev");
    for (const char* d : {".claude", ".cursor", ".codex", ".gemini"}) fs::create_directories(home_ / d);
    // The user's own settings: a Bash hook of their own and env keys.
    WriteFile(home_ / ".claude/settings.json",
              R"({"env":{"MY_FLAG":"1"},"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/true"}]}]}})");
    Own(env_.Path("profiles"));
    fs::create_directories(env_.Path("tmp"));
    fs::permissions(env_.Path("tmp"), fs::perms::all);
  }

  // Hands a tree the test made to the home's owner.
  static void Own(const fs::path& top) { testutil::OwnTree(top, kNobody); }

  std::vector<std::string> Env() const {
    return {"HOME=" + home_.string(),
            "TOVRA_USER_PROFILES=" + env_.Path("profiles").string(),
            "ProgramData=" + env_.Path("ProgramData").string(),
            "ProgramFiles=" + env_.Path("ProgramFiles").string(),
            "TOVRA_CLAUDE_MANAGED_DIR=" + env_.Path("etc-claude-code").string(),
            "PATH=/usr/bin:/bin"};
  }

  Outcome Onboard(uid_t uid, std::vector<std::string> args) {
    args.insert(args.begin(), {TOVRA_BINARY, "onboard"});
    return RunAs(uid, args, Env(), env_.Path("tmp"));
  }

  testutil::TempEnv env_;
  fs::path home_;
};

TEST_F(OnboardE2E, LinesExitCodesAndOwnership) {
  Outcome flags = Onboard(kNobody, {"--hold-budget=60"});
  EXPECT_EQ(flags.code, 2) << flags.err;
  EXPECT_EQ(flags.err, "onboard: --hold-budget needs --hold\n");

  auto before = testutil::Snapshot(home_);
  Outcome disclosure = Onboard(kNobody, {"--print-disclosure"});
  EXPECT_EQ(disclosure.code, 0);
  EXPECT_NE(disclosure.out.find("WHAT TOVRA RECORDS"), std::string::npos);
  EXPECT_EQ(disclosure.out.find("Tovra harness onboarding"), std::string::npos);
  EXPECT_EQ(testutil::Snapshot(home_), before);

  Outcome dry = Onboard(kNobody, {"--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_EQ(testutil::Snapshot(home_), before);

  // A Codex that trusts what onboarding wrote: every agent is guarded.
  codexhooks::testing::FakeCodex codex;
  codex.mode = "file";
  codex.trust = "trusted";
  codexhooks::testing::WriteFakeCodex(home_ / ".local/bin/codex", codex);
  Own(home_ / ".local");
  Outcome run = Onboard(kNobody, {});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  ✓ claude-code  configured — "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  ✓ cursor       configured — tovra-hook --cursor on tool events"), std::string::npos);
  EXPECT_NE(run.out.find("  – gemini-cli   OTLP export not configured"), std::string::npos);
  EXPECT_NE(run.out.find("  ✓ codex        configured — "), std::string::npos);
  EXPECT_EQ(run.out.find("still unguarded"), std::string::npos) << run.out;

  // Until the user trusts the entries, Codex skips them.
  codex.trust = "untrusted";
  codexhooks::testing::WriteFakeCodex(home_ / ".local/bin/codex", codex);
  Own(home_ / ".local");
  Outcome untrusted = Onboard(kNobody, {});
  EXPECT_EQ(untrusted.code, 1) << untrusted.out;
  EXPECT_NE(untrusted.out.find("  ✓ codex        already configured\n      ⚠ still unguarded: "), std::string::npos)
      << untrusted.out;

  // As root the probe will not run the user's Codex, so nothing is verified.
  codex.trust = "trusted";
  codexhooks::testing::WriteFakeCodex(home_ / ".local/bin/codex", codex);
  Own(home_ / ".local");
  Outcome as_root = Onboard(0, {});
  EXPECT_EQ(as_root.code, 1) << as_root.out;
  EXPECT_NE(as_root.out.find("hook unknown: refusing to run codex from an elevated or LocalSystem process"),
            std::string::npos)
      << as_root.out;

  Outcome hold = Onboard(kNobody, {"--hold"});
  EXPECT_EQ(hold.code, 2) << hold.out;
  EXPECT_NE(hold.out.find("approval hold NOT changed — no machine-wide drop-in at "), std::string::npos);

  // Everything the run made or rewrote belongs to the home's owner.
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << e.path();
  }
  EXPECT_TRUE(fs::exists(home_ / ".tovra/footprint.json"));
  auto settings = onboard::ParseSettingsObject(ReadFile(home_ / ".claude/settings.json"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(onboard::TextOf(*(*settings)["env"].Object(), "MY_FLAG"), "1");
}

TEST_F(OnboardE2E, WrittenCommandIsAnsweredByTheDaemon) {
  // The built hook program where the installer puts it.
  fs::path hook = env_.Path("ProgramFiles/Tovra/tovra-hook");
  fs::create_directories(hook.parent_path());
  fs::copy_file(TOVRA_HOOK_BINARY, hook);
  fs::permissions(hook, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec | fs::perms::others_read);
  ASSERT_EQ(Onboard(kNobody, {}).code, 1);

  auto settings = onboard::ParseSettingsObject(ReadFile(home_ / ".claude/settings.json"));
  ASSERT_TRUE(settings.has_value());
  const auto& pre = *(*settings)["hooks"].Object()->at("PreToolUse").Array();
  ASSERT_EQ(pre.size(), 2u);
  std::string command(onboard::TextOf(*pre[1].Object()->at("hooks").Array()->at(0).Object(), "command"));
  EXPECT_EQ(command, hook.string() + " --claude --enforce");

  // A local-mode daemon answering on a socket in the temporary machine folder.
  fs::path log = env_.Path("logs/tovra.log");
  fs::path spool = env_.Path("spool");
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  env_.SetEnv("TOVRA_LOG_FILE", log.string());
  // Both sides use the hook pipe's stand-in in the temporary machine folder.
  env_.UnsetEnv("TOVRA_HOOK_SOCKET");
  env_.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool.string());
  env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
  env_.UnsetEnv("NOTIFY_SOCKET");
  WriteFile(env_.Path("config.yaml"), "log_level: info\n");
  pid_t daemon = testutil::SpawnWithOutput(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon", "--config", env_.Path("config.yaml").string()}),
                                           env_.Path("daemon.out"), env_.Path("daemon.err"));
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(testutil::WaitForText(log, "tovra:info daemon running: ", 30000ms)) << ReadFile(env_.Path("daemon.err"));

  std::vector<std::string> env = Env();
  env.push_back("TOVRA_HOOK_UNEVALUATED_DIR=" + spool.string());
  Outcome hooked = RunAs(0, {"/bin/sh", "-c", command}, env, env_.Path("tmp"),
                         TOVRA_HOOK_TESTDATA "/sample-pretooluse.json");
  ::kill(daemon, SIGTERM);
  testutil::WaitExit(daemon, 30000ms);
  EXPECT_EQ(hooked.code, 0) << hooked.out << hooked.err;
  std::vector<std::string> spooled;
  if (fs::exists(spool)) {
    for (const auto& e : fs::directory_iterator(spool)) {
      if (e.path().extension() == ".jsonl" && fs::file_size(e.path()) > 0) spooled.push_back(e.path());
    }
  }
  EXPECT_TRUE(spooled.empty()) << (spooled.empty() ? "" : ReadFile(spooled[0])) << "\nhook out: " << hooked.out
                               << "\nhook err: " << hooked.err;
}

}  // namespace
}  // namespace tovra::cmd
