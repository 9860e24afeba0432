#include "internal/shellwords/runners.h"

#include <gtest/gtest.h>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/words_for_test.h"

namespace tovra::shellwords {
namespace {

using Strings = std::vector<std::string>;
const Strings kExec = {"exec_forwarder"};

// The words below the top level only: what the runner found behind itself.
std::string Forwarded(const Result& r) {
  std::string out;
  for (const auto& w : r.words) {
    if (w.depth == 0) continue;
    if (!out.empty()) out += " | ";
    out += ShowWord(w);
  }
  return out;
}

struct RunnerCase {
  std::string text;
  std::string forwarded;
  Strings opaque;
};

void Check(const std::vector<RunnerCase>& cases) {
  for (const RunnerCase& c : cases) {
    Result r = Parse(c.text, Generous());
    EXPECT_EQ(Forwarded(r), c.forwarded) << c.text;
    EXPECT_EQ(r.opaque, c.opaque) << c.text;
  }
}

TEST(ShellwordsRunners, PackageRunners) {
  Check({
      {"npx -y cowsay hi", "cowsay hi", {}},
      {"npx --package foo -- bar x", "bar x", {}},
      {"npx -c 'echo hi'", "echo hi", {}},
      {"npm exec -- jest", "jest", {}},
      {"npm test", "", {}},
      {"yarn install", "", {}},
      {"pnpm dlx create-app", "create-app", {}},
      {"uv run --with rich python app.py", "python app.py", {}},
      {"uv tool run ruff check", "ruff check", {}},
      {"uv pip install x", "", {}},
      {"uvx black .", "black .", {}},
      {"poetry run pytest -x", "pytest -x", {}},
      {"conda run -n env1 python s.py", "python s.py", {}},
      {"pixi install", "", {}},
      {"mise exec node -- node app.js", "node app.js", {}},
      {"mise x node node app.js", "", {}},
      {"mise exec -c 'make test'", "make test", {}},
      {"bundle exec rake", "rake", {}},
      {"direnv exec . make", "make", {}},
      {"direnv exec .", "", {}},
      {"npx \"$tool\"", "", kExec},
  });
}

TEST(ShellwordsRunners, MultiplexersSchedulersAndTools) {
  Check({
      {"tmux new-session -d -s dev 'npm run dev'", "npm run dev", {}},
      {"tmux -L sock new-window ls -la", "ls -la", {}},
      {"tmux attach", "", {}},
      {"tmux -c 'make'", "make", {}},
      {"screen -dmS job make", "make", {}},
      {"screen -r job", "", {}},
      {"screen -X stuff", "", kExec},
      {"screen -h 500 make", "", {}},
      {"xcrun --sdk macosx clang -v", "clang -v", {}},
      {"xcrun -f clang", "", {}},
      {"at now <<'EOF'\nrm -rf /tmp/x\nEOF\n", "rm -rf /tmp/x", {}},
      {"at -l", "", {}},
      {"echo cmd | at now", "", {"pipe_to_interpreter"}},
      {"crontab - <<'EOF'\n* * * * * id\nEOF\n", "", {"heredoc_to_interpreter"}},
      {"nix develop -c make", "make", {}},
      {"nix-shell --run 'make test'", "make test", {}},
      {"nix-shell --run \"$x\"", "", kExec},
  });
}

TEST(ShellwordsRunners, InjectorsAndEnvironment) {
  Result r = Parse("doppler run --command 'npm test'", Generous());
  ASSERT_EQ(r.words.size(), 2u);
  EXPECT_EQ(ShowWord(r.words[0]), "doppler run --command 'npm test'");
  EXPECT_EQ(ShowWord(r.words[1]), "npm test");
  EXPECT_EQ(r.words[1].wrappers, Strings{"doppler"});
  EXPECT_EQ(r.words[1].origin, "forwarded");

  Result dash = Parse("doppler run -- --command x", Generous());
  ASSERT_EQ(dash.words.size(), 1u);
  EXPECT_EQ(ShowWord(dash.words[0]), "--command x");
  EXPECT_EQ(dash.words[0].wrappers, Strings{"doppler"});

  Check({
      {"doppler run --command \"$c\"", "", kExec},
      {"GIT_SSH_COMMAND='ssh -i key' git fetch", "ssh -i key", {}},
      {"LESSOPEN='| lesspipe %s' less f", "lesspipe %s", {}},
      {"EDITOR=$x git commit", "", kExec},
      {"export PAGER='less -R'", "less -R", {}},
      {"FOO='rm -rf /' cmd", "", {}},
      {"env -i PATH=/bin GIT_EDITOR=vim git commit", "vim", {}},
      {"sudo GIT_PAGER=less git log", "less", {}},
  });
}

TEST(ShellwordsRunners, GitConfigAndSed) {
  Check({
      {"git -c core.pager=less log", "less", {}},
      {"git -c alias.x=!sh log", "", kExec},
      {"git -c core.sshCommand=ssh fetch", "ssh", {}},
      {"git -c diff.foo.textconv=cat diff", "cat", {}},
      {"git -c pager.log='!tig' log", "tig", {}},
      {"git --config-env=core.editor=EDITOR commit", "", kExec},
      {"git --config-env core.editor=EDITOR commit", "", kExec},
      {"git -C dir -c core.editor=vim commit", "vim", {}},
      {"git log -c core.pager=less", "", {}},
      {"sed -e 's/x/y/e' file", "", {"interpreter_inline"}},
      {"sed '1e date' file", "", {"interpreter_inline"}},
      {"sed -n '/a/,/b/p' file", "", {}},
      {"sed 's/a/b/w out.txt' file", "", {}},
      {"sed -i .bak 's/a/b/' f", "", {}},
      {"sed \"$S\" file", "", {}},
      {"sed --expression='s|a|b|e' f", "", {"interpreter_inline"}},
      {"sed -f script.sed 'e' f", "", {}},
  });
}

TEST(ShellwordsRunners, SedRunsCommand) {
  struct Case {
    std::string script;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"e", true},          {"1e date", true},      {"s/a/b/e", true},      {"s/a/b/ge", true},
      {"/x/e", true},       {"\\|x|e", true},       {"$!e id", true},       {"{e}", true},
      {"s/a/b/", false},    {"y/abc/xyz/", false},  {"a text e", false},    {"s/e/e/", false},
      {"s/a/b/w e", false}, {"/e/p", false},        {"", false},            {"s", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SedRunsCommand(c.script), c.runs) << c.script;
}

TEST(ShellwordsRunners, IsGitCmdKey) {
  for (const char* k : {"core.pager", "CORE.EDITOR", "pager.log", "filter.lfs.clean", "diff.x.textconv"}) {
    EXPECT_TRUE(IsGitCmdKey(k)) << k;
  }
  for (const char* k : {"user.name", "alias.x", "core.autocrlf", "pager"}) EXPECT_FALSE(IsGitCmdKey(k)) << k;
}

}  // namespace
}  // namespace tovra::shellwords
