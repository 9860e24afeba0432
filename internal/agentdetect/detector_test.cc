#include "internal/agentdetect/detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra::agentdetect {
namespace {

TEST(Detector, SignalsAndMerging) {
  struct Case {
    std::string name;
    DetectParams p;
    Headers headers;
    std::string platform;
    double confidence;
    std::vector<std::string> sources;
  };
  std::vector<Case> cases = {
      {"process wins", {.process_name = "claude", .process_path = "/usr/local/bin/claude"},
       {{"x-cursor-checksum", "1"}}, "claude-code", 1.0, {"process-tree"}},
      {"cursor domain, headers, ua", {.user_agent = "connect-es/1.6 cursor/0.50", .domain = "api2.cursor.sh"},
       {{"X-Cursor-Checksum", "abc"}}, "cursor", 1.0, {"domain", "headers", "user-agent"}},
      {"vscode before copilot", {.user_agent = "GitHubCopilotChat/0.22 vscode/1.95"}, {}, "vscode", 0.85, {"user-agent"}},
      {"claude-cli prefix", {.user_agent = "claude-cli/2.0.14 (external, cli)"}, {}, "claude-code", 0.85, {"user-agent"}},
      {"tie keeps the first", {.system_prompt = "Designed by Cursor.", .domain = "x.githubcopilot.com"}, {}, "copilot", 0.95,
       {"domain"}},
      {"system prompt agrees with ua", {.user_agent = "claude-cli/1.0.0", .system_prompt = "You are Claude Code, ..."}, {},
       "claude-code", 1.0, {"system-prompt", "user-agent"}},
      {"prompt from the preview", {.body_preview = R"({"system":"You are Cline, a coder","messages":[)"}, {}, "cline", 0.95,
       {"system-prompt"}},
      {"connect-go protocol",
       {},
       {{"Content-Type", "application/proto"}, {"Connect-Protocol-Version", "1"}, {"User-Agent", "connect-go/1.16"}},
       "windsurf", 0.7, {"protocol"}},
      {"bare suffix domain does not match", {.domain = "codeium.com"}, {}, "unknown", 0, {}},
      {"nothing", {}, {}, "unknown", 0, {}},
  };
  Detector d;
  for (Case& c : cases) {
    c.p.headers = &c.headers;
    Detection got = d.Detect(c.p);
    EXPECT_EQ(got.platform, c.platform) << c.name;
    EXPECT_NEAR(got.confidence, c.confidence, 1e-9) << c.name;
    EXPECT_EQ(got.sources, c.sources) << c.name;
  }
}

TEST(Detector, ConnectionMemory) {
  Detector d;
  ConnMemory mem;
  Detection first = d.DetectOnConn(&mem, {.domain = "api3.cursor.sh"});
  EXPECT_EQ(first.platform, "cursor");
  Detection later = d.DetectOnConn(&mem, {});
  EXPECT_EQ(later.platform, "cursor");
  EXPECT_EQ(later.sources, (std::vector<std::string>{"domain", "connection-memory"}));
  EXPECT_EQ(mem.last.sources, (std::vector<std::string>{"domain"}));
  ConnMemory empty;
  EXPECT_EQ(d.DetectOnConn(&empty, {}).platform, "unknown");
  EXPECT_FALSE(empty.set);
}

TEST(Detector, CachesAreBounded) {
  Detector d;
  for (int i = 0; i < 4096; ++i) d.Detect({.system_prompt = "prompt " + std::to_string(i)});
  EXPECT_EQ(d.CacheStats().first, 4096u);
  d.Detect({.system_prompt = "one more"});
  EXPECT_EQ(d.CacheStats().first, 1u);
  // Repeats hit the cache.
  d.Detect({.system_prompt = "one more"});
  EXPECT_EQ(d.CacheStats().first, 1u);
  d.Detect({.process_name = "nothing-known", .pid = 7});
  EXPECT_EQ(d.CacheStats().second, 1u);
}

TEST(Platforms, Specific) {
  EXPECT_FALSE(IsSpecificPlatform("vscode"));
  EXPECT_TRUE(IsSpecificPlatform("roo-code"));
  EXPECT_FALSE(IsSpecificPlatform("unknown"));
  EXPECT_FALSE(IsSpecificPlatform(""));
  EXPECT_TRUE(IsSpecificPlatform("claude-code"));
}

}  // namespace
}  // namespace tovra::agentdetect
