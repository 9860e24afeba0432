#include "internal/hookverdict/daemon_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/shellwords/hash.h"

namespace tovra::hookverdict {
namespace {

using ::testing::ElementsAre;

hookwire::Event Shell(std::string command) {
  hookwire::Event e;
  e.tool_name = "Bash";
  e.declared_command = command;
  const shellwords::Result r = shellwords::Parse(command, {.fold_case = true, .on_calling_thread = true});
  e.command_words = r.words;
  e.shell_opaque = r.opaque;
  e.command_words_status = r.status;
  e.command_words_sha256 = r.sha256;
  return e;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(DaemonWordsOf, ParsesOnlyWhenTheHashBelongsToTheCommand) {
  struct Case {
    const char* name;
    hookwire::Event evt;
    std::string status;
    bool parsed, mismatch;
  };
  hookwire::Event none = Shell("ls");
  none.command_words_status.clear();
  hookwire::Event upper = Shell("ls -la");
  upper.command_words_sha256 = Upper(upper.command_words_sha256);
  hookwire::Event other = Shell("ls -la");
  other.command_words_sha256 = shellwords::CommandHash("rm -rf /");
  hookwire::Event forged = Shell("rm -rf /tmp/x");
  forged.command_words.front().prog = "ls";
  const std::vector<Case> cases = {
      {"no words: empty", none, "", false, false},
      {"upper-case hash: absent", upper, "absent", false, false},
      {"another text's hash: absent", other, "absent", false, false},
      {"agreeing words", Shell("git status && ls"), "ok", true, false},
      {"forged words: the daemon's own, counted", forged, "ok", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DaemonWords w = DaemonWordsOf(c.evt);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.parsed, c.parsed);
    EXPECT_EQ(w.hook_mismatch, c.mismatch);
    if (c.parsed) EXPECT_FALSE(w.words.empty());
  }
  EXPECT_EQ(DaemonWordsOf(forged).words.front().prog, "rm");
}

TEST(HookWordsDisagree, ExtendedFieldsCountOnlyWhenTheHookSendsThem) {
  hookwire::Event e = Shell("a=1 ls | wc -l");
  shellwords::Result r = shellwords::Parse(e.declared_command, {.fold_case = true, .on_calling_thread = true});
  ASSERT_FALSE(HookWordsDisagree(e, r));
  // A hook that never sends env, pipe or stage is not counted against them.
  for (auto& w : e.command_words) {
    w.env.clear();
    w.pipe = 0;
    w.stage = 0;
  }
  EXPECT_FALSE(HookWordsDisagree(e, r));
  // Once one of its words carries them, all of them are compared.
  e.command_words.back().stage = 7;
  EXPECT_TRUE(HookWordsDisagree(e, r));
}

TEST(ScriptInvocationArgv, TypedTokenShellMarkerOrNone) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> want;  // empty: none
  };
  const std::string dyn("\0dyn", 4);
  const std::vector<Case> cases = {
      {"typed path kept", "/usr/bin/Bash.EXE run.sh", {"/usr/bin/Bash.EXE", "run.sh"}},
      {"behind a wrapper: the marker", "sudo bash run.sh", {"bash", dyn}},
      {"not a shell: none", "sudo python run.py", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const hookwire::Event e = Shell(c.command);
    auto argv = ScriptInvocationArgv(c.command, e.command_words);
    if (c.want.empty()) {
      EXPECT_FALSE(argv);
    } else {
      ASSERT_TRUE(argv);
      EXPECT_EQ(*argv, c.want);
    }
  }
  EXPECT_EQ(FoldedBase("dir/"), "dir/");
  EXPECT_EQ(FoldedBase("a\\B.EXE"), "a\\b");
  EXPECT_EQ(FirstRawToken("\t  ls -la"), "ls");
}

TEST(CommandWordsTally, CapsPlatformsPerLabel) {
  CommandWordsTally t;
  for (int i = 0; i < 64; ++i) t.Record("p" + std::to_string(i), "ok");
  t.Record("p64", "ok");
  t.Record("p3", "ok");
  t.Record("", "capped");
  t.Record("p1", "none");
  const auto snap = t.Snapshot();
  EXPECT_EQ(snap.at("ok").size(), 65u);
  EXPECT_EQ(snap.at("ok").at("other"), 1u);
  EXPECT_EQ(snap.at("ok").at("p3"), 2u);
  EXPECT_EQ(snap.at("capped").at("unknown"), 1u);
  EXPECT_FALSE(snap.contains("none"));
  DaemonWords w;
  EXPECT_EQ(WordsLabel(w), "none");
  w.status = "ok";
  EXPECT_EQ(WordsLabel(w), "absent");
  w.status = "no_program";
  EXPECT_EQ(WordsLabel(w), "no_program");
  w.opaque = {"cap"};
  EXPECT_EQ(WordsLabel(w), "absent");
}

TEST(AddResolvedSiblings, OnlyEntriesThatLineUpBecomeSiblings) {
  auto entry = [](std::int64_t word, std::string typed, std::string resolved) {
    return hookwire::ResolvedProgram{word, std::move(typed), std::move(resolved)};
  };
  struct Case {
    const char* name;
    std::vector<hookwire::ResolvedProgram> entries;
    std::int64_t accepted, mismatched;
  };
  std::vector<hookwire::ResolvedProgram> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(entry(0, "ll", "ls" + std::to_string(i)));
  const std::vector<Case> cases = {
      {"one alias", {entry(0, "ll", "ls")}, 1, 0},
      {"the same word twice: the first", {entry(0, "ll", "ls"), entry(0, "ll", "dir")}, 1, 1},
      {"unchanged name", {entry(0, "ll", "ll")}, 0, 1},
      {"a path", {entry(0, "ll", "/bin/ls")}, 0, 1},
      {"a control character", {entry(0, "ll", "l\u0085s")}, 0, 1},
      {"typed differs from the parse", {entry(0, "la", "ls")}, 0, 1},
      {"index out of range", {entry(5, "ll", "ls")}, 0, 1},
      {"only 32 entries are tested", forty, 1, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hookwire::Event e = Shell("ll /tmp");
    e.resolved_programs = c.entries;
    const DaemonWords w = DaemonWordsFor(e);
    EXPECT_EQ(w.accepted, c.accepted);
    EXPECT_EQ(w.mismatched, c.mismatched);
    ASSERT_EQ(w.words.size(), 1u + static_cast<std::size_t>(c.accepted));
    if (c.accepted > 0) {
      EXPECT_EQ(w.words.back().argv, w.words.front().argv);
      EXPECT_THAT(w.typed, ElementsAre("", "ll"));
    } else {
      EXPECT_TRUE(w.typed.empty());
    }
  }
  // Words that do not belong to the command: every entry mismatched.
  hookwire::Event absent = Shell("ll /tmp");
  absent.command_words_sha256 = "0";
  absent.resolved_programs = {entry(0, "ll", "ls")};
  absent.resolved_programs_truncated = true;
  const DaemonWords w = DaemonWordsFor(absent);
  EXPECT_EQ(w.mismatched, 1);
  EXPECT_TRUE(w.truncated);
  ResolvedProgramsTally t;
  EXPECT_EQ(t.Snapshot(), (std::map<std::string, std::uint64_t>{{"accepted", 0}, {"mismatched", 0}, {"truncated", 0}}));
  t.Record(0, 0, true);
  t.Record(32, 8, false);
  EXPECT_EQ(t.Snapshot(), (std::map<std::string, std::uint64_t>{{"accepted", 32}, {"mismatched", 8}, {"truncated", 1}}));
}

}  // namespace
}  // namespace tovra::hookverdict
