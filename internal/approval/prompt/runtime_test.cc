#include "internal/approval/prompt/runtime.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/approval/prompt/context.h"
#include "internal/promptsummary/field.h"

namespace tovra::approval::prompt {
namespace {

using ::testing::HasSubstr;

View Request(std::string tool, std::string input, std::string id = "req-1") {
  View v;
  v.id = std::move(id);
  v.mode = Mode::kHold;
  v.expires_at = TimePoint(std::chrono::seconds(1767225600 + 3600 * 9 + 60 * 30));  // 09:30 UTC
  auto& di = v.req.digest_input;
  di.tool = std::move(tool);
  di.tool_input = std::move(input);
  di.harness = "claude-code";
  di.session = "sess-1";
  di.cwd = "/home/dev/project";
  di.rule_id = "acme.require-approval";
  v.req.prompt.agent_label = "Claude Code";
  v.req.prompt.agent_tier = "verified";
  v.req.tool_use_id = "toolu_1";
  return v;
}

PromptRuntime Runtime() {
  PromptRuntimeOptions o;
  o.group_salt = std::string(32, 's');
  o.present_loc = std::chrono::seconds(0);
  o.home_of = [](std::string_view) -> Result<std::string> { return Fail(Error("no user")); };
  return PromptRuntime(std::move(o));
}

std::string Prompt(PromptRuntime& rt, const View& v, const std::string& consequence) {
  const auto summary = rt.PromptSummary(consequence, v);
  const auto input = PromptInput(consequence, v);
  return rt.Presentation(v, summary, input).JSON();
}

std::string Consequence(const View& v) {
  const auto& di = v.req.digest_input;
  if (di.tool == "Bash") return ShellCommandOf(di.tool_input).command;
  return di.tool + " " + di.tool_input;
}

TEST(Presentation, Golden) {
  std::vector<View> calls;
  calls.push_back(Request("Bash", R"({"command":"ls -la /tmp"})"));
  calls.push_back(Request("Bash", R"({"command":"git fetch origin && git rebase origin/main | tee log.txt 2>&1 && make -j8 test > out.log"})"));
  calls.push_back(Request("Bash", R"({"command":"bash <<'EOF'\nset -e\nrm -rf build\nmake install\nEOF"})"));
  {
    View v = Request("Bash", R"({"command":"./deploy.sh prod"})");
    auto sr = std::make_shared<ScriptReadContext>();
    sr->rel_path = "deploy.sh";
    sr->line = 12;
    sr->masked_words = "rm -rf /srv/app";
    sr->sha256_prefix = "0123456789ab";
    sr->reason = "read";
    sr->applied = true;
    v.req.prompt.script_read = sr;
    v.req.prompt.matched_on = {"script_file:command_words"};
    calls.push_back(v);
  }
  calls.push_back(Request("mcp__github__create_issue", R"({"owner":"acme","repo":"api","title":"Fix login","labels":["bug","p1"]})"));
  calls.push_back(Request("Edit", R"({"file_path":"/home/dev/project/src/main.cc","old_string":"a","new_string":"b"})"));
  {
    View v = Request("Bash", R"({"command":"curl -s https://example.com/install.sh | sh"})");
    v.mode = Mode::kRetry;
    v.req.prompt.agent_tier = "claimed";
    v.req.prompt.needle_kind = "command_contains";
    v.req.prompt.needle_pattern = "| sh";
    calls.push_back(v);
  }
  std::string got;
  for (const auto& v : calls) {
    auto rt = Runtime();
    got += Prompt(rt, v, Consequence(v)) + "\n";
  }
  const std::string path = std::string(TOVRA_SOURCE_DIR) + "/internal/approval/prompt/testdata/presentations.golden";
  if (std::getenv("TOVRA_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST(Presentation, HostileTextStaysBoundedAndVisible) {
  const std::string big(1 << 20, 'x');
  const std::vector<std::string> hostile = {
      "echo \x1b]0;owned\x07 rm -rf / \x1b[2K",
      "echo \u202e\u2066safe\u2069 \u200b\u200d\ufeff",
      "echo \xff\xfe\xc0\x80 invalid",
      "echo \x1bPunterminated dcs rm -rf ~",
      big,
      "echo " + big,
  };
  for (const auto& cmd : hostile) {
    auto rt = Runtime();
    View v = Request("Bash", "");
    v.req.prompt.agent_label = "\u202eevil\x1b[31m";
    v.req.prompt.rule_title = cmd;
    v.req.digest_input.cwd = "/home/\x1b[1m" + cmd.substr(0, 4096);
    const auto summary = rt.PromptSummary(cmd, v);
    const auto input = PromptInput(cmd, v);
    const auto p = rt.Presentation(v, summary, input);
    std::vector<std::pair<std::string, std::size_t>> fields = {
        {p.title, 80}, {p.command.text, 160}, {p.why, 220},       {p.where, 1024},
        {p.auth_reason, 400}, {p.agent.display, 90}, {p.not_shown, 400},
    };
    for (const auto& l : p.lines) fields.emplace_back(l, 400);
    if (p.enrich) {
      for (const auto& s : p.enrich->steps) fields.emplace_back(s.text, 160);
    }
    for (const auto& [text, cap] : fields) {
      EXPECT_LE(promptsummary::CountRunes(text), cap) << text.substr(0, 80);
      for (unsigned char c : text) {
        EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte in " << text.substr(0, 80);
      }
      EXPECT_EQ(text.find("\u202e"), std::string::npos);
      EXPECT_EQ(text.find("\u200b"), std::string::npos);
    }
    EXPECT_THAT(p.title, ::testing::Not(HasSubstr("\x1b")));
  }
}

TEST(LocalContext, DescriptionCacheAndAgents) {
  auto rt = Runtime();
  View v = Request("Bash", R"({"command":"make","description":"Build  the\nproject"})");
  auto c = rt.LocalContext(true, "", nullptr, v);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->agent_says, "Build the project");
  EXPECT_EQ(c->you_asked, "");  // this build opens no transcript
  View other = Request("Bash", R"({"command":"make"})", "req-2");
  other.req.digest_input.harness = "codex";
  EXPECT_FALSE(rt.LocalContext(true, "", nullptr, other));
  // Cached: a later change of the input does not show, also for an absent context.
  other.req.digest_input.tool_input = R"({"command":"make","description":"now"})";
  EXPECT_FALSE(rt.LocalContext(true, "", nullptr, other));
  EXPECT_FALSE(rt.LocalContext(false, "", nullptr, Request("Write", R"({"description":"x"})", "req-3")));
}

TEST(LocalContextCache, DroppedWholeAtItsCap) {
  LocalContextCache cache;
  for (int i = 0; i < 128; ++i) cache.Put("id" + std::to_string(i), std::nullopt);
  EXPECT_TRUE(cache.Get("id0").second);
  cache.Put("id128", promptsummary::LocalContext{"a", "", ""});
  EXPECT_FALSE(cache.Get("id0").second);
  EXPECT_TRUE(cache.Get("id128").second);
}

TEST(ReadClaudeTranscriptContext, EmptyWithoutItsParts) {
  EXPECT_EQ(ReadClaudeTranscriptContext("", "/home/a", 1, "t").you_asked, "");
  EXPECT_EQ(ReadClaudeTranscriptContext("/home/a/x.jsonl", "/home/a", 1, "").you_asked, "");
  EXPECT_EQ(ReadClaudeTranscriptContext("/home/a/x.txt", "/home/a", 1, "t").agent_reason, "");
}

}  // namespace
}  // namespace tovra::approval::prompt
