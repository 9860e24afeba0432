#include "internal/onboard/recognize.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/document.h"
#include "internal/testutil/temp_env.h"

namespace tovra::onboard {
namespace {

namespace fs = std::filesystem;
using testutil::TempEnv;
using testutil::WriteFile;

struct CommandCase {
  std::string name;
  std::string command;
  bool reaches;
  bool direct;
  bool carries;
};

void CheckCommands(const std::vector<CommandCase>& cases) {
  for (const CommandCase& c : cases) {
    EXPECT_EQ(CommandReachesTovraHook(c.command), c.reaches) << c.name << ": " << c.command;
    EXPECT_EQ(CommandIsDirectTovraHook(c.command), c.direct) << c.name << ": " << c.command;
    EXPECT_EQ(CommandCarriesVerdict(c.command), c.carries) << c.name << ": " << c.command;
  }
}

TEST(Recognize, Commands) {
  CheckCommands({
      {"empty", "", false, false, false},
      {"enforcing", "tovra-hook --claude --enforce", true, true, true},
      {"no enforce", "tovra-hook --claude", true, true, false},
      {"installed path", "/opt/Tovra/tovra-hook --claude --enforce", true, true, true},
      {"quoted path with spaces", R"("/opt/Program Files/Tovra/tovra-hook.exe" --claude --enforce)", true, true, true},
      {"capitals", R"("C:\Program Files\Tovra\TOVRA-HOOK.EXE" --claude --enforce)", false, false, false},
      {"stdout to file", "tovra-hook --claude --enforce > /tmp/out", true, true, false},
      {"stdout appended", "tovra-hook --claude --enforce >> /tmp/out", true, true, false},
      {"both streams", "tovra-hook --claude --enforce &> /tmp/out", true, true, false},
      {"stdout onto stderr", "tovra-hook --claude --enforce 1>&2", true, true, false},
      {"piped", "tovra-hook --claude --enforce | tee /tmp/log", true, true, false},
      {"or true", "tovra-hook --claude --enforce || true", true, true, false},
      {"semicolon true", "tovra-hook --claude --enforce ; true", true, true, false},
      {"semicolon exit 0", "tovra-hook --claude --enforce; exit 0", true, true, false},
      {"stderr alone", "tovra-hook --claude --enforce 2>/dev/null", true, true, true},
      {"comment line", "# tovra-hook --claude --enforce", true, false, false},
      {"echo of the name", "echo tovra-hook --enforce", true, false, true},
      {"echo without enforce", "echo tovra-hook", true, false, false},
      {"other program", "/usr/bin/true", false, false, false},
      {"relative other", "node lint.js", false, false, false},
      {"single quoted token", "'tovra-hook' --claude --enforce", true, true, true},
      // The whole rest is the token, so its base name is not the hook program.
      {"lone double quote", "\"tovra-hook --claude --enforce", true, false, true},
  });
}

TEST(Recognize, FirstCommandToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  tovra-hook --claude", "tovra-hook"},
      {R"("/a b/tovra-hook" --x)", "/a b/tovra-hook"},
      {R"("/a b/tovra-hook --x)", "/a b/tovra-hook --x"},
      {R"('/p/tovra-hook' x)", "/p/tovra-hook"},
      {"   ", ""},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(FirstCommandToken(cmd), want) << cmd;
}

TEST(Recognize, WrapperScripts) {
  TempEnv env;
  auto script = [&](const std::string& name, const std::string& body) {
    fs::path p = env.Path("bin/" + name);
    WriteFile(p, body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  const std::string good = script("good.sh", "#!/bin/sh\n# guard\nexec /opt/Tovra/tovra-hook --claude --enforce\n");
  const std::string no_enforce = script("plain.sh", "#!/bin/sh\nexec tovra-hook --claude\n");
  const std::string exit0 = script("exit0.sh", "#!/bin/sh\ntovra-hook --claude --enforce\nexit 0\n");
  const std::string redirected = script("redir.sh", "#!/bin/sh\ntovra-hook --claude --enforce > /tmp/log\n");
  const std::string other = script("other.sh", "#!/bin/sh\nnpm run lint\n");
  const std::string empty = script("empty.sh", "");
  // The hook program's name within the first 64 KiB, but the script is 64 KiB long.
  std::string padded = "#!/bin/sh\ntovra-hook --claude --enforce\n";
  padded += std::string(kWrapperScriptReadCap - padded.size(), '#');
  const std::string at_cap = script("atcap.sh", padded);
  const std::string below_cap = script("belowcap.sh", padded.substr(0, padded.size() - 1));
  // The name only beyond the first 64 KiB is never seen.
  const std::string beyond = script("beyond.sh", std::string(kWrapperScriptReadCap, '#') + "\ntovra-hook --enforce\n");
  fs::create_directories(env.Path("bin/dir.sh"));
  const std::string folder = env.Path("bin/dir.sh").string();

  CheckCommands({
      {"good script", good, true, false, true},
      {"good script quoted with args", "\"" + good + "\" --flag", true, false, true},
      {"script without enforce", no_enforce, true, false, false},
      {"script with exit 0", exit0, true, false, false},
      {"script redirecting", redirected, true, false, false},
      {"unrelated script", other, false, false, false},
      {"empty script", empty, false, false, false},
      {"script of 64 KiB", at_cap, true, false, false},
      {"script just below 64 KiB", below_cap, true, false, true},
      {"name past the cap", beyond, false, false, false},
      {"a folder", folder, false, false, false},
      {"missing script", env.Path("bin/none.sh").string(), false, false, false},
  });
}

TEST(Recognize, Patterns) {
  EXPECT_TRUE(patterns::FunctionHeader("f()"));
  EXPECT_FALSE(patterns::FunctionHeader("1f()"));
  EXPECT_TRUE(patterns::CaseLabel("start)"));
  EXPECT_TRUE(patterns::SubstitutionOpener("x=$(date)"));
  EXPECT_TRUE(patterns::SubstitutionOpener("x=`date`"));
  EXPECT_TRUE(patterns::HookCaptured("out=$(tovra-hook --cursor)"));
  EXPECT_TRUE(patterns::HookCaptured("out=`tovra-hook --cursor`"));
  EXPECT_TRUE(patterns::StderrMerged("tovra-hook 2>&1"));
  EXPECT_TRUE(patterns::Backgrounded("tovra-hook --cursor &"));
  EXPECT_TRUE(patterns::Backgrounded("tovra-hook --cursor & # later"));
  EXPECT_FALSE(patterns::Backgrounded("a && b"));
  EXPECT_FALSE(patterns::Backgrounded("tovra-hook &>/dev/null"));
  EXPECT_TRUE(patterns::ExecRedirect("#!/bin/sh\nexec >/tmp/log\n"));
  EXPECT_FALSE(patterns::ExecRedirect("exec tovra-hook"));
  EXPECT_TRUE(patterns::ExitZeroLine("a\n  exit 0 # done\nb"));
  EXPECT_FALSE(patterns::ExitZeroLine("exit 0; x"));
  EXPECT_TRUE(patterns::HookPiped("tovra-hook --cursor | jq ."));
  for (const char* only_stderr : {"tovra-hook 2>/dev/null", "tovra-hook 2>err.log"}) {
    EXPECT_FALSE(patterns::StdoutRedirect(only_stderr)) << only_stderr;
    EXPECT_FALSE(patterns::StderrMerged(only_stderr)) << only_stderr;
    EXPECT_FALSE(patterns::SwallowedExit(only_stderr)) << only_stderr;
    EXPECT_FALSE(patterns::HookPiped(only_stderr)) << only_stderr;
    EXPECT_FALSE(patterns::Backgrounded(only_stderr)) << only_stderr;
  }
}

TEST(Recognize, ClaudeHookValues) {
  struct Case {
    std::string name;
    std::string json;
    bool invokes;
    bool carries;
  };
  const std::vector<Case> cases = {
      {"object", R"({"hooks":[{"command":"tovra-hook --enforce"}]})", false, false},
      {"text", R"("tovra-hook --enforce")", false, false},
      {"list of texts", R"(["tovra-hook --enforce"])", false, false},
      {"hooks not a list", R"([{"hooks":{"command":"tovra-hook --enforce"}}])", false, false},
      {"user's own only", R"([{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/audit"}]}])", false, false},
      {"non-enforcing", R"([{"hooks":[{"type":"command","command":"tovra-hook --claude"}]}])", true, false},
      {"one carrying entry is enough",
       R"([{"hooks":[{"command":"tovra-hook --claude --enforce >/dev/null"},7,{"command":"tovra-hook --claude --enforce"}]}])",
       true, true},
      {"command not text", R"([{"hooks":[{"command":5},{"command":"tovra-hook --claude"}]}])", true, false},
  };
  for (const Case& c : cases) {
    auto doc = json::Parse(c.json);
    ASSERT_TRUE(doc.has_value()) << c.name;
    EXPECT_EQ(ClaudeHookInvokesTovraHook(doc->Root()), c.invokes) << c.name;
    EXPECT_EQ(ClaudeHookCanCarryAVerdict(doc->Root()), c.carries) << c.name;
  }
}

TEST(Recognize, HookBinaryGate) {
  TempEnv env;
  fs::path bin = env.Path("bin/tovra-hook");
  WriteFile(bin, "x");
  EXPECT_TRUE(HookBinaryUsable(bin.string()));
  EXPECT_FALSE(HookBinaryUsable(env.Path("bin").string()));
  EXPECT_FALSE(HookBinaryUsable(env.Path("missing").string()));
  fs::create_symlink(bin, env.Path("link"));
  EXPECT_TRUE(HookBinaryUsable(env.Path("link").string()));

  std::vector<OnboardResult> results(3);
  results[0].harness = "claude-code";
  results[0].lanes.hook = results[0].lanes.hook_enforceable = true;
  results[0].lanes.hook_verdict = true;
  results[1].harness = "cursor";
  results[1].lanes.hook = true;
  results[1].lanes.hook_inert = {"x"};
  results[2].harness = "codex";
  results[2].lanes.hook = true;
  auto untouched = results;
  ApplyHookBinaryGate(results, true);
  EXPECT_FALSE(results[0].hook_binary_missing);

  OnboardResult no_hook;
  no_hook.harness = "gemini-cli";
  results.push_back(no_hook);
  ApplyHookBinaryGate(results, false);
  EXPECT_FALSE(results[0].lanes.hook);
  EXPECT_FALSE(results[0].lanes.hook_enforceable);
  EXPECT_TRUE(results[0].lanes.hook_verdict);
  EXPECT_TRUE(results[0].hook_binary_missing);
  EXPECT_EQ(results[0].lanes.hook_events_missing.size(), 8u);
  EXPECT_EQ(results[1].lanes.hook_events_missing, AllClaudeHookEventNames());
  EXPECT_TRUE(results[1].lanes.hook_inert.empty());
  EXPECT_EQ(results[2].lanes.hook_events_missing, AllCodexHookEventNames());
  EXPECT_FALSE(results[3].hook_binary_missing);
  EXPECT_TRUE(results[3].lanes.hook_events_missing.empty());
}

TEST(Lanes, CoversExpectedRows) {
  const auto& rows = ExpectedLanes();
  // This build answers as the Windows build: no row expects the OTLP lane.
  for (const auto& [key, row] : rows) EXPECT_FALSE(row.intent) << key;
  const LaneCoverage& claude = rows.at("claude-code");
  LaneCoverage full{.hook = true, .trust = true, .hook_enforceable = true};
  EXPECT_TRUE(full.Covers(claude));
  LaneCoverage missing = full;
  missing.hook_events_missing = {"Stop"};
  EXPECT_FALSE(missing.Covers(claude));
  LaneCoverage inert = full;
  inert.hook_inert = {"PreToolUse"};
  EXPECT_FALSE(inert.Covers(claude));
  LaneCoverage no_trust = full;
  no_trust.trust = false;
  EXPECT_FALSE(no_trust.Covers(claude));
  EXPECT_TRUE(LaneCoverage{}.Covers(rows.at("gemini-cli")));
  EXPECT_TRUE(LaneCoverage{.hook = true}.Covers(rows.at("codex")));
}

}  // namespace
}  // namespace tovra::onboard
