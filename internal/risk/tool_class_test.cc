#include "internal/risk/tool_class.h"

#include <gtest/gtest.h>

namespace tovra::risk {
namespace {

TEST(ToolClassTest, ClassifyTool) {
  struct Case {
    std::string name;
    ToolClass want;
  };
  const std::vector<Case> cases = {
      {"Bash", ToolClass::kExecuting},
      {"Read", ToolClass::kReadOnly},
      {"WebFetch", ToolClass::kReadOnly},
      {"TodoWrite", ToolClass::kMutating},
      {"getHTTPResponse", ToolClass::kReadOnly},
      {"delete_and_list", ToolClass::kDestructive},
      {"get_type", ToolClass::kMutating},
      {"mcp__fs-server__read_file", ToolClass::kReadOnly},
      {"mcp__postgres__drop_table", ToolClass::kDestructive},
      {"mcp__server", ToolClass::kUnknown},
      {"mcp__server__", ToolClass::kUnknown},
      {"mcp__a__b__run_it", ToolClass::kExecuting},
      {"files", ToolClass::kUnknown},
      {"", ToolClass::kUnknown},
      {"Weather", ToolClass::kUnknown},
      {"RM", ToolClass::kDestructive},
      {"x2Delete", ToolClass::kUnknown},  // a capital after a digit continues the word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyTool(c.name), c.want) << c.name;
  }
}

TEST(ToolClassTest, Tokenize) {
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"WebFetch", {"web", "fetch"}},
      {"getHTTPResponse", {"get", "httpresponse"}},
      {"a--b  c", {"a", "b", "c"}},
      {"read.file/path:x_y", {"read", "file", "path", "x", "y"}},
      {"naïveRead", {"naïve", "read"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenizeToolName(c.name), c.want) << c.name;
  }
}

TEST(ToolClassTest, WordsAndScores) {
  struct Case {
    ToolClass c;
    std::string word;
    int base;
  };
  const std::vector<Case> cases = {
      {ToolClass::kUnknown, "unknown", 10},    {ToolClass::kReadOnly, "read-only", 5},
      {ToolClass::kMutating, "mutating", 40},  {ToolClass::kExecuting, "executing", 45},
      {ToolClass::kDestructive, "destructive", 70}, {static_cast<ToolClass>(9), "unknown", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.c), c.word);
    EXPECT_EQ(BaseScore(c.c), c.base);
  }
}

}  // namespace
}  // namespace tovra::risk
