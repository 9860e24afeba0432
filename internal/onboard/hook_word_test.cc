#include "internal/onboard/hook_word.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/divergence/own_hook.h"
#include "internal/onboard/claude_paths.h"
#include "internal/onboard/codex_writer.h"
#include "internal/onboard/cursor_writer.h"
#include "internal/onboard/dropin.h"
#include "internal/onboard/recognize.h"
#include "internal/paths/paths.h"
#include "internal/testutil/run_as.h"
#include "internal/testutil/temp_env.h"

namespace tovra::onboard {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// Install folders holding each character /bin/sh treats specially.
struct OddFolder {
  std::string name, folder;
};
const std::vector<OddFolder>& OddFolders() {
  static const std::vector<OddFolder> folders = {
      {"space", "Program Files"},       {"single quote", "it's"},   {"double quote", "say \"hi\""},
      {"substitution", "$(touch pwned)"}, {"backquote", "`touch pwned`"}, {"backslash", "back\\slash \\\" x"},
  };
  return folders;
}

// A hook program that writes each argument it receives on a line of
// $ARGV_OUT.
void InstallArgvHook(const fs::path& at) {
  WriteFile(at, "#!/bin/sh\n: > \"$ARGV_OUT\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$ARGV_OUT\"; done\n");
  ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
}

class HookWordTest : public ::testing::Test {
 protected:
  void TearDown() override { paths::ResetCacheForTest(); }

  // Runs command as an agent does (/bin/sh -c in a working folder) and
  // answers the arguments the hook program received; the folder must stay
  // empty of anything a substitution would create.
  std::string RunAsAgent(const std::string& command) {
    const fs::path cwd = env_.Path("cwd");
    fs::remove_all(cwd);
    fs::create_directories(cwd);
    const fs::path out = env_.Path("argv.txt");
    fs::remove(out);
    auto run = testutil::RunAs(0, {"/bin/sh", "-c", command}, {"ARGV_OUT=" + out.string(), "PATH=/usr/bin:/bin"},
                               cwd);
    EXPECT_EQ(run.code, 0) << command << "\n" << run.err;
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(cwd)) {
      // RunAs keeps the child's output files in the folder.
      if (e.path().filename().string().find("pwned") != std::string::npos) ++left;
    }
    EXPECT_EQ(left, 0u) << command;
    return fs::exists(out) ? ReadFile(out) : std::string("<hook never started>");
  }

  testutil::TempEnv env_;
};

TEST_F(HookWordTest, QuotingRule) {
  EXPECT_EQ(ShellSingleQuote("a'b"), "'a'\\''b'");
  EXPECT_EQ(divergence::HookCommandToken("/opt/Tovra/tovra-hook"), "'/opt/Tovra/tovra-hook'");
  EXPECT_EQ(divergence::LegacyHookCommandToken("/opt/Tovra/tovra-hook"), "/opt/Tovra/tovra-hook");
  EXPECT_EQ(divergence::LegacyHookCommandToken("/a b/tovra-hook"), "\"/a b/tovra-hook\"");
}

TEST_F(HookWordTest, LeadingShellWordReadsAsTheShellDoes) {
  struct Case {
    std::string text, value;
    bool expands;
    size_t end;
  };
  const std::vector<Case> cases = {
      {"'/a b/tovra-hook' --x", "/a b/tovra-hook", false, 17},
      {"'it'\\''s' y", "it's", false, 9},
      {"\"/a $(id)/h\" z", "/a $(id)/h", true, 12},
      {"\"a\\\"b\\\\c\"", "a\"b\\c", false, 9},
      {"  a\\ b;c", "a b", false, 6},
      {"x`id`", "x`id`", true, 5},
  };
  for (const Case& c : cases) {
    auto w = LeadingShellWord(c.text);
    ASSERT_TRUE(w.has_value()) << c.text;
    EXPECT_EQ(w->value, c.value) << c.text;
    EXPECT_EQ(w->expands, c.expands) << c.text;
    EXPECT_EQ(w->end, c.end) << c.text;
  }
  for (std::string_view open : {"'abc", "\"abc", "abc\\", "", "  ", ";x"}) {
    EXPECT_FALSE(LeadingShellWord(open).has_value()) << open;
  }
  EXPECT_EQ(WithBareHookWord("FOO=1 exec '/p q/tovra-hook' --claude > x"), "FOO=1 exec tovra-hook --claude > x");
  EXPECT_EQ(WithBareHookWord("'/p/other' --claude"), "'/p/other' --claude");
  EXPECT_EQ(WithBareHookWord("/p/tovra-hook --claude"), "/p/tovra-hook --claude");
}

// Every command the native writers produce, for an install folder holding
// any character the shell treats specially, reaches the hook program with
// its arguments intact, runs nothing else, and is recognised as the
// program's own: in the form written now and in the one written before.
TEST_F(HookWordTest, NativeCommandsRunUnderShAndAreRecognised) {
  struct Writer {
    std::string name;
    std::string (*command)();
    std::string flags;
    bool cursor;
  };
  const std::vector<Writer> writers = {
      {"claude", &ClaudeHookCommand, "--claude --enforce", false},
      {"claude held", [] { return ClaudeHeldHookCommand(60); }, "--claude --enforce --hold-budget=60", false},
      {"cursor", &CursorHookCommand, "--cursor", true},
      {"codex", &CodexHookCommand, "--claude --platform codex --enforce", false},
      {"codex held", &CodexHeldHookCommand, "--claude --platform codex --enforce --hold-budget=60", false},
  };
  for (const OddFolder& odd : OddFolders()) {
    env_.SetEnv("ProgramFiles", env_.Path(odd.folder).string());
    paths::ResetCacheForTest();
    const std::string bin = paths::TovraHookBinary();
    ASSERT_NE(bin.find(odd.folder), std::string::npos);
    InstallArgvHook(bin);
    for (const Writer& w : writers) {
      const std::string command = w.command();
      EXPECT_EQ(command, divergence::HookCommandToken(bin) + " " + w.flags) << odd.name;
      std::string want;
      for (size_t at = 0; at <= w.flags.size();) {
        size_t sp = w.flags.find(' ', at);
        if (sp == std::string::npos) sp = w.flags.size();
        want += w.flags.substr(at, sp - at) + "\n";
        at = sp + 1;
      }
      EXPECT_EQ(RunAsAgent(command), want) << w.name << " / " << odd.name;

      // Earlier versions wrote the path double-quoted (when it held a blank),
      // which a path holding a double quote never survived.
      const std::string legacy = divergence::LegacyHookCommandToken(bin) + " " + w.flags;
      std::vector<std::string> forms = {command};
      if (bin.find('"') == std::string::npos) forms.push_back(legacy);
      for (const std::string& form : forms) {
        if (w.cursor) {
          EXPECT_TRUE(CommandReachesTovraHookCursor(form)) << form;
          EXPECT_TRUE(CursorCommandCarriesVerdict(form)) << form;
        } else {
          EXPECT_TRUE(CommandIsDirectTovraHook(form)) << form;
          EXPECT_EQ(FirstCommandToken(form), bin) << form;
          EXPECT_TRUE(CommandCarriesVerdict(form)) << form;
        }
      }
      // The form written before is put in the single-quoted form; where
      // the two are the same nothing changes.
      auto requoted = RequoteLegacyHookWord(legacy);
      if (legacy == command) {
        EXPECT_FALSE(requoted.has_value());
      } else {
        EXPECT_EQ(requoted.value_or(""), command) << odd.name;
      }
    }
    // A redirection after the quoted program still loses the verdict.
    EXPECT_FALSE(CommandCarriesVerdict(ClaudeHookCommand() + " > /dev/null")) << odd.name;
    EXPECT_FALSE(CursorCommandCarriesVerdict(CursorHookCommand() + " | cat")) << odd.name;
  }
}

TEST_F(HookWordTest, MissingProgramNote) {
  paths::ResetCacheForTest();
  const std::string bin = paths::TovraHookBinary();
  EXPECT_EQ(HookProgramMissingNote().value_or(""), "the hook program is not installed at " + bin + ", nothing written");
  fs::create_directories(bin);
  EXPECT_TRUE(HookProgramMissingNote().has_value()) << "a folder is no program";
  fs::remove(bin);
  WriteFile(bin, "#!/bin/sh\n");
  EXPECT_FALSE(HookProgramMissingNote().has_value());
}

}  // namespace
}  // namespace tovra::onboard
