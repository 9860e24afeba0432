#include "internal/transcript/tail.h"

#include <gtest/gtest.h>

namespace tovra::transcript {
namespace {

std::string User(const std::string& text, const std::string& extra = "") {
  return R"({"type":"user")" + extra + R"(,"message":{"role":"user","content":")" + text + "\"}}\n";
}
std::string Assistant(const std::string& blocks) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[)" + blocks + "]}}\n";
}

TEST(ParseClaudeTail, Table) {
  const std::string text = R"({"type":"text","text":"I will clean the build"})";
  const std::string use = R"({"type":"tool_use","id":"tu_1","name":"Bash"})";
  const std::string other = R"({"type":"tool_use","id":"tu_0","name":"Read"})";
  struct Case {
    std::string name, tail;
    TailContext want;
  };
  const std::vector<Case> cases = {
      {"message then words then the call", User("please clean") + Assistant(text + "," + use),
       {"please clean", "I will clean the build"}},
      {"another tool use between", User("please clean") + Assistant(text) + Assistant(other) + Assistant(use),
       {"please clean", ""}},
      {"call not in the tail", User("please clean") + Assistant(text), {"", ""}},
      {"meta line does not count", User("first") + User("meta", R"(,"isMeta":true)") + Assistant(use), {"first", ""}},
      {"tool result does not count", User("first") + User("res", R"(,"toolUseResult":null)") + Assistant(use),
       {"first", ""}},
      {"non-human origin does not count",
       User("first") + User("auto", R"(,"origin":{"kind":"hook"})") + Assistant(use), {"first", ""}},
      {"crlf lines and junk", "garbage\r\n" + User("hi") + "\r\n" + Assistant(use), {"hi", ""}},
      {"new message clears the words", Assistant(text) + User("now this") + Assistant(use), {"now this", ""}},
  };
  for (const auto& c : cases) {
    const auto got = ParseClaudeTail(c.tail, "tu_1");
    EXPECT_EQ(got.you_asked, c.want.you_asked) << c.name;
    EXPECT_EQ(got.agent_reason, c.want.agent_reason) << c.name;
  }
  std::string huge = User("hi") + "{" + std::string(kMaxLineBytes + 1, 'x') + "\n" + Assistant(use);
  EXPECT_EQ(ParseClaudeTail(huge, "tu_1").you_asked, "");
}

TEST(CcUserText, StringOrBlocks) {
  EXPECT_EQ(CcUserText(R"("plain")"), "plain");
  EXPECT_EQ(CcUserText(R"([{"type":"text","text":"a"},{"type":"text","text":"  "},{"type":"text","text":"c"}])"), "a c");
  EXPECT_EQ(CcUserText("42"), "");
}

}  // namespace
}  // namespace tovra::transcript
