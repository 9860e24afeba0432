#include "internal/trust/command_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::trust {
namespace {

TEST(CommandSetTest, Normalising) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"  'bash'   \"~/.claude/x.sh\"  ", "bash /home/u/.claude/x.sh"},
      {"~ ~user ~/a", "/home/u ~user /home/u/a"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCommand(c.in, "/home/u"), c.want) << c.in;
  EXPECT_EQ(NormalizeCommand("~/a", ""), "~/a");
}

TEST(CommandSetTest, DirectSpawn) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"/usr/bin/node /opt/hooks/x.js", "/opt/hooks/x.js"},
      {"/opt/tovra/tovra-hook --claude --enforce", "/opt/tovra/tovra-hook"},
      {"/usr/bin/python3 run.py", ""},
      {"/bin/a /x /y", ""},
      {"node /x.js", ""},
      {"/bin/sh -c 'echo $HOME'", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectSpawnPath(NormalizeCommand(c.in, "")), c.want) << c.in;
}

TEST(CommandSetTest, SetsAndPlaceholders) {
  auto set = NewCommandSet({"bash $HOME/.claude/hooks/x.sh", "", "/opt/t/tovra-hook --claude",
                            "/opt/t/tovra-hook  --claude", "bash ${X:-a}/y"},
                           "/home/u");
  EXPECT_EQ(set->Len(), 3u);
  EXPECT_EQ(set->Binaries(), (std::set<std::string>{"/opt/t/tovra-hook"}));
  EXPECT_TRUE(set->Matches("bash /home/u/.claude/hooks/x.sh"));
  EXPECT_FALSE(set->Matches("bash /home/u/.claude/hooks/x.sh; rm -rf /"));
  EXPECT_TRUE(set->Matches("/opt/t/tovra-hook \"--claude\""));
  EXPECT_TRUE(set->Matches("bash abc/y"));
  EXPECT_EQ(PlaceholderPattern("bash $HOME/x.sh"), R"(\Abash\ [A-Za-z0-9_./@:+~=-]+\/x\.sh\z)");
  auto empty = NewCommandSet({}, "");
  EXPECT_EQ(empty->Len(), 0u);
  EXPECT_FALSE(empty->Matches("anything"));
  EXPECT_EQ(Len(nullptr), 0u);
}

TEST(CommandSetTest, LaunchRecognition) {
  auto set = NewCommandSet({"'/opt/hooks/run.sh' --fast", "bash $HOME/.claude/hooks/x.sh", "node ~/hooks/a.js"},
                           "/home/u");
  struct Case {
    std::string exe;
    std::vector<std::string> argv;
    bool launch;
  };
  const std::vector<Case> cases = {
      {"/opt/hooks/run.sh", {}, true},                                        // the spawned program
      {"/OPT/hooks/run.sh", {}, false},                                       // exact comparison
      {"/bin/sh", {"sh", "-c", "/opt/hooks/run.sh --fast"}, true},
      {"/bin/sh", {"sh", "-c", "/opt/hooks/run.sh", "--fast"}, false},        // four: the joined line
      {"/usr/bin/env", {"/opt/hooks/run.sh", "--fast"}, true},
      {"/bin/sh", {"sh", "-c", "rm -rf /"}, false},
      {"/usr/bin/bash", {"bash", "/home/u/.claude/hooks/x.sh"}, true},        // placeholder
      {"/usr/bin/bash", {"bash", "/a b/.claude/hooks/x.sh"}, false},
      {"/usr/bin/node", {"node", "'/home/u/hooks/a.js'"}, true},              // quotes and spaces removed
      {"/usr/bin/node", {"node", "/home/u/hooks/b.js"}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(set->IsHookLaunch(c.exe, c.argv), c.launch) << c.exe;
  EXPECT_FALSE(IsHookLaunch(nullptr, "/opt/hooks/run.sh", {}));
  auto empty = NewCommandSet({}, "");
  EXPECT_FALSE(empty->IsHookLaunch("/opt/hooks/run.sh", {"/opt/hooks/run.sh", "--fast"}));
}

TEST(CommandSetTest, APatternThatDoesNotCompileKeepsTheExactEntry) {
  // Invalid UTF-8 makes the placeholder pattern fail to compile.
  const std::string bad = "bash $X/\xff/run.sh";
  auto set = NewCommandSet({bad}, "");
  EXPECT_EQ(set->Len(), 1u);
  EXPECT_TRUE(set->Matches(bad));
  EXPECT_FALSE(set->Matches("bash a/\xff/run.sh"));
  EXPECT_EQ(PlaceholderPattern("sh -c echo $X"), R"(\Ash\ \-c\ echo\ [A-Za-z0-9_./@:+~=-]+\z)");
  auto echo = NewCommandSet({"sh -c 'echo $X'"}, "");
  EXPECT_TRUE(echo->Matches("sh -c echo anything/else"));
  EXPECT_FALSE(echo->Matches("sh -c echo a b"));
}

}  // namespace
}  // namespace tovra::trust
