#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hooks/shared/envelope/deliver.h"
#include "hooks/shared/envelope/event.h"
#include "hooks/shared/envelope/extract.h"
#include "hooks/shared/envelope/salvage.h"
#include "internal/testutil/temp_env.h"

namespace tovra::envelope {
namespace {

TEST(Envelope, SafeToolName) {
  EXPECT_EQ(SafeToolName("agent:UserPrompt"), "MCP:agent:UserPrompt");
  EXPECT_EQ(SafeToolName("tool:x"), "MCP:tool:x");
  EXPECT_EQ(SafeToolName("Bash"), "Bash");
  EXPECT_EQ(SafeToolName("agent"), "agent");
  EXPECT_EQ(SafeToolName("Agent:x"), "Agent:x");
}

TEST(Envelope, UnwrapJSONString) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases{
      {R"("{\"a\":1}")", R"({"a":1})"},
      {R"("plain words")", ""},
      {R"({"a":1})", R"({"a":1})"},
      {R"("")", ""},
      {"", ""},
      {"{broken", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UnwrapJSONString(c.in), c.want) << c.in;
}

TEST(Envelope, ExtractByExtractorAndShape) {
  testutil::TempEnv env;
  const std::map<std::string, std::string> ex{{"Bash", "command"}, {"*", "shape"}};
  EXPECT_EQ(Extract("Bash", R"({"command":"  ls -la  "})", ex), (Intent{{}, "ls -la"}));
  const std::string dir = std::filesystem::canonical(env.Path("")).string();
  std::filesystem::create_directories(dir + "/real");
  std::filesystem::create_symlink(dir + "/real", dir + "/link");
  EXPECT_EQ(Extract("Write", R"({"file_path":")" + dir + R"(/link"})", ex), (Intent{{dir + "/real"}, ""}));
  EXPECT_EQ(Extract("Write", R"({"file_path":"src/a.go"})", ex), Intent{});
  const std::map<std::string, std::string> paths{{"*", "paths"}};
  EXPECT_EQ(Extract("Edit", R"({"file_path":"src/a.go"})", paths), (Intent{{"src/a.go"}, ""}));
  EXPECT_EQ(Extract("Edit", R"({"file_path":"/nx/a","file_paths":["/nx/a","/nx/b",""]})", paths),
            (Intent{{"/nx/a", "/nx/b"}, ""}));
  EXPECT_EQ(Extract("Edit", R"({"file_path":1})", paths), Intent{});
  EXPECT_EQ(Extract("X", R"({"cmd":" ","script":"echo hi","paths":["/nx/p",3,"rel"],"path":"/nx/q"})", ex),
            (Intent{{"/nx/q", "/nx/p"}, "echo hi"}));
  EXPECT_EQ(Extract("X", "{broken", ex), Intent{});
  EXPECT_EQ(Extract("X", R"({"command":"ls"})", {{"*", "none"}}), Intent{});
}

TEST(Envelope, Salvage) {
  struct Case {
    std::string name, in;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases{
      {"cut inside tool_input",
       R"({"hook_event_name":"PreToolUse","tool_input":{"tool_name":"x","command":"ls)",
       {{"hook_event_name", "PreToolUse"}}},
      {"escapes", R"({"tool_name":"a\"b\u0041\n","session_id":"s",)",
       {{"tool_name", "a\"b\\u0041\n"}, {"session_id", "s"}}},
      {"later wins, numbers skipped", R"({"tool_name":"a","session_id":3,"tool_name":"b")",
       {{"tool_name", "b"}}},
      {"value cut off", R"({"tool_name":"abc)", {}},
      {"unwanted key value not taken", R"({"other":"tool_name","x":"y"})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Salvage(c.in, {"hook_event_name", "tool_name", "session_id"}), c.want) << c.name;
  }
}

TEST(Envelope, ClampAndDeliverable) {
  Event e = New("p", 10, 11, "host", {});
  e.tool_name = "Bash";
  e.tool_output = std::string(69999, 'a') + "\xc3\xa9";
  e.session_id = std::string(2000, 's');
  Clamp(&e);
  EXPECT_EQ(e.tool_output.size(), 65536u);
  EXPECT_EQ(e.session_id.size(), 1024u);
  Event split = e;
  split.tool_output = std::string(65535, 'a') + "\xc3\xa9";
  Clamp(&split);
  EXPECT_EQ(split.tool_output.size(), 65535u) << "a cut never splits a character";

  struct Case {
    std::string name;
    Event e;
    std::optional<std::string> want;
  };
  auto with = [](auto f) {
    Event e = New("p", 10, 11, "host", {});
    e.tool_name = "Bash";
    f(e);
    return e;
  };
  const std::vector<Case> cases{
      {"fine", with([](Event&) {}), std::nullopt},
      {"blank", with([](Event& e) { e.tool_name = " "; }), "empty tool_name (the daemon drops the frame)"},
      {"utf8", with([](Event& e) { e.tool_name = "a\xff"; }), "tool_name is not valid UTF-8"},
      {"closed set", with([](Event& e) { e.tool_name = "agent:Other"; }),
       "tool_name agent:Other is outside the daemon's closed agent: set"},
      {"long", with([](Event& e) { e.tool_name = std::string(2000, 'x'); }),
       "tool_name is 2000 bytes, over the daemon's 1024 limit"},
      {"narrative content", with([](Event& e) {
         e.tool_name = "agent:Response";
         e.tool_input = "{}";
         e.declared_command = "ls";
       }),
       "narrative agent:Response carries declared_command, tool_input, an action's content the daemon would store as "
       "a tool call's"},
      {"container with session", with([](Event& e) {
         e.pid_scope = "container";
         e.parent_pid = 0;
         e.session_id = "s";
       }),
       std::nullopt},
      {"container without session", with([](Event& e) { e.pid_scope = "container"; }),
       "container scope with no session_id"},
      {"host without parent", with([](Event& e) { e.parent_pid = 0; }), "host scope with no parent pid"},
  };
  for (const Case& c : cases) EXPECT_EQ(Deliverable(c.e), c.want) << c.name;
}

TEST(Envelope, CleanSlashPath) {
  EXPECT_EQ(CleanSlashPath("/a//b/./c/../d"), "/a/b/d");
  EXPECT_EQ(CleanSlashPath("/.."), "/");
  EXPECT_EQ(CleanSlashPath("a/../../b"), "../b");
  EXPECT_EQ(CleanSlashPath("C:\\work/src/../x"), "C:\\work/x");
}

}  // namespace
}  // namespace tovra::envelope
