#include "internal/shellwords/classify.h"

#include <gtest/gtest.h>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/words_for_test.h"

namespace tovra::shellwords {
namespace {

using Strings = std::vector<std::string>;

void Check(const std::vector<WalkCase>& cases, Options opt = Generous()) {
  for (const WalkCase& c : cases) {
    Result r = Parse(c.text, opt);
    EXPECT_EQ(ShowWords(r), c.words) << c.text.substr(0, 80);
    EXPECT_EQ(r.opaque, c.opaque) << c.text.substr(0, 80);
  }
}

TEST(ShellwordsClassify, WrappersAndEnvironment) {
  Result r = Parse("sudo nice python3 x.py", Generous());
  ASSERT_EQ(r.words.size(), 1u);
  EXPECT_EQ(r.words[0].prog, "python3");
  EXPECT_EQ(r.words[0].wrappers, (Strings{"sudo", "nice"}));
  EXPECT_EQ(r.words[0].argv, Strings{"x.py"});

  Result env = Parse("FOO=1 env BAR=2 cmd", Generous());
  ASSERT_EQ(env.words.size(), 1u);
  EXPECT_EQ(env.words[0].env, (Strings{"FOO=1", "BAR=2"}));
  EXPECT_EQ(env.words[0].wrappers, Strings{"env"});

  Result cleared = Parse("FOO=1 env -i PATH=/bin GIT_EDITOR=vim git commit", Generous());
  ASSERT_EQ(cleared.words.size(), 2u);
  EXPECT_EQ(cleared.words[0].prog, "vim");
  EXPECT_EQ(cleared.words[0].origin, "forwarded");
  EXPECT_EQ(cleared.words[1].prog, "git");
  EXPECT_EQ(cleared.words[1].env, (Strings{"PATH=/bin", "GIT_EDITOR=vim"}));

  Result sudo = Parse("sudo -u root FOO=1 -E make", Generous());
  ASSERT_EQ(sudo.words.size(), 1u);
  EXPECT_EQ(sudo.words[0].prog, "make");
  EXPECT_EQ(sudo.words[0].env, Strings{"FOO=1"});
}

TEST(ShellwordsClassify, ProgramNames) {
  Check({
      {"$CMD arg", "", {"dynamic_command_word"}},
      {"=ls", "", {"dynamic_command_word", "shell_dialect"}},
      {"./bin/", "./bin/", {}},
      {"'C:\\Tools\\Git.EXE' status", "Git.EXE status", {}},
  });
  Check({{"'C:\\Tools\\Git.EXE' -c alias.x='!sh' x", "git -c alias.x=!sh x", {"exec_forwarder"}}},
        Options{.fold_case = true, .timeout = std::chrono::seconds(20)});
}

TEST(ShellwordsClassify, Builtins) {
  Check({
      {"git -c alias.x='!sh -c id' x", "git -c 'alias.x=!sh -c id' x", {"exec_forwarder"}},
      {"git -c user.name=x commit", "git -c user.name=x commit", {}},
      {"git -c \"$v\" commit", "git -c $? commit", {"exec_forwarder"}},
      {"git -C dir -c alias.x=!y x", "git -C dir -c alias.x=!y x", {"exec_forwarder"}},
      {"awk '{print $1}' f", "awk '{print $1}' f", {}},
      {"awk 'BEGIN{system(\"id\")}'", "awk BEGIN{system(\"id\")}", {"interpreter_inline"}},
      {"awk \"$prog\"", "awk $?", {"interpreter_inline"}},
      {"gawk '{print | \"sh\"}'", "gawk '{print | \"sh\"}'", {"interpreter_inline"}},
      {"source \"$f\"", "source $?", {"eval_dynamic"}},
      {"source ./env.sh", "source ./env.sh", {}},
      {"hash -p /bin/ls myls; myls", "hash -p /bin/ls myls | myls", {"alias_defined"}},
      {"make -f /dev/stdin < Makefile", "make -f /dev/stdin", {}},
      {"echo x | make -f -", "echo x | make -f -", {"pipe_to_interpreter"}},
      {"make --file=- <<< 'all:'", "make --file=-", {"heredoc_to_interpreter"}},
      {"make -f Makefile all", "make -f Makefile all", {}},
  });
}

TEST(ShellwordsClassify, WordLimit) {
  std::string text;
  for (int i = 0; i < 513; ++i) text += "p" + std::to_string(i) + ";";
  Result r = Parse(text, Generous());
  EXPECT_EQ(r.status, "capped");
  EXPECT_EQ(r.words.size(), 512u);
  EXPECT_EQ(r.words.back().prog, "p511");
}

TEST(ShellwordsClassify, IsShellAlias) {
  EXPECT_TRUE(IsShellAlias("alias.x=!sh"));
  EXPECT_TRUE(IsShellAlias("ALIAS.x=  !sh"));
  EXPECT_FALSE(IsShellAlias("alias.x=log"));
  EXPECT_FALSE(IsShellAlias("core.pager=!less"));
  EXPECT_FALSE(IsShellAlias("alias.x"));
}

}  // namespace
}  // namespace tovra::shellwords
