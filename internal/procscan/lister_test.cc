#include "internal/procscan/lister.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/testutil/own_child.h"
#include "internal/testutil/temp_env.h"

namespace tovra::procscan {
namespace {

std::map<std::int64_t, std::string> Agents(const Scanner::Listing& l) {
  std::map<std::int64_t, std::string> out;
  for (const AgentProcess& a : l.agents) out[a.pid] = a.platform;
  return out;
}

bool Lists(const Scanner::Listing& l, std::int64_t pid) {
  return std::any_of(l.all.begin(), l.all.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
}

// The test's own children: a copy of a shell named "claude", the image's
// Node.js running a Gemini CLI package layout in a temporary folder, and a
// plain shell. The lister (with the scope seam on this process) finds the
// two agents and nothing else, remembers each incarnation so a steady scan
// reads no command line, and forgets a process once it is gone.
TEST(ProcessListerTest, FindsTheAgentsAmongOwnChildrenAndRemembersEachIncarnation) {
  testutil::TempEnv env;
  testutil::OwnProcessScope scope;
  const std::filesystem::path claude = env.Path("bin/claude");
  testutil::CopyProgram("/bin/sh", claude);
  const std::filesystem::path script = env.Path("node_modules/@google/gemini-cli/dist/index.js");
  testutil::WriteFile(script, "process.stdin.resume(); process.stdin.on('end', () => process.exit(0));\n");
  testutil::WriteFile(env.Path("node_modules/@google/gemini-cli/package.json"),
                      "{\"name\":\"@google/gemini-cli\",\"bin\":{\"gemini\":\"dist/index.js\"}}\n");

  testutil::OwnChild agent(claude.string(), {"claude", "-c", "read x"});
  testutil::OwnChild gemini("/usr/bin/node", {"node", script.string()}, {.cwd = env.root()});
  testutil::OwnChild plain("/bin/sh", {"sh", "-c", "read x"});
  ProcessLister lister;
  Scanner::Listing l;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    ProcessLister fresh;
    l = fresh.List(0);
    return Agents(l).size() == 2;
  }));
  l = lister.List(0);
  EXPECT_EQ(Agents(l), (std::map<std::int64_t, std::string>{{agent.pid(), "claude-code"},
                                                           {gemini.pid(), "gemini-cli"}}));
  EXPECT_TRUE(Lists(l, plain.pid()));
  EXPECT_FALSE(Lists(l, ::getpid()));  // the scope pid itself is outside
  EXPECT_FALSE(Lists(l, 1));
  for (const AgentProcess& a : l.agents) {
    SCOPED_TRACE(a.platform);
    EXPECT_EQ(a.ppid, ::getpid());
    EXPECT_EQ(a.state, "running");  // sleeping counts as running
    EXPECT_GT(a.start_time_us, 0);
    EXPECT_GE(a.cpu_percent, 0);
    EXPECT_GE(a.memory_mb, 0);
  }
  EXPECT_EQ(l.agents[0].pid == agent.pid() ? l.agents[0].binary_path : l.agents[1].binary_path, claude.string());

  // Steady: the same incarnations are not read again.
  const std::uint64_t classified = lister.Classified();
  const std::size_t memo = lister.MemoSize();
  l = lister.List(0);
  EXPECT_EQ(lister.Classified(), classified);
  EXPECT_EQ(Agents(l).size(), 2u);

  // The daemon's own pid is never an agent.
  EXPECT_EQ(Agents(lister.List(agent.pid())).count(agent.pid()), 0u);

  // Gone: the entry leaves the list and the memo.
  const pid_t gone = agent.pid();
  agent.EndAndReap();
  l = lister.List(0);
  EXPECT_FALSE(Lists(l, gone));
  EXPECT_EQ(Agents(l).count(gone), 0u);
  EXPECT_LT(lister.MemoSize(), memo);
}

// A process read inside exec (its new name, no arguments yet) is no
// agent in that scan and is read again at the next, where its arguments
// make it an agent; it is not remembered as no agent for its life.
TEST(ProcessListerTest, AProcessReadInsideExecIsReadAgainAtTheNextScan) {
  testutil::TempEnv env;
  testutil::OwnProcessScope scope;
  const std::filesystem::path claude = env.Path("bin/claude");
  testutil::CopyProgram("/bin/sh", claude);
  testutil::OwnChild agent(claude.string(), {"claude", "-c", "read x"});
  ASSERT_TRUE(testutil::WaitUntil([&] { return Agents(ProcessLister().List(0)).size() == 1; }));

  int reads = 0;
  ProcessLister lister(nullptr, [&](std::int64_t pid) -> std::optional<ProcessCommand> {
    if (pid != agent.pid()) return ReadProcessCommand(pid);
    if (++reads == 1) return ProcessCommand{.exe = "/bin/sh", .argv = {}};  // the image it leaves
    return ReadProcessCommand(pid);
  });
  const std::size_t before = lister.MemoSize();
  Scanner::Listing l = lister.List(0);
  EXPECT_TRUE(Lists(l, agent.pid()));
  EXPECT_EQ(Agents(l).count(agent.pid()), 0u);
  EXPECT_EQ(lister.MemoSize(), before);  // nothing remembered for it

  l = lister.List(0);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(Agents(l), (std::map<std::int64_t, std::string>{{agent.pid(), "claude-code"}}));

  // Remembered now: a steady scan does not read it again.
  (void)lister.List(0);
  EXPECT_EQ(reads, 2);
}

TEST(ProgramWordsTest, InterpretersAreKnownByTheirScript) {
  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> argv;
    std::vector<ProgramWord> want;
  };
  const std::vector<Case> cases = {
      {"native program", "/opt/x/claude", {"claude", "--resume"}, {{"claude", "/opt/x/claude"}}},
      {"launcher link of a package",
       "/usr/bin/node",
       {"node", "/usr/bin/qwen", "-p", "hi"},
       {{"qwen", "/usr/bin/qwen"}}},
      {"script in a scoped package",
       "/usr/bin/node",
       {"node", "--max-old-space-size=8192", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"},
       {{"cli.js", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, {"claude-code", ""}}},
      {"process title set", "/usr/bin/node", {"claude", "", ""}, {{"claude", ""}}},
      {"other interpreter", "/usr/bin/python3", {"python3", "-u", "/opt/aider/aider"}, {{"aider", "/opt/aider/aider"}}},
      {"inline code", "/usr/bin/node", {"node", "-e", "1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgramWords(c.exe, c.argv), c.want);
  }
}

// How each agent of the captured fixtures runs once installed from npm, and
// the platform it is known as. Every script lives in a real package layout so
// the script rules can resolve it.
TEST(ClassifyAgentTest, TheNpmAgentsAreEachTheirAgent) {
  testutil::TempEnv env;
  const std::filesystem::path lib = env.Path("lib/node_modules");
  struct Case {
    const char* name;
    std::string rel;   // the package's entry script below lib
    std::string bin;   // its launcher link's name
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Claude Code", "@anthropic-ai/claude-code/cli.js", "claude", "claude-code"},
      {"Codex", "@openai/codex/bin/codex.js", "codex", "codex"},
      {"Gemini CLI", "@google/gemini-cli/dist/index.js", "gemini", "gemini-cli"},
      {"Qwen Code", "@qwen-code/qwen-code/cli.js", "qwen", "qwen-code"},
      {"Copilot CLI", "@github/copilot/index.js", "copilot", "copilot-cli"},
  };
  ScriptMatcher matcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path script = lib / c.rel;
    testutil::WriteFile(script, "\n");
    const std::filesystem::path link = env.Path("bin") / c.bin;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(script, link);
    // Started through its launcher (the shebang gives node the link's path).
    task::Context ctx = task::WithTimeout(task::Background(), std::chrono::seconds(2));
    auto via_link = ClassifyAgent(ctx, {"/usr/bin/node", {"node", link.string(), "--help"}}, matcher);
    ASSERT_TRUE(via_link.has_value());
    EXPECT_EQ(via_link->platform, c.want);
    // Its native program or process title: argv[0] is its name.
    auto titled = ClassifyAgent(ctx, {"/usr/bin/node", {c.bin}}, matcher);
    ASSERT_TRUE(titled.has_value());
    EXPECT_EQ(titled->platform, c.want);
  }
  task::Context ctx = task::WithTimeout(task::Background(), std::chrono::seconds(2));
  EXPECT_FALSE(ClassifyAgent(ctx, {"/usr/bin/node", {"node", (lib / "left-pad/index.js").string()}}, matcher));
  EXPECT_FALSE(ClassifyAgent(ctx, {"/bin/sh", {"sh", "-c", "claude"}}, matcher));
}

}  // namespace
}  // namespace tovra::procscan
