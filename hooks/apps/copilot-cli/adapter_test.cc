#include "hooks/apps/copilot-cli/adapter.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "hooks/shared/manifest/registry.h"

namespace tovra::apps::copilot_cli {
namespace {

struct FakeTranscripts final : adapter::Transcripts {
  std::map<std::string, std::string> files;
  Result<std::string> TailLines(const std::string& path, std::size_t) const override {
    auto it = files.find(path);
    if (it == files.end()) return Fail(std::string("no such file"));
    return it->second;
  }
};

struct NoEnv final : adapter::Env {
  std::string CWD() const override { return "/nx/cwd"; }
  std::string Get(std::string_view) const override { return {}; }
};

// The VS Code transcript reply of a Stop event, read only through a
// transcript reader (the hook program supplies none).
TEST(CopilotCli, StopReadsTheTranscriptReply) {
  auto reg = apps::Load();
  ASSERT_TRUE(reg) << reg.error().Text();
  const manifest::Manifest* m = reg->Find("copilot-cli");
  ASSERT_NE(m, nullptr);
  const std::string path = "C:\\Users\\u\\AppData\\GitHub.copilot-chat\\transcripts\\abc-1.jsonl";
  const std::string input = R"({"hook_event_name":"Stop","session_id":"abc-1","transcript_path":")" +
                            std::string("C:\\\\Users\\\\u\\\\AppData\\\\GitHub.copilot-chat\\\\transcripts\\\\abc-1.jsonl") +
                            "\"}";
  struct Case {
    std::string name, transcript, session, tool, text;
  };
  const std::string user = R"({"type":"user.message","data":{"content":"q"}})";
  const std::string reply = R"({"type":"assistant.message","data":{"content":"the answer","toolRequests":[]}})";
  const std::vector<Case> cases{
      {"reply", user + "\n" + reply + "\n\n", "abc-1", "agent:Response", "the answer"},
      {"reply before other types", reply + "\n" + R"({"type":"tool.result","data":{}})", "abc-1", "agent:Response",
       "the answer"},
      {"asks for tools", R"({"type":"assistant.message","data":{"content":"x","toolRequests":[{}]}})", "abc-1",
       "agent:Lifecycle:Stop", ""},
      {"last line cut", reply + "\n" + R"({"type":"assistant.mess)", "abc-1", "agent:Lifecycle:Stop", ""},
      {"user last", reply + "\n" + user, "abc-1", "agent:Lifecycle:Stop", ""},
      {"device name as session", reply, "COM1", "agent:Lifecycle:Stop", ""},
  };
  for (const Case& c : cases) {
    FakeTranscripts t;
    t.files[path] = c.transcript;
    std::string payload = input;
    if (c.session != "abc-1") payload.replace(payload.find("\"abc-1\""), 7, "\"" + c.session + "\"");
    NoEnv env;
    adapter::In in;
    in.raw = payload;
    in.manifest = m;
    in.env = &env;
    in.anchor = {1, 2, "host", "flag", "u"};
    in.transcripts = &t;
    auto out = Get().Decode(in);
    ASSERT_TRUE(out) << c.name;
    ASSERT_EQ(out->events.size(), 1u) << c.name;
    EXPECT_EQ(out->events[0].tool_name, c.tool) << c.name;
    EXPECT_EQ(out->events[0].agent_text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace tovra::apps::copilot_cli
