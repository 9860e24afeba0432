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

}  // namespace
}  // namespace tovra::trust
