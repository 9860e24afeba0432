#include "internal/shellwords/strip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/shellwords/tables.h"

namespace tovra::shellwords {

// How a failing check shows a text of the tables.
void PrintTo(const Text& t, std::ostream* os) { *os << '"' << t.view() << '"'; }

namespace {

using Strings = std::vector<std::string>;

// Plain words; a word beginning with "$" stands for a run-time word.
Toks Words(const Strings& words) {
  Toks out;
  for (const std::string& w : words) {
    Tok t = LiteralTok(w);
    if (w.starts_with('$')) {
      t.dyn = true;
      t.s = std::string(kDynMarker);
    }
    out.push_back(t);
  }
  return out;
}

// The words as text, "<absent>" for no list.
std::string Show(const std::optional<Toks>& words) {
  if (!words) return "<absent>";
  std::string out = "[";
  for (size_t i = 0; i < words->size(); ++i) {
    if (i > 0) out += " ";
    out += (*words)[i].dyn ? "$" : (*words)[i].s;
  }
  return out + "]";
}

TEST(ShellwordsStrip, EveryWrapperRow) {
  struct Case {
    Strings line;  // program word first
    bool handled;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"sudo", "-u", "root"}, true, "<absent>"},
      {{"sudo", "--"}, true, "[]"},
      {{"sudo", "-u", "root", "FOO=1", "-E", "make"}, true, "[make]"},
      {{"sudo", "--user=root", "-iu", "x", "ls"}, true, "[ls]"},
      {{"doas", "-u", "root", "-a", "style", "ls"}, true, "[ls]"},
      {{"env", "-i", "FOO=bar", "make", "test"}, true, "[make test]"},
      {{"env", "-S", "make test"}, true, "[make test]"},
      {{"env", "-Smake"}, true, "[make]"},
      {{"env", "-iS", "make  -j2"}, true, "[make -j2]"},
      {{"env", "--split-string", "a b"}, true, "[a b]"},
      {{"env", "--split-string=a b"}, true, "[a b]"},
      {{"env", "--split-string"}, true, "<absent>"},
      {{"env", "--"}, true, "<absent>"},
      {{"env", "-u", "HOME", "--chdir", "/tmp", "ls"}, true, "[ls]"},
      {{"env", "A=1"}, true, "<absent>"},
      {{"arch", "-arch", "x86_64", "-e", "A=1", "ls"}, true, "[ls]"},
      {{"arch", "-x86_64"}, true, "<absent>"},
      {{"busybox", "ls", "-l"}, true, "[ls -l]"},
      {{"busybox", "--list"}, false, "<absent>"},
      {{"busybox"}, false, "[]"},
      {{"nice", "-n", "10", "make"}, true, "[make]"},
      {{"nice", "$OPTS", "cmd"}, true, "[$ cmd]"},
      {{"nohup", "make"}, true, "[make]"},
      {{"builtin", "echo", "x"}, true, "[echo x]"},
      {{"unbuffer", "-p", "cmd"}, true, "[cmd]"},
      {{"noglob", "ls"}, true, "[ls]"},
      {{"nocorrect", "ls"}, true, "[ls]"},
      {{"time", "-p", "make"}, true, "[make]"},
      {{"setsid", "-f", "daemon"}, true, "[daemon]"},
      {{"command", "-v", "git"}, false, "<absent>"},
      {{"command", "-p", "-V", "git"}, false, "<absent>"},
      {{"command", "-p", "ls"}, true, "[ls]"},
      {{"exec", "-a", "name", "ls"}, true, "[ls]"},
      {{"timeout", "-s", "KILL", "5", "ls"}, true, "[ls]"},
      {{"timeout", "5"}, true, "[]"},
      {{"timeout", "--kill-after", "1", "5", "ls"}, true, "[ls]"},
      {{"stdbuf", "-oL", "cmd"}, true, "[cmd]"},
      {{"stdbuf", "-o", "L", "cmd"}, true, "[cmd]"},
      {{"ionice", "-c", "3", "cmd"}, true, "[cmd]"},
      {{"caffeinate", "-t", "60", "-i", "make"}, true, "[make]"},
      {{"taskset", "-c", "0-3", "ls"}, true, "[ls]"},
      {{"taskset", "0x3", "ls"}, true, "[ls]"},
      {{"taskset", "--cpu-list", "1", "ls"}, true, "[ls]"},
      {{"chrt", "-f", "10", "ls"}, true, "[ls]"},
      {{"aws-vault", "exec", "prof", "--", "make"}, true, "[make]"},
      {{"aws-vault", "exec", "--region", "eu", "prof", "make"}, true, "[make]"},
      {{"aws-vault", "login"}, false, "<absent>"},
      {{"aws-vault"}, false, "<absent>"},
      {{"op", "run", "--env-file", ".env", "--", "node", "app.js"}, true, "[node app.js]"},
      {{"op", "read", "x"}, false, "<absent>"},
      {{"doppler", "run", "make"}, true, "[make]"},
      {{"infisical", "run", "--environment", "dev", "make"}, true, "[make]"},
      {{"infisical", "run", "--env", "dev", "make"}, true, "[dev make]"},
      {{"infisical"}, false, "<absent>"},
      {{"saml2aws", "exec", "--", "aws", "s3", "ls"}, true, "[aws s3 ls]"},
      {{"saml2aws", "login"}, false, "<absent>"},
      {{"chamber", "exec", "svc", "--", "make"}, true, "[make]"},
      {{"chamber", "exec", "svc", "make"}, true, "<absent>"},
      {{"chamber", "list"}, false, "<absent>"},
      {{"sops", "exec-env", "secrets.enc", "make build"}, true, "[make build]"},
      {{"sops", "-d", "file"}, false, "<absent>"},
      {{"sops", "exec-env", "secrets.enc"}, false, "<absent>"},
      {{"envchain", "aws", "make"}, true, "[make]"},
      {{"ls", "-l"}, false, "<absent>"},
  };
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    Toks all = Words(c.line);
    Stripped s = StripWrapper(c.line[0], TokSpan(all).subspan(1));
    std::string label;
    for (const auto& w : c.line) label += w + " ";
    EXPECT_EQ(s.handled, c.handled) << label;
    if (c.handled) {
      EXPECT_EQ(Show(WordsOf(s, TokSpan(all).subspan(1))), c.want) << label;
    }
    seen.push_back(c.line[0]);
  }
  for (std::string_view name : GetTables().record_wrappers) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
  }
}

TEST(ShellwordsStrip, SudoAssignmentsReachTheCallback) {
  Toks words = Words({"-u", "root", "FOO=1", "-E", "BAR=x=y", "make"});
  std::vector<std::pair<std::string, std::string>> got;
  auto rest = SudoOperands(words, [&](const std::string& n, const std::string& v) {
    got.emplace_back(n, v);
  });
  EXPECT_EQ(Show(rest), "[make]");
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"FOO", "1"}, {"BAR", "x=y"}}));
}

TEST(ShellwordsStrip, ScanOptions) {
  const NameSet& flags = GetTables().sudo_value_flags;
  struct Case {
    Strings words;
    char letter;
    std::string rest;
    std::string value;  // "" when none
    bool dd;
  };
  const std::vector<Case> cases = {
      {{}, 0, "<absent>", "", false},
      {{"-u", "root", "ls"}, 0, "[ls]", "", false},
      {{"-u"}, 0, "<absent>", "", false},
      {{"--", "ls"}, 0, "[ls]", "", true},
      {{"--"}, 0, "[]", "", true},
      {{"-", "x"}, 0, "[- x]", "", false},
      {{"$X", "-u"}, 0, "[$ -u]", "", false},
      {{"--user", "root", "ls"}, 0, "[ls]", "", false},
      {{"--user=root", "ls"}, 0, "[ls]", "", false},
      {{"-iu", "root", "ls"}, 0, "[ls]", "", false},
      {{"-ui", "ls"}, 0, "[ls]", "", false},
      {{"-S", "a b"}, 'S', "<absent>", "a b", false},
      {{"-iSx"}, 'S', "<absent>", "x", false},
      {{"-S"}, 'S', "<absent>", "", false},
  };
  for (const Case& c : cases) {
    Toks words = Words(c.words);
    ScanResult r = ScanOptions(words, flags, c.letter);
    std::string label;
    for (const auto& w : c.words) label += w + " ";
    EXPECT_EQ(Show(r.rest), c.rest) << label;
    EXPECT_EQ(r.value ? r.value->s : "", c.value) << label;
    EXPECT_EQ(r.double_dash, c.dd) << label;
  }
}

// Every member of every value-option set consumes the word after it.
TEST(ShellwordsStrip, EveryValueOptionConsumesItsValue) {
  const Tables& t = GetTables();
  struct Set {
    const char* name;
    const NameSet* set;
    std::vector<std::string_view> members;
  };
  const std::vector<Set> sets = {
      {"sudo", &t.sudo_value_flags, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U", "-R", "--user", "--group", "--close-from", "--chdir", "--host", "--prompt", "--role", "--type", "--command-timeout", "--other-user", "--chroot"}},
      {"doas", &t.doas_value_flags, {"-u", "-C", "-a"}},
      {"env", &t.env_value_flags, {"-u", "-C", "-P", "--unset", "--chdir"}},
      {"nice", &t.nice_value_flags, {"-n", "--adjustment"}},
      {"timeout", &t.timeout_value_flags, {"-s", "-k", "--signal", "--kill-after"}},
      {"exec", &t.exec_value_flags, {"-a"}},
      {"stdbuf", &t.stdbuf_value_flags, {"-i", "-o", "-e", "--input", "--output", "--error"}},
      {"ionice", &t.ionice_value_flags, {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata", "--pid", "--pgid", "--uid"}},
      {"caffeinate", &t.caffeinate_value_flags, {"-t", "-w"}},
      {"taskset", &t.taskset_value_flags, {"-c", "--cpu-list"}},
      {"injector", &t.injector_value_flags, {"--duration", "-d", "--region", "--mfa-token", "-t", "--env-file", "--account", "--vault", "--project", "-p", "--config", "-c", "--environment", "-e", "--profile", "--role", "--path", "--token", "--session-duration", "--exec-profile"}},
      {"xargs", &t.xargs_value_flags, {"-I", "-n", "-P", "-L", "-s", "-d", "-E", "-a", "--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-lines", "--max-chars", "--eof", "--process-slot-var"}},
      {"parallel", &t.parallel_value_flags, {"-j", "--jobs", "-S", "--sshlogin", "-I", "--colsep", "-N", "-n", "--delay", "--timeout", "--joblog", "--results", "--tmpdir", "--workdir", "--wd", "-a", "--arg-file", "--retries"}},
      {"watch", &t.watch_value_flags, {"-n", "--interval", "-q", "--equexit"}},
      {"flock", &t.flock_value_flags, {"-w", "--wait", "--timeout", "-E", "--conflict-exit-code"}},
      {"shell", &t.shell_value_options, {"--rcfile", "--init-file", "--emulate", "--features", "--debugger-file", "--profile-file"}},
      {"npx", &t.npx_value_flags, {"-p", "--package", "-w", "--workspace", "--node-options", "--cache", "--userconfig", "--prefix"}},
      {"uv", &t.uv_value_flags, {"--with", "--with-requirements", "--with-editable", "-p", "--python", "--project", "--directory", "--env-file", "--extra", "--group", "--only-group", "--package", "--index", "--index-url", "--extra-index-url", "--from", "--config-file", "-C", "--config-setting"}},
      {"envRunner", &t.env_runner_value_flags, {"-n", "--name", "-p", "--prefix", "-e", "--env", "--environment", "--cwd", "-C", "--directory", "--project", "--manifest-path", "-P"}},
      {"tmux", &t.tmux_command_value_flags, {"-s", "-n", "-c", "-t", "-x", "-y", "-e", "-F", "-f", "-l", "-T", "-b"}},
      {"screen", &t.screen_value_flags, {"-S", "-c", "-t", "-e", "-p", "-T", "-s", "-h"}},
      {"script", &t.script_value_flags, {"-t", "-T", "-I", "-O", "-B", "-E", "-m", "-o", "--log-io", "--log-in", "--log-out", "--log-timing", "--logging-format", "--output-limit", "--echo", "--timing"}},
  };
  for (const Set& s : sets) {
    EXPECT_EQ(s.set->Size(), s.members.size()) << s.name;
    for (std::string_view m : s.members) {
      Toks words = Words({std::string(m), "VALUE", "prog"});
      EXPECT_EQ(Show(SkipFlags(words, *s.set)), "[prog]") << s.name << " " << m;
    }
    EXPECT_EQ(Show(SkipFlags(Words({"-Z", "prog"}), *s.set)), "[prog]") << s.name;
  }
}

TEST(ShellwordsStrip, NameSets) {
  const Tables& t = GetTables();
  struct Set {
    const char* name;
    const NameSet* set;
    size_t size;
    std::vector<std::string_view> some;
    std::vector<std::string_view> not_in;
  };
  const std::vector<Set> sets = {
      {"tmuxCommands", &t.tmux_commands, 18, {"new-session", "run-shell", "if"}, {"attach"}},
      {"commandEnvVars", &t.command_env_vars, 20, {"GIT_SSH_COMMAND", "PAGER", "GIT_PROXY_COMMAND"}, {"PATH"}},
      {"gitCommandKeys", &t.git_command_keys, 17, {"core.sshcommand", "web.browser"}, {"core.sshCommand"}},
      {"shellNames", &t.shell_names, 11, {"sh", "bash", "busybox-sh"}, {"python"}},
      {"interpreterNames", &t.interpreter_names, 17, {"node", "Rscript", "rscript", "wish"}, {"python3"}},
      {"awkNames", &t.awk_names, 4, {"awk", "nawk"}, {"sed"}},
      {"shellHookFunctions", &t.shell_hook_functions, 9, {"precmd", "zsh_directory_name"}, {"main"}},
      {"reservedWords", &t.reserved_words, 25, {"if", "{", "[[", "!", "end"}, {"echo"}},
      {"specialParameters", &t.special_parameters, 30, {"_", "IFS", "argv", "BASH_ARGV0"}, {"HOME"}},
      {"effectPrefixWords", &t.effect_prefix_words, 4, {"builtin", "nocorrect"}, {"sudo"}},
  };
  for (const Set& s : sets) {
    EXPECT_EQ(s.set->Size(), s.size) << s.name;
    for (auto m : s.some) EXPECT_TRUE(s.set->Has(m)) << s.name << " " << m;
    for (auto m : s.not_in) EXPECT_FALSE(s.set->Has(m)) << s.name << " " << m;
  }
  EXPECT_EQ(t.git_command_key_suffixes,
            (std::vector<std::string_view>{".textconv", ".clean", ".smudge", ".process", ".driver",
                                           ".cmd", ".helper", ".uploadpack", ".receivepack",
                                           ".sshcommand"}));
  EXPECT_EQ(t.record_wrappers.size(), 29u);
  EXPECT_EQ(t.wrappers.size(), 29u);
  for (const WrapperRow& row : t.wrappers) EXPECT_TRUE(IsWrapper(row.name)) << row.name.view();
  EXPECT_FALSE(IsWrapper("xargs"));
  EXPECT_EQ(t.wrapper_shapes.size(), 19u);
}

TEST(ShellwordsStrip, InterpreterOptions) {
  struct Case {
    std::string interpreter, word;
    bool inline_code, takes_arg;
  };
  const std::vector<Case> cases = {
      {"python3.12", "-Bc", true, false},
      {"python", "-c", true, false},
      {"pypy3", "-c", true, false},
      {"python3", "--check", false, false},
      {"python3", "-W", false, true},
      {"python3", "-X", false, true},
      {"python3", "-Q", false, true},
      {"node", "--eval=1", true, false},
      {"nodejs", "-pe", true, false},
      {"bun", "--print", true, false},
      {"node", "-r", false, true},
      {"node", "--loader", false, true},
      {"perl", "-lne", true, false},
      {"perl", "-E", true, false},
      {"perl", "-M", false, true},
      {"ruby", "-e", true, false},
      {"ruby", "-r", false, true},
      {"php", "-r", true, false},
      {"php", "-B", true, false},
      {"osascript", "-e", true, false},
      {"pwsh", "-EncodedCommand", true, false},
      {"powershell", "/C", true, false},
      {"pwsh", "-ExecutionPolicy", false, true},
      {"expect", "-c", true, false},
      {"expect", "-f", false, true},
      {"lua", "-e", true, false},
      {"luajit", "-l", false, true},
      {"Rscript", "-e", true, false},
      {"rscript", "-e", true, false},
      {"deno", "-e", false, false},
      {"tclsh", "-c", false, false},
      {"ls", "-c", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInlineFlag(c.interpreter, c.word), c.inline_code) << c.interpreter << " " << c.word;
    EXPECT_EQ(InterpreterFlagTakesArg(c.interpreter, c.word), c.takes_arg)
        << c.interpreter << " " << c.word;
  }
  EXPECT_TRUE(ShortClusterHas("-xc", "c"));
  EXPECT_FALSE(ShortClusterHas("--c", "c"));
  EXPECT_FALSE(ShortClusterHas("-", "c"));
  EXPECT_FALSE(ShortClusterHas("c", "c"));
}

TEST(ShellwordsStrip, SplitStringAndAssigns) {
  EXPECT_EQ(Show(SplitString(LiteralTok("  a\tb\n c "))), "[a b c]");
  EXPECT_EQ(Show(SplitString(LiteralTok("   "))), "<absent>");
  EXPECT_EQ(Show(SplitString(Words({"$X"})[0])), "[$]");
  auto pieces = SplitString(LiteralTok("ls *.c $HOME 'q'"));
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 4u);
  EXPECT_FALSE((*pieces)[0].unsafe);
  EXPECT_TRUE((*pieces)[1].unsafe);
  EXPECT_TRUE((*pieces)[2].unsafe);
  EXPECT_EQ((*pieces)[3].s, "'q'");

  EXPECT_EQ(Show(SkipAssigns(Words({"A=1", "B=", "cmd", "C=3"}))), "[cmd C=3]");
  EXPECT_EQ(Show(SkipAssigns(Words({"A=1"}))), "<absent>");
  EXPECT_EQ(Show(SkipAssigns(Words({}))), "<absent>");
  EXPECT_EQ(Show(SkipAssigns(Words({"=x", "cmd"}))), "[=x cmd]");
  EXPECT_EQ(Show(SkipAssigns(Words({"-a=b", "cmd"}))), "[-a=b cmd]");

  EXPECT_TRUE(NamedAssign(LiteralTok("_x1=a=b")));
  EXPECT_EQ(NamedAssign(LiteralTok("_x1=a=b"))->value, "a=b");
  EXPECT_FALSE(NamedAssign(LiteralTok("1x=a")));
  EXPECT_FALSE(NamedAssign(LiteralTok("noeq")));
  EXPECT_FALSE(NamedAssign(Words({"$X"})[0]));

  EXPECT_EQ(Show(AfterDoubleDash(Words({"a", "--", "b"})).rest), "[b]");
  EXPECT_FALSE(AfterDoubleDash(Words({"a", "$X"})).found);
}

}  // namespace
}  // namespace tovra::shellwords
