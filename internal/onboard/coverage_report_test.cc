#include "internal/onboard/coverage_report.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/codexhooks/fake_codex_program.h"
#include "internal/onboard/claude_writer.h"
#include "internal/onboard/codex_writer.h"
#include "internal/onboard/coverage_command.h"
#include "internal/onboard/cursor_writer.h"
#include "internal/paths/paths.h"
#include "internal/platform/elevation.h"
#include "internal/testutil/temp_env.h"

namespace tovra::onboard {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

constexpr std::string_view kEndpoint = "http://127.0.0.1:4317";

// Replaces every "<home>", "<hook>" and "<data>" of a template.
std::string Fill(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [key, value] : vars) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

class CoverageReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    platform::SetElevatedForTest(false);
    home_ = fs::canonical(env_.root()) / "profiles/dev";
    fs::create_directories(home_);
    env_.SetEnv("PATH", (home_ / "nobin").string());
    hook_ = paths::TovraHookBinary();
    WriteFile(hook_, "#!/bin/sh\n");
  }
  void TearDown() override {
    platform::SetElevatedForTest(std::nullopt);
    paths::ResetCacheForTest();
  }
  // The report inputs as the command builds them, with the daemon's answer
  // given and the executable scan kept to the home's own folders.
  CoverageReportInput Input(bool running) {
    CoverageReportInput in;
    in.home = home_.string();
    in.hook_program = hook_;
    in.results = CoverageResults(in.home, hook_);
    CoverageTally t = TallyCoverage(in.results);
    in.present = t.present;
    in.guarded = t.guarded;
    in.unguarded = t.unguarded;
    in.daemon_running = running;
    MachineScan scan;
    scan.folders = BinarySearchDirs(in.home, std::getenv("PATH"));
    scan.installed = InstalledHarnesses(LookPathIn({(home_ / "nobin").string()}), {});
    in.extras = CoverageExtrasFromScan(scan, t.entries, ReadMCPInventory(DataDir(), in.home, in.now));
    return in;
  }
  std::string DataDir() { return env_.Path("ProgramData/tovra/data").string(); }
  std::string Text(const CoverageReportInput& in) {
    std::ostringstream out;
    PrintCoverageReport(out, in);
    return out.str();
  }
  std::string JSON(const CoverageReportInput& in) {
    std::ostringstream out;
    PrintCoverageJSON(out, in);
    return out.str();
  }
  std::map<std::string, std::string> Vars() {
    std::string ne;
    for (const auto& k : NotEnumerable()) ne += (ne.empty() ? "" : ", ") + k;
    std::string ne_json;
    for (const auto& k : NotEnumerable()) ne_json += (ne_json.empty() ? "" : ",\n") + ("    \"" + k + "\"");
    std::string dirs_json;
    for (const auto& d : BinarySearchDirs(home_.string(), std::getenv("PATH"))) {
      dirs_json += (dirs_json.empty() ? "" : ",\n") + ("    \"" + d + "\"");
    }
    return {{"<home>", home_.string()}, {"<hook>", hook_}, {"<data>", DataDir()}, {"<not-enumerable>", ne},
            {"<not-enumerable-json>", ne_json}, {"<dirs-json>", dirs_json}};
  }
  void WireClaude() {
    WriteFile(home_ / ".claude/settings.json", "{}\n");
    ASSERT_FALSE(OnboardClaude(home_.string(), kEndpoint, false).failed);
  }
  // Cursor wired, then its preToolUse entry's output sent to /dev/null.
  void RedirectCursor() {
    fs::create_directories(home_ / ".cursor");
    ASSERT_FALSE(OnboardCursor(home_.string(), false).failed);
    auto doc = ParseSettingsObject(ReadFile(home_ / ".cursor/hooks.json"));
    ASSERT_TRUE(doc.has_value());
    JObject& entry = *(*(*doc)["hooks"].Object())["preToolUse"].Array()->at(0).Object();
    entry["command"] = JNode(CursorHookCommand() + " > /dev/null");
    WriteFile(home_ / ".cursor/hooks.json", *EncodeSettings(JNode(*doc)));
  }
  void FakeCodex(const std::string& trust) {
    codexhooks::testing::FakeCodex fake;
    fake.mode = "file";
    fake.trust = trust;
    codexhooks::testing::WriteFakeCodex(home_ / ".local/bin/codex", fake);
  }

  testutil::TempEnv env_;
  fs::path home_;
  std::string hook_;
};

// The outputs for four homes, byte for byte; the golden files hold <root>
// for the temporary folder.
TEST_F(CoverageReportTest, FourHomes) {
  auto check = [this](const std::string& name, bool running) {
    CoverageReportInput in = Input(running);
    const std::string root = fs::canonical(env_.root()).string();
    auto golden = [&root](const std::string& file) {
      std::string text = ReadFile(fs::path(ONBOARD_TESTDATA) / "coverage" / file);
      for (size_t at = text.find("<root>"); at != std::string::npos; at = text.find("<root>", at + root.size())) {
        text.replace(at, 6, root);
      }
      return text;
    };
    EXPECT_EQ(Text(in), golden(name + ".txt")) << name;
    EXPECT_EQ(JSON(in), golden(name + ".json")) << name;
    return in;
  };
  // Nothing installed, with the daemon up and down.
  auto in = check("nothing", true);
  EXPECT_EQ(CoverageExitCodeFull(true, in.unguarded.size(), in.extras.uncovered.size()), 0);
  check("nothing-down", false);

  // Claude Code guarded, Codex's entries written but not trusted.
  WireClaude();
  fs::create_directories(home_ / ".codex");
  FakeCodex("untrusted");
  ASSERT_FALSE(OnboardCodex(home_.string(), kEndpoint, false).failed);
  in = check("trust", true);
  EXPECT_EQ(CoverageExitCodeFull(true, in.unguarded.size(), in.extras.uncovered.size()), 1);
  // Trusted, Codex is guarded too.
  FakeCodex("trusted");
  in = Input(true);
  EXPECT_EQ(in.guarded, 2);
  EXPECT_TRUE(in.unguarded.empty());

  // Cursor whose preToolUse output is redirected: it cannot refuse.
  fs::remove_all(home_ / ".codex");
  fs::remove_all(home_ / ".claude");
  fs::remove_all(home_ / ".local");
  RedirectCursor();
  check("cursor", true);

  // The hook program removed.
  fs::remove_all(home_ / ".cursor");
  WireClaude();
  fs::remove(hook_);
  in = check("missing", true);
  EXPECT_EQ(CoverageExitCodeFull(true, in.unguarded.size(), in.extras.uncovered.size()), 1);
}

TEST_F(CoverageReportTest, UnverifiedAndUnprobedEntries) {
  CoverageReportInput in = Input(true);
  in.extras.uncovered = {{"aider", "binary /b/aider.exe", "uncovered", "no coverage probe exists for it in this release"},
                         {"codex", "hook lane could not be read: x", "unverified", "r"}};
  in.extras.noted = {{"ollama", "binary /b/ollama.exe", "runtime", "local model runtime"}};
  for (int i = 0; i < 5; ++i) in.extras.bundle_errors.emplace_back("e" + std::to_string(i));
  std::string text = Text(in);
  EXPECT_NE(text.find("    ✗ aider        UNCOVERED  installed (binary /b/aider.exe); no coverage probe exists for it, "
                      "so its wiring is unverified\n"),
            std::string::npos);
  EXPECT_EQ(text.find("    ✗ codex        UNCOVERED"), std::string::npos);
  EXPECT_NE(text.find("    – ollama       noted      installed (binary /b/ollama.exe); local model runtime — not "
                      "counted\n      registry: intent_proxy: untested · observed_es: untested\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  ⚠ 5 application bundle(s) could not be inspected, so UNCOVERED may be undercounted:\n"
                      "      e0\n      e1\n      e2\n      … and 2 more\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  VERDICT: every SUPPORTED agent installed in " + home_.string() + " is wired, but "),
            std::string::npos);
  // A key longer than 12 columns pushes its line right.
  in.results[0].harness = "hermes-agent-x";
  in.results[0].detected = false;
  EXPECT_NE(Text(in).find("    – hermes-agent-x not installed\n"), std::string::npos);

  std::ostringstream out;
  PrintCoverageInconclusive(out, Error("no console user; root home owns no agent config"));
  EXPECT_EQ(out.str(),
            "{\n  \"inconclusive\": true,\n  \"inconclusive_reason\": \"no console user; root home owns no agent "
            "config\"\n}\n");
}

TEST_F(CoverageReportTest, TheCommand) {
  env_.SetEnv("HOME", home_.string());
  env_.UnsetEnv("SUDO_USER");
  struct Case {
    std::vector<std::string> args;
    bool running;
    int code;
    std::string err_start;  // empty: nothing on standard error
    std::string out_start;
  };
  const std::string h = home_.string();
  std::vector<Case> cases = {
      {{}, true, 0, "", "\n  Tovra capture coverage of " + h + "  (0 present"},
      {{"--json"}, true, 0, "", "{\n  \"home\": \"" + h + "\""},
      {{"-json=false"}, false, 2,
       "tovra coverage: exit 2 — the daemon is not running on 127.0.0.1:8080; the wiring under " + h +
           " is config on disk only\n",
       "\n  Tovra capture coverage"},
      {{"--json", "--data-dir", "/nowhere"}, false, 2, "tovra coverage: exit 2", "{"},
      {{"--bogus"}, true, 2, "flag provided but not defined: -bogus\nusage: tovra coverage [--json] [--data-dir DIR]\n",
       ""},
      {{"--data-dir"}, true, 2, "flag needs an argument: -data-dir\nusage:", ""},
      {{"-h"}, true, 0, "usage: tovra coverage [--json] [--data-dir DIR]\n", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    CoverageProbes probes{[&c](int port) { return port == 8080 && c.running; }, {}};
    EXPECT_EQ(RunCoverage(c.args, out, err, probes), c.code) << c.args.size();
    EXPECT_TRUE(err.str().starts_with(c.err_start)) << err.str();
    if (c.err_start.empty()) EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(out.str().starts_with(c.out_start)) << out.str();
  }
  // The data folder's MCP summary is missing: unavailable with that reason.
  fs::create_directories(DataDir());
  std::ostringstream out, err;
  EXPECT_EQ(RunCoverage({"--data-dir", DataDir()}, out, err, {[](int) { return true; }, {}}), 0);
  EXPECT_NE(out.str().find("MCP servers: UNAVAILABLE, the daemon has written no MCP inventory summary to " +
                           DataDir() + ":"),
            std::string::npos);

  // No home: the inconclusive text or document, exit 2, no reason line.
  env_.UnsetEnv("HOME");
  std::ostringstream text, text_err, doc, doc_err;
  EXPECT_EQ(RunCoverage({}, text, text_err, {[](int) { return true; }, {}}), 2);
  EXPECT_EQ(text.str(),
            "\n  Tovra capture coverage: INCONCLUSIVE\n\n"
            "    Could not resolve the home directory of a real user: $HOME is not defined\n"
            "    Nothing was inspected, so nothing is known. This is NOT a clean result.\n\n"
            "    If this ran from a script or a service with nobody logged in,\n"
            "    re-run it when a console user is present, or as `sudo -u <user> tovra coverage`.\n\n");
  EXPECT_EQ(text_err.str(), "");
  EXPECT_EQ(RunCoverage({"--json"}, doc, doc_err, {[](int) { return true; }, {}}), 2);
  EXPECT_EQ(doc.str(), "{\n  \"inconclusive\": true,\n  \"inconclusive_reason\": \"$HOME is not defined\"\n}\n");
}

TEST_F(CoverageReportTest, UnparseableSettingsNeverStopTheReport) {
  env_.SetEnv("HOME", home_.string());
  env_.UnsetEnv("SUDO_USER");
  WriteFile(home_ / ".claude/settings.json", "{not json");
  WriteFile(home_ / ".cursor/hooks.json", "[1,");
  std::ostringstream out, err;
  EXPECT_EQ(RunCoverage({}, out, err, {[](int) { return true; }, {}}), 1);
  EXPECT_NE(out.str().find("    ✗ claude-code  UNGUARDED  hook✗ trust✗ hook-events-missing:PreToolUse,"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("    ✗ cursor       UNGUARDED  hook✗"), std::string::npos) << out.str();
  EXPECT_NE(err.str().find("2 agent(s) installed under"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace tovra::onboard
