#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/testutil/temp_env.h"

namespace tovra::json {
namespace {

std::string ReadTestdata(const std::string& name) {
  auto path = std::filesystem::path(TOVRA_JSON_TESTDATA) / "claude-code" / name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hook inputs as Claude Code sends them: two-space indented, "<" unescaped.
TEST(RoundTrip, ClaudeCodeHookInputs) {
  testutil::TempEnv env;
  for (const char* name : {"sample-pretooluse.json", "sample-posttooluse.json"}) {
    std::string text = ReadTestdata(name);
    ASSERT_FALSE(text.empty()) << name;
    auto doc = Parse(text);
    ASSERT_TRUE(doc.has_value()) << name << ": " << doc.error().Text();

    WriterOptions pretty;
    pretty.escape_html = false;
    pretty.indented = true;
    pretty.indent = "  ";
    auto again = Encode(doc->Root(), pretty);
    ASSERT_TRUE(again.has_value());
    std::string want = text;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(*again, want) << name;

    auto compact = Encode(doc->Root());
    ASSERT_TRUE(compact.has_value());
    Writer raw;  // the same bytes written as an already encoded value
    raw.Raw(text);
    EXPECT_EQ(*compact, *raw.Finish()) << name;
    EXPECT_NE(compact->find("\\u003cRUN\\u003e"), std::string::npos) << name;
    auto reparsed = Parse(*compact);
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(*Encode(reparsed->Root(), pretty), want) << name;

    std::string session, event, tool, command;
    Fields input("HookInput");
    Fields tool_input("ToolInput");
    tool_input.String("command", &command);
    input.String("session_id", &session)
        .String("hook_event_name", &event)
        .String("tool_name", &tool)
        .Object("tool_input", &tool_input);
    ASSERT_TRUE(input.Decode(doc->Root()).has_value());
    EXPECT_EQ(session, "48aeeeac-c00a-438e-b380-9ea2606c380b");
    EXPECT_EQ(tool, "Bash");
    EXPECT_EQ(command, "echo hello > out.txt");
  }
}

}  // namespace
}  // namespace tovra::json
