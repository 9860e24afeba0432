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

#include "cmd/tovra/pipe_daemon_fixture.h"
#include "internal/codexhooks/fake_codex_program.h"
#include "internal/testutil/ports.h"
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
            "ProgramFiles=" + ProgramFiles(),
            "TOVRA_CLAUDE_MANAGED_DIR=" + env_.Path("etc-claude-code").string(),
            "TOVRA_SYSTEM_ROOT=" + env_.Path("sysroot").string(),
            "PATH=/usr/bin:/bin"};
  }

  // The built hook program where the installer puts it.
  fs::path InstallHook() {
    fs::path hook = fs::path(ProgramFiles()) / "Tovra/tovra-hook";
    fs::create_directories(hook.parent_path());
    fs::copy_file(TOVRA_HOOK_BINARY, hook, fs::copy_options::overwrite_existing);
    fs::permissions(hook, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                              fs::perms::others_read);
    return hook;
  }
  std::string ProgramFiles() const { return program_files_.empty() ? env_.Path("ProgramFiles").string() : program_files_; }

  // The command of the last PreToolUse group of the Claude Code settings.
  std::string ClaudePreToolUseCommand() {
    auto settings = onboard::ParseSettingsObject(ReadFile(home_ / ".claude/settings.json"));
    if (!settings) return {};
    const auto& pre = *(*settings)["hooks"].Object()->at("PreToolUse").Array();
    return std::string(onboard::TextOf(*pre.back().Object()->at("hooks").Array()->at(0).Object(), "command"));
  }

  std::string program_files_;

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

  InstallHook();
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
  fs::path hook = InstallHook();
  ASSERT_EQ(Onboard(kNobody, {}).code, 1);

  auto settings = onboard::ParseSettingsObject(ReadFile(home_ / ".claude/settings.json"));
  ASSERT_TRUE(settings.has_value());
  const auto& pre = *(*settings)["hooks"].Object()->at("PreToolUse").Array();
  ASSERT_EQ(pre.size(), 2u);
  std::string command(onboard::TextOf(*pre[1].Object()->at("hooks").Array()->at(0).Object(), "command"));
  EXPECT_EQ(command, "'" + hook.string() + "' --claude --enforce");

  // A local-mode daemon answering on the hook pipe's stand-in in the
  // temporary machine folder.
  const testing::PipeDaemon daemon = testing::StartPipeDaemon(env_);
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(testutil::WaitForText(daemon.log, "tovra:info daemon running: ", 30000ms)) << ReadFile(daemon.err);

  std::vector<std::string> env = Env();
  env.push_back("TOVRA_HOOK_UNEVALUATED_DIR=" + daemon.spool.string());
  Outcome hooked = RunAs(0, {"/bin/sh", "-c", command}, env, env_.Path("tmp"),
                         TOVRA_HOOK_TESTDATA "/sample-pretooluse.json");
  ::kill(daemon.pid, SIGTERM);
  testutil::WaitExit(daemon.pid, 30000ms);
  EXPECT_EQ(hooked.code, 0) << hooked.out << hooked.err;
  const std::vector<std::string> spooled = testing::SpooledFiles(daemon.spool);
  EXPECT_TRUE(spooled.empty()) << (spooled.empty() ? "" : ReadFile(spooled[0])) << "\nhook out: " << hooked.out
                               << "\nhook err: " << hooked.err;
}

// An install folder holding a command substitution: the entries onboarding
// writes, run as Claude Code and Cursor run them (/bin/sh -c), start the hook
// program and run nothing else.
TEST_F(OnboardE2E, InstallFolderWithASubstitutionRunsOnlyTheHook) {
  program_files_ = env_.Path("$(touch pwned)").string();
  fs::path hook = InstallHook();
  Outcome run = Onboard(kNobody, {});
  EXPECT_NE(run.out.find("  ✓ claude-code  configured — "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  ✓ cursor       configured — "), std::string::npos) << run.out;
  const std::string claude = ClaudePreToolUseCommand();
  EXPECT_EQ(claude, "'" + hook.string() + "' --claude --enforce");
  auto cursor = onboard::ParseSettingsObject(ReadFile(home_ / ".cursor/hooks.json"));
  ASSERT_TRUE(cursor.has_value());
  const std::string cursor_command(
      onboard::TextOf(*(*cursor)["hooks"].Object()->at("preToolUse").Array()->at(0).Object(), "command"));
  for (const std::string& command : {claude, cursor_command}) {
    Outcome hooked = RunAs(0, {"/bin/sh", "-c", command}, Env(), env_.Path("tmp"),
                           TOVRA_HOOK_TESTDATA "/sample-pretooluse.json");
    // 126 and 127 are the shell's own: the program did not start.
    EXPECT_NE(hooked.code, 127) << command << "\n" << hooked.err;
    EXPECT_NE(hooked.code, 126) << command << "\n" << hooked.err;
    EXPECT_EQ(hooked.err.find("not found"), std::string::npos) << hooked.err;
  }
  for (const auto& e : fs::recursive_directory_iterator(env_.root())) {
    EXPECT_NE(e.path().filename(), "pwned") << e.path();
  }
}

// With the hook program missing, no Claude Code or Cursor entry is written,
// and the exit code says the agents stay unguarded.
TEST_F(OnboardE2E, NoEntriesForAMissingHookProgram) {
  fs::remove_all(home_ / ".codex");
  fs::remove_all(home_ / ".gemini");
  auto before = testutil::Snapshot(home_);
  Outcome run = Onboard(kNobody, {});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  const std::string missing =
      "FAILED — the hook program is not installed at " + env_.Path("ProgramFiles/Tovra/tovra-hook").string() +
      ", nothing written\n";
  EXPECT_NE(run.out.find("  ✗ claude-code  " + missing), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  ✗ cursor       " + missing), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 harness(es) remain unguarded after onboarding"), std::string::npos) << run.out;
  EXPECT_EQ(testutil::Snapshot(home_), before);
}

// npm -g puts codex in /usr/local/bin: found there (the folder standing in
// for it), not on PATH, it is asked which hooks it trusts and configured.
TEST_F(OnboardE2E, CodexFoundInTheSystemInstallFolder) {
  InstallHook();
  fs::remove_all(home_ / ".claude");
  fs::remove_all(home_ / ".cursor");
  fs::remove_all(home_ / ".gemini");
  codexhooks::testing::FakeCodex codex;
  codex.mode = "file";
  codex.trust = "trusted";
  fs::path bin = env_.Path("sysroot/usr/local/bin/codex");
  codexhooks::testing::WriteFakeCodex(bin, codex);
  fs::permissions(env_.Path("sysroot"), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Outcome run = Onboard(kNobody, {});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  ✓ codex        configured — "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("still unguarded"), std::string::npos) << run.out;
  EXPECT_NE(ReadFile(home_ / ".codex/hooks.json").find("--platform codex"), std::string::npos);

  // Without it the unknown lane names every folder searched.
  fs::remove(bin);
  Outcome gone = Onboard(kNobody, {});
  EXPECT_EQ(gone.code, 1) << gone.out;
  EXPECT_NE(gone.out.find("(codex: not found in " + env_.Path("sysroot/usr/local/bin").string() + ", " +
                          env_.Path("sysroot/usr/bin").string() + ", " + (home_ / ".local/bin").string()),
            std::string::npos)
      << gone.out;
}

}  // namespace
}  // namespace tovra::cmd
