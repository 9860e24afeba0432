#include "cmd/tovra-hook/attachments.h"

#include <gtest/gtest.h>

#include "cmd/tovra-hook/send.h"
#include "cmd/tovra-hook/test_support.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hook {
namespace {

using testing::FakeDaemon;

struct AttachFixture {
  testutil::TempEnv env;
  std::string socket;
  AttachFixture() {
    paths::ResetCacheForTest();
    socket = env.Path("run/hook.sock").string();
    std::filesystem::create_directories(env.Path("run"));
    env.UnsetEnv("TOVRA_HOOK_SHELLWORDS");
  }
  ~AttachFixture() { paths::ResetCacheForTest(); }
  static hookwire::Event Event(std::string tool, std::string command) {
    hookwire::Event e;
    e.tool_name = std::move(tool);
    e.declared_command = std::move(command);
    // Stale fields from an earlier fill are always cleared.
    e.command_words_status = "stale";
    e.shell_opaque = {"stale"};
    return e;
  }
};

TEST(AttachmentsTest, ShellToolsGetTheAnalysersWords) {
  AttachFixture fx;
  struct Case {
    std::string tool, command;
    std::string status;  // empty: none of the four fields
    std::string first_prog;
  };
  // This build answers as the Windows build does: only "bash" is a shell
  // tool, and program names fold (".exe" dropped, lower case).
  for (const Case& c : std::vector<Case>{
           {"Bash", "git status", "ok", "git"},
           {"bash", "Git.EXE status && ls", "ok", "git"},
           {"Bash", "FOO=1", "no_program", ""},
           {"Bash", "echo 'unterminated", "parse_failed", ""},
           {"Bash", "", "", ""},
           {"PowerShell", "git status", "", ""},
           {"pwsh", "git status", "", ""},
           {"cmd", "git status", "", ""},
           {"shell", "git status", "", ""},
       }) {
    auto e = AttachFixture::Event(c.tool, c.command);
    AttachCommandWords(DefaultAnalysis(), e, fx.socket);
    EXPECT_EQ(e.command_words_status, c.status) << c.tool << " " << c.command;
    if (c.status.empty()) {
      EXPECT_TRUE(e.command_words.empty());
      EXPECT_TRUE(e.shell_opaque.empty());
      EXPECT_TRUE(e.command_words_sha256.empty());
      continue;
    }
    EXPECT_EQ(e.command_words_sha256.size(), 64u) << c.command;
    if (c.first_prog.empty()) {
      EXPECT_TRUE(e.command_words.empty()) << c.command;
    } else {
      ASSERT_FALSE(e.command_words.empty()) << c.command;
      EXPECT_EQ(e.command_words[0].prog, c.first_prog);
      EXPECT_EQ(e.command_words[0].origin, "top");
    }
  }
  // The digest is the SHA-256 of the command text.
  auto e = AttachFixture::Event("Bash", "ls");
  AttachCommandWords(DefaultAnalysis(), e, fx.socket);
  EXPECT_EQ(e.command_words_sha256, "c7b68ac37f364473e922936708e7f43c293dd07b295171566c07ff5fe024fab9");
}

TEST(AttachmentsTest, KillSwitches) {
  struct Case {
    std::string env;                   // TOVRA_HOOK_SHELLWORDS; "-" unset
    std::string beside_socket;         // kill file beside the socket; "-" none
    std::string in_data_root;          // kill file in <ProgramData>/Tovra; "-" none
    bool disabled;
  };
  for (const Case& c : std::vector<Case>{
           {"-", "-", "-", false},
           {" OFF ", "-", "-", true},
           {"off", "-", "-", true},
           {"0", "-", "-", false},
           {"-", "off\n", "-", true},
           {"-", "offline", "-", false},
           {"-", "  Off\r\n", "-", true},
           {"-", "on", "off", true},
           {"-", "-", "off", true},
       }) {
    AttachFixture fx;
    if (c.env != "-") fx.env.SetEnv("TOVRA_HOOK_SHELLWORDS", c.env);
    if (c.beside_socket != "-") testutil::WriteFile(fx.env.Path("run/hook.shellwords"), c.beside_socket);
    if (c.in_data_root != "-") testutil::WriteFile(fx.env.Path("ProgramData/Tovra/hook.shellwords"), c.in_data_root);
    EXPECT_EQ(ShellwordsDisabled(fx.socket), c.disabled) << c.env << "|" << c.beside_socket << "|" << c.in_data_root;
    auto e = AttachFixture::Event("Bash", "git status");
    AttachCommandWords(DefaultAnalysis(), e, fx.socket);
    EXPECT_EQ(e.command_words.empty(), c.disabled);
    EXPECT_EQ(e.command_words_status, c.disabled ? "" : "ok");
  }
  AttachFixture fx;
  EXPECT_EQ(ShellwordsKillPaths(fx.socket),
            (std::vector<std::string>{fx.env.Path("run/hook.shellwords").string(),
                                      paths::ProgramDataRoot() + "/hook.shellwords"}));
  // With the named-pipe address only the machine's kill file counts.
  EXPECT_EQ(ShellwordsKillPaths("\\\\.\\pipe\\tovra-hook"),
            std::vector<std::string>{paths::ProgramDataRoot() + "/hook.shellwords"});
  // A kill file that is a directory is passed over.
  std::filesystem::create_directories(fx.env.Path("run/hook.shellwords"));
  EXPECT_FALSE(ShellwordsDisabled(fx.socket));
}

// The words travel in the frame, and a word list that is not "ok" resolves
// no programs.
TEST(AttachmentsTest, WordsTravelInTheFrame) {
  AttachFixture fx;
  testutil::TempEnv& env = fx.env;
  env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", env.Path("spool").string());
  FakeDaemon daemon(fx.socket, FakeDaemon::Verdict(R"({"version":1,"mode":"shadow","decision":"allow"})"));
  BufferIo io;
  DiagBuffer diag;
  RunState state;
  HookProcess proc;
  proc.io = &io;
  proc.diag = &diag;
  proc.state = &state;
  proc.start = std::chrono::steady_clock::now();
  auto e = AttachFixture::Event("Bash", "sudo rm -rf build | tee log");
  e.version = "1";
  e.platform = "claude-code";
  (void)Send(proc, fx.socket, true, e);
  auto bodies = daemon.WaitBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  hookwire::Event got;
  ASSERT_TRUE(hookwire::UnmarshalEvent(bodies[0], &got));
  EXPECT_EQ(got.command_words_status, "ok");
  ASSERT_EQ(got.command_words.size(), 2u) << bodies[0];
  EXPECT_EQ(got.command_words[0].prog, "rm");
  EXPECT_EQ(got.command_words[0].wrappers, std::vector<std::string>{"sudo"});
  EXPECT_EQ(got.command_words[1].prog, "tee");
  EXPECT_EQ(got.command_words[1].origin, "pipe_rhs");
  EXPECT_EQ(got.command_words_sha256.size(), 64u);

  auto none = AttachFixture::Event("Bash", "X=1");
  AttachCommandWords(DefaultAnalysis(), none, fx.socket);
  AttachResolvedPrograms(DefaultAnalysis(), none);
  EXPECT_EQ(none.command_words_status, "no_program");
  EXPECT_TRUE(none.resolved_programs.empty());
  EXPECT_FALSE(none.resolved_programs_truncated);
}

}  // namespace
}  // namespace tovra::hook
