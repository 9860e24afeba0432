#include "internal/agentident/hosts.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::agentident {
namespace {

TEST(HostsTest, TablesHaveTheirSizes) {
  EXPECT_EQ(ModelHostRows().size(), 38u);
  EXPECT_EQ(NonModelHosts().size(), 26u);
}

TEST(HostsTest, NormalizeHost) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"API.Anthropic.com", "api.anthropic.com"},
      {"  api.openai.com:443 ", "api.openai.com"},
      {"api.openai.com.", "api.openai.com"},
      {"api.openai.com:", ""},
      {"api.openai.com:x1", ""},
      {"[::1]:443", ""},
      {"a..b", ""},
      {".a.com", ""},
      {"-a.com", ""},
      {"a b.com", ""},
      {"a@b.com", ""},
      {std::string(254, 'a'), ""},
      {std::string(253, 'a'), std::string(253, 'a')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeHost(c.in), c.want) << c.in.substr(0, 30);
}

TEST(HostsTest, ClassifyHost) {
  struct Case {
    std::string host;
    std::optional<std::string> provider;
    bool chat = false;
  };
  const std::vector<Case> cases = {
      {"api.anthropic.com", "anthropic"},
      {"API.ANTHROPIC.COM.", "anthropic"},
      {"anthropic.com", std::nullopt},
      {"console.anthropic.com", std::nullopt},
      {"claude.ai", "anthropic", true},
      {"api.openai.com", "openai"},
      {"openai.com", std::nullopt},
      {"myres.openai.azure.com", "azure"},
      {"chatgpt.com", "openai", true},
      {"ab.chatgpt.com", std::nullopt},
      {"generativelanguage.googleapis.com", "gemini"},
      {"us-central1-aiplatform.googleapis.com", "gemini"},
      {"whatever-aiplatform.googleapis.com", "gemini"},
      {"a.b-aiplatform.googleapis.com", std::nullopt},
      {"-aiplatform.googleapis.com", std::nullopt},
      {"bedrock-runtime.us-east-1.amazonaws.com", "bedrock"},
      {"bedrock-runtime-fips.us-gov-west-1.amazonaws.com", "bedrock"},
      {"bedrock-runtime.us-east-x.amazonaws.com", std::nullopt},
      {"x.bedrock-runtime.us-east-1.amazonaws.com", std::nullopt},
      {"s3.us-east-1.amazonaws.com", std::nullopt},
      {"windsurf.com", std::nullopt},
      {"server.windsurf.com", "codeium"},
      {"api.x.ai", "xai"},
      {"x.ai", std::nullopt},
      {"api.mistral.ai", "mistral"},
      {"grok.com", "xai", true},
      {"www.perplexity.ai", "perplexity", true},
      {"example.com", std::nullopt},
      {"notanthropic.com", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = ClassifyHost(c.host);
    ASSERT_EQ(m.has_value(), c.provider.has_value()) << c.host;
    if (!m) continue;
    EXPECT_EQ(m->Provider, *c.provider) << c.host;
    EXPECT_EQ(m->Chat, c.chat) << c.host;
  }
  auto regional = ClassifyHost("us-central1-aiplatform.googleapis.com");
  EXPECT_EQ(regional->Host, "us-central1-aiplatform.googleapis.com");
  EXPECT_FALSE(regional->Suffix);
  EXPECT_EQ(ClassifyHost("api.anthropic.com")->Host, "anthropic.com");
}

Proc Signed(std::string exe, std::string team, std::string sid, bool platform_binary) {
  Proc p;
  p.PID = 50;
  p.Exe = std::move(exe);
  p.TeamID = std::move(team);
  p.SigningID = std::move(sid);
  p.IsPlatformBinary = platform_binary;
  return p;
}

TEST(HostsTest, Exclusions) {
  const ModelHost chat{"claude.ai", false, "anthropic", true};
  const ModelHost api{"anthropic.com", true, "anthropic", false};
  const Proc safari = Signed("/Applications/Safari.app/Contents/MacOS/Safari", "", "com.apple.Safari", true);
  const Proc chrome = Signed("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "EQHXZ8M8AV",
                             "com.google.Chrome", false);
  struct Case {
    Proc root;
    ModelHost host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {safari, chat, "apple_platform_binary"},
      {safari, api, ""},
      {chrome, chat, "browser_chat_flow"},
      {chrome, api, ""},
      {Signed("/usr/bin/curl", "", "com.apple.curl", true), api, ""},
      {Signed("/usr/bin/python3", "", "com.apple.python3", true), api, ""},
      {Signed("/usr/libexec/xpcproxy", "", "com.apple.xpcproxy", true), api, "apple_platform_binary"},
      {Signed("/opt/tovra/tovra", "TOVRA0TEAM", "com.tovra.daemon", false), api, "tovra_binary"},
      {Signed("/usr/local/bin/claude", "Q6L2SF6YDW", "com.anthropic.claude-code", false), api, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Excluded(c.host, c.root), c.want) << c.root.Exe;
}

class ChainSource final : public ProcSource {
 public:
  std::map<std::int64_t, Proc> procs;
  std::vector<Proc> Children(std::int64_t) const override { return {}; }
  std::optional<Proc> Lookup(std::int64_t pid) const override {
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : std::optional<Proc>(it->second);
  }
};

TEST(HostsTest, AdoptableRootHandsThePlatformLauncherDown) {
  ChainSource src;
  Proc launcher = Signed("/usr/libexec/launcher", "", "com.apple.launcher", true);
  launcher.PID = 20;
  Proc agent;
  agent.PID = 21;
  agent.PPID = 20;
  agent.Exe = "/opt/agent/agent";
  src.procs = {{20, launcher}, {21, agent}};
  RootResolution res;
  res.Talker = agent;
  res.Root = launcher;
  res.Chain = {21, 20};
  const ModelHost api{"anthropic.com", true, "anthropic", false};
  auto [out, why] = AdoptableRoot(src, res, api);
  EXPECT_EQ(why, "");
  EXPECT_EQ(out.Root.PID, 21);
  EXPECT_EQ(out.Chain, std::vector<std::int64_t>{21});

  res.Chain = {20};
  res.Root = launcher;
  EXPECT_EQ(AdoptableRoot(src, res, api).second, "apple_platform_binary");
}

TEST(HostsTest, Labels) {
  auto chatgpt = Label(Signed("/Applications/ChatGPT.app/Contents/MacOS/ChatGPT", "2DC432GLL2", "com.openai.chat", false));
  EXPECT_EQ(chatgpt.Platform, "");
  EXPECT_EQ(chatgpt.Display, "ChatGPT");
  EXPECT_EQ(chatgpt.Source, "signature");
  EXPECT_EQ(chatgpt.Evidence, "2DC432GLL2:com.openai.chat");
  EXPECT_EQ(chatgpt.Caveat, "can act through the UI, not enforced");
  EXPECT_EQ(TierFor(chatgpt), "labelled");

  auto desktop = Label(Signed("/x", "Q6L2SF6YDW", "com.anthropic.claudefordesktop.helper", false));
  EXPECT_EQ(desktop.Platform, "claude-desktop");
  EXPECT_EQ(Label(Signed("/x", "Q6L2SF6YDW", "com.anthropic.claudefordesktopx", false)).Source, "");

  auto code = Label(Signed("/x", "Q6L2SF6YDW", "com.anthropic.claude-code", false));
  EXPECT_EQ(code.Platform, "claude-code");
  EXPECT_EQ(code.Display, "Claude Code");

  Proc byPath;
  byPath.Exe = "/usr/local/lib/node_modules/codex-cli/bin/codex";
  auto path = Label(byPath);
  EXPECT_EQ(path.Platform, "codex");
  EXPECT_EQ(path.Source, "path");
  EXPECT_EQ(path.Evidence, byPath.Exe);
  EXPECT_EQ(TierFor(path), "unlabelled");

  EXPECT_EQ(Label(Proc{}).Source, "");
  Proc unknown;
  unknown.Exe = "/usr/bin/vim";
  EXPECT_EQ(Label(unknown).Platform, "");
}

}  // namespace
}  // namespace tovra::agentident
