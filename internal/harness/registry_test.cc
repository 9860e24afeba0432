#include "internal/harness/registry.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::harness {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<std::string_view> kShipPath = {"copilot-cli", "kimi-code",  "mistral-vibe", "codebuddy",
                                                 "qwen-code",   "grok-cli",   "codewhale",    "hermes-agent",
                                                 "openhands",   "letta-code"};

// The five lane cells of a row in the order proxy, hook, otel, es, transcript:
// the status word, or "-" for a lane the row does not have.
std::vector<std::string> LaneCells(const Harness& h) {
  std::vector<std::string> cells;
  for (Lane lane : {kLaneIntentProxy, kLaneIntentHook, kLaneIntentOTel, kLaneObservedES, kLaneTranscript}) {
    const auto it = h.lanes.find(lane);
    cells.push_back(it == h.lanes.end() ? "-" : std::string(it->second.status));
  }
  return cells;
}

const Harness& Row(std::string_view platform) {
  const Harness* h = ByPlatform(platform);
  EXPECT_NE(h, nullptr) << platform;
  static const Harness kNone;
  return h != nullptr ? *h : kNone;
}

TEST(Registry, FiftySixUniqueRowsInOrder) {
  const auto& rows = Registry();
  ASSERT_EQ(rows.size(), 56u);
  EXPECT_EQ(rows.front().platform, "claude-code");
  EXPECT_EQ(rows[20].platform, "claude-desktop");
  EXPECT_EQ(rows[37].platform, "vscode");
  EXPECT_EQ(rows.back().platform, "manus-desktop");
  std::set<std::string_view> seen;
  for (const Harness& h : rows) {
    EXPECT_TRUE(seen.insert(h.platform).second) << "duplicate " << h.platform;
    EXPECT_FALSE(h.short_name.empty()) << h.platform;
    EXPECT_FALSE(h.display_name.empty()) << h.platform;
    for (std::string_view alias : h.otel_service_names) {
      for (char c : alias) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "alias not lower case: " << alias;
    }
  }
}

TEST(Registry, SampleRowsInFull) {
  const Harness& claude = Row("claude-code");
  EXPECT_EQ(claude.display_name, "Claude Code");
  EXPECT_EQ(claude.short_name, "Claude Code");
  EXPECT_THAT(claude.binaries, ElementsAre("claude"));
  EXPECT_THAT(claude.bundle_ids, IsEmpty());
  EXPECT_THAT(claude.otel_service_names, ElementsAre("claude-code-desktop"));
  EXPECT_EQ(claude.ca_env_var, "");
  EXPECT_EQ(claude.kind, Kind::kAgent);
  EXPECT_FALSE(claude.no_path_evidence);
  EXPECT_THAT(LaneCells(claude), ElementsAre("verified", "verified", "verified", "verified", "untested"));

  const Harness& codex = Row("codex");
  EXPECT_EQ(codex.display_name, "OpenAI Codex CLI");
  EXPECT_EQ(codex.short_name, "Codex");
  EXPECT_EQ(codex.ca_env_var, "CODEX_CA_CERTIFICATE");
  EXPECT_THAT(codex.otel_service_names, ElementsAre("codex_exec", "codex_cli_rs"));
  EXPECT_THAT(LaneCells(codex), ElementsAre("untested", "impossible", "verified", "verified", "untested"));

  const Harness& cursor = Row("cursor");
  EXPECT_THAT(cursor.bundle_ids, ElementsAre("com.todesktop.230313mzl4w4u92"));
  EXPECT_THAT(LaneCells(cursor), ElementsAre("impossible", "verified", "untested", "verified", "untested"));

  const Harness& copilot = Row("copilot");
  EXPECT_EQ(copilot.display_name, "GitHub Copilot (VS Code + CLI)");
  EXPECT_EQ(copilot.short_name, "Copilot");
  EXPECT_THAT(copilot.binaries, IsEmpty());
  EXPECT_THAT(copilot.bundle_ids, ElementsAre("com.github.CopilotForXcode"));
  EXPECT_THAT(LaneCells(copilot), ElementsAre("-", "untested", "untested", "untested", "-"));

  EXPECT_EQ(Row("aider").ca_env_var, "REQUESTS_CA_BUNDLE");
  EXPECT_THAT(LaneCells(Row("m365-copilot")), ElementsAre("-", "impossible", "impossible", "configured", "-"));

  const Harness& desktop = Row("claude-desktop");
  EXPECT_THAT(desktop.bundle_ids,
              ElementsAre("com.anthropic.claudefordesktop", "com.anthropic.claudefordesktop.helper"));
  EXPECT_THAT(LaneCells(desktop), ElementsAre("-", "-", "verified", "configured", "-"));

  const Harness& grok_cli = Row("grok-cli");
  EXPECT_EQ(grok_cli.display_name, "grok-cli (grok-dev)");
  EXPECT_EQ(grok_cli.short_name, "grok-cli");
  EXPECT_TRUE(grok_cli.no_path_evidence);
  EXPECT_EQ(grok_cli.version_pattern, R"(^v?\d+\.\d+\.\d+$)");
  EXPECT_THAT(grok_cli.path_suffixes, IsEmpty());

  const Harness& grok_build = Row("grok-build");
  EXPECT_EQ(grok_build.short_name, "Grok Build");
  EXPECT_THAT(grok_build.binaries, ElementsAre("xai-grok-pager"));
  EXPECT_THAT(grok_build.path_suffixes, ElementsAre(".grok/bin/grok"));
  EXPECT_EQ(grok_build.version_pattern, R"(^grok \d+\.\d+\.\d+ \([0-9a-f]{7,40}\) \[[a-z]+\]$)");
  EXPECT_FALSE(grok_build.no_path_evidence);
  EXPECT_THAT(LaneCells(grok_build), ElementsAre("untested", "untested", "-", "untested", "-"));

  const Harness& antigravity = Row("antigravity");
  EXPECT_THAT(antigravity.binaries, ElementsAre("Antigravity", "Antigravity Helper", "agy"));
  EXPECT_THAT(antigravity.bundle_ids, ElementsAre("com.google.antigravity", "com.google.antigravity.helper"));

  const Harness& vscode = Row("vscode");
  EXPECT_EQ(vscode.short_name, "VS Code");
  EXPECT_THAT(vscode.binaries, ElementsAre("code", "code helper"));
  EXPECT_THAT(vscode.bundle_ids, ElementsAre("com.microsoft.VSCode"));
  EXPECT_EQ(vscode.kind, Kind::kHost);
  EXPECT_THAT(vscode.lanes, IsEmpty());

  EXPECT_EQ(Row("claude-browser-ext").short_name, "Claude in Chrome");
  EXPECT_TRUE(Row("claude-browser-ext").no_path_evidence);
  EXPECT_THAT(LaneCells(Row("openclaw")), ElementsAre("-", "-", "untested", "untested", "untested"));
  EXPECT_THAT(LaneCells(Row("open-interpreter")), ElementsAre("untested", "-", "untested", "-", "-"));

  const Harness& jan = Row("jan");
  EXPECT_EQ(jan.kind, Kind::kRuntime);
  EXPECT_TRUE(jan.no_path_evidence);
  EXPECT_THAT(jan.bundle_ids, ElementsAre("jan.ai.app"));
  EXPECT_THAT(Row("docker-model-runner").binaries, ElementsAre("com.docker.llama-server"));

  const Harness& manus = Row("manus-desktop");
  EXPECT_EQ(manus.display_name, "Manus Studio (Manus Desktop)");
  EXPECT_EQ(manus.short_name, "Manus");
  EXPECT_EQ(manus.kind, Kind::kRemoteWorker);
  EXPECT_THAT(manus.binaries, IsEmpty());
  EXPECT_THAT(LaneCells(manus), ElementsAre("impossible", "-", "-", "untested", "-"));
}

TEST(Registry, KindsAndPathEvidence) {
  std::vector<std::string_view> runtimes;
  std::vector<std::string_view> no_path;
  for (const Harness& h : Registry()) {
    if (h.kind == Kind::kRuntime) runtimes.push_back(h.platform);
    if (h.no_path_evidence) no_path.push_back(h.platform);
    EXPECT_EQ(h.IsHost(), h.platform == "vscode") << h.platform;
  }
  EXPECT_THAT(runtimes, ElementsAre("ollama", "lm-studio", "llama-server", "jan", "docker-model-runner"));
  EXPECT_THAT(no_path, ElementsAre("bolt", "lovable", "v0", "sweep", "gpt-engineer", "smol-developer", "mentat",
                                   "pi", "grok-cli", "ibm-bob", "claude-browser-ext", "nanoclaw",
                                   "open-interpreter", "jan", "docker-model-runner"));
  // A runtime is not a host (attribution keeps it) and not an agent (the
  // known-agent test, which accepts only kind agent, rejects it).
  EXPECT_FALSE(Row("ollama").IsHost());
  EXPECT_NE(Row("ollama").kind, Kind::kAgent);
}

TEST(Registry, RowsWithoutLaneData) {
  std::vector<std::string_view> without;
  for (const Harness& h : Registry()) {
    if (h.lanes.empty()) without.push_back(h.platform);
  }
  EXPECT_THAT(without, ElementsAre("windsurf", "cline", "goose", "opencode", "bolt", "lovable", "v0", "sweep",
                                   "gpt-engineer", "smol-developer", "mentat", "pi", "vscode", "amp", "continue",
                                   "pearai", "void", "zed", "claude-browser-ext"));
  // No lane at all is not the same as an untested lane.
  EXPECT_EQ(Row("windsurf").lanes.count(kLaneIntentHook), 0u);
  EXPECT_EQ(Row("devin").lanes.at(kLaneIntentHook).status, kStatusUntested);
}

TEST(Registry, ShipPathHookLaneFollowsTheLitTable) {
  for (std::string_view p : kShipPath) {
    const Harness& h = Row(p);
    EXPECT_THAT(LaneCells(h), ElementsAre("untested", "configured", "-", "untested", "-")) << p;
    EXPECT_FALSE(h.lanes.at(kLaneIntentHook).evidence.empty()) << p;
  }
  for (std::string_view os : {"darwin", "linux", "windows"}) {
    for (const Harness& h : BuildRegistry(os)) {
      const bool ship = std::find(kShipPath.begin(), kShipPath.end(), h.platform) != kShipPath.end();
      if (ship) {
        EXPECT_EQ(h.lanes.at(kLaneIntentHook).status, kStatusConfigured) << h.platform << " " << os;
      }
    }
  }
  // On a system where no hook has been probed, only the ship-path rows change.
  const auto other = BuildRegistry("plan9");
  const auto& built = Registry();
  ASSERT_EQ(other.size(), built.size());
  for (std::size_t i = 0; i < other.size(); ++i) {
    const bool ship = std::find(kShipPath.begin(), kShipPath.end(), other[i].platform) != kShipPath.end();
    if (ship) {
      EXPECT_EQ(other[i].lanes.at(kLaneIntentHook).status, kStatusUntested) << other[i].platform;
      EXPECT_NE(other[i].lanes.at(kLaneIntentHook).evidence, built[i].lanes.at(kLaneIntentHook).evidence);
    } else {
      EXPECT_EQ(LaneCells(other[i]), LaneCells(built[i])) << other[i].platform;
    }
  }
}

TEST(ByPlatform, ExactMatchOnly) {
  for (const Harness& h : Registry()) EXPECT_EQ(ByPlatform(h.platform), &h);
  for (std::string_view word : {"", "Claude-Code", "CLAUDE-CODE", " claude-code", "claude-code ", "claude",
                                "unknown", "claude_code", "codex_exec"}) {
    EXPECT_EQ(ByPlatform(word), nullptr) << "'" << word << "'";
  }
}

TEST(ByOTelServiceName, TrimsLowersAndTakesTheFirstMatch) {
  struct Case {
    std::string name;
    std::string_view want;  // empty: no row
  };
  for (const Case& c : std::vector<Case>{
           {"claude-code", "claude-code"},
           {"  CLAUDE-CODE \t\n", "claude-code"},
           {"claude-code-desktop", "claude-code"},
           {"Claude-Code-Desktop", "claude-code"},
           {"claude-desktop", "claude-desktop"},
           {"codex_exec", "codex"},
           {"CODEX_EXEC", "codex"},
           {" codex_cli_rs ", "codex"},
           {"codex", "codex"},
           {"Gemini-CLI", "gemini-cli"},
           {"\xc2\xa0" "cursor\xe3\x80\x80", "cursor"},  // no-break space, ideographic space
           {"\xe2\x84\xaaimi-code", "kimi-code"},        // KELVIN SIGN lower-cases to "k"
           {"", ""},
           {"   ", ""},
           {"\t\n", ""},
           {"unknown", ""},
           {"codex exec", ""},
           {"claude", ""},
           {"cursor\xff", ""},
           {"\xff cursor", ""},        // an invalid byte stops the trim
           {"cursor \xc0\xa0", ""},    // an overlong space is not white space
       }) {
    const Harness* h = ByOTelServiceName(c.name);
    if (c.want.empty()) {
      EXPECT_EQ(h, nullptr) << "'" << c.name << "' gave " << (h ? h->platform : "");
    } else {
      ASSERT_NE(h, nullptr) << "'" << c.name << "'";
      EXPECT_EQ(h->platform, c.want) << "'" << c.name << "'";
    }
  }
}

TEST(PromptName, ShortNameElseWordElseEmpty) {
  struct Case {
    std::string_view platform;
    std::string_view want;
  };
  for (const Case& c : std::vector<Case>{{"codex", "Codex"},
                                         {"claude-code", "Claude Code"},
                                         {"vscode", "VS Code"},
                                         {"grok-cli", "grok-cli"},
                                         {"manus-desktop", "Manus"},
                                         {"claude-browser-ext", "Claude in Chrome"},
                                         {"my-agent", "my-agent"},
                                         {"CODEX", "CODEX"},  // no row: the word itself
                                         {"", ""}}) {
    EXPECT_EQ(PromptName(c.platform), c.want) << c.platform;
  }
}

}  // namespace
}  // namespace tovra::harness
