// End to end: the built `tovra onboard` in a temporary home holding every
// ship-path agent and Grok Build prints their lines in key order, and its
// repair pass runs in the hook-repair table's order; then the pre-tool
// commands it wrote, run with /bin/sh -c as those agents run them and fed
// their pre-tool payloads, reach the built tovra-hook, which a local-mode
// daemon answers.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tovra/pipe_daemon_fixture.h"
#include "internal/onboard/settings_json.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/run_as.h"
#include "internal/testutil/temp_env.h"
#include "internal/tomltables/tables.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kNobody;
using testutil::RunAs;
using Outcome = testutil::RunOutcome;

const std::vector<std::string> kShipKeys = {"codebuddy",  "codewhale",  "copilot-cli",  "grok-cli",
                                            "hermes-agent", "kimi-code", "letta-code",   "mistral-vibe",
                                            "openhands",  "qwen-code"};

class OnboardShipE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(env_.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    home_ = env_.Path("profiles/dev");
    for (const char* d : {".codebuddy", ".codewhale", ".copilot", ".hermes", ".kimi-code", ".vibe", ".openhands",
                          ".qwen"}) {
      fs::create_directories(home_ / d);
    }
    WriteFile(home_ / ".grok/user-settings.json", "");
    WriteFile(home_ / ".grok/bin/grok", "");
    WriteFile(home_ / ".npm-global/lib/node_modules/@letta-ai/letta-code/package.json", "{}");
    // The built hook program where the installer puts it (Copilot CLI's
    // entry is written only when it is there).
    hook_ = env_.Path("ProgramFiles/Tovra/tovra-hook");
    fs::create_directories(hook_.parent_path());
    fs::copy_file(TOVRA_HOOK_BINARY, hook_);
    fs::permissions(hook_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::group_read |
                               fs::perms::others_exec | fs::perms::others_read);
    Own(env_.Path("profiles"));
    fs::create_directories(env_.Path("tmp"));
    fs::permissions(env_.Path("tmp"), fs::perms::all);
  }

  static void Own(const fs::path& top) { testutil::OwnTree(top, kNobody); }

  std::vector<std::string> Env() const {
    return {"HOME=" + home_.string(),
            "TOVRA_USER_PROFILES=" + env_.Path("profiles").string(),
            "ProgramData=" + env_.Path("ProgramData").string(),
            "ProgramFiles=" + env_.Path("ProgramFiles").string(),
            "TOVRA_CLAUDE_MANAGED_DIR=" + env_.Path("etc-claude-code").string(),
            "TOVRA_SYSTEM_ROOT=" + env_.Path("sysroot").string(),
            "PATH=/usr/bin:/bin"};
  }

  Outcome Onboard(std::vector<std::string> args) {
    args.insert(args.begin(), {TOVRA_BINARY, "onboard"});
    return RunAs(kNobody, args, Env(), env_.Path("tmp"));
  }

  testutil::TempEnv env_;
  fs::path home_, hook_;
};

TEST_F(OnboardShipE2E, ShipLinesInKeyOrderThenRepairsInTableOrder) {
  Outcome run = Onboard({});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  size_t at = run.out.find(
      "  – grok-build   not measured on this platform: the Grok Build hook contract was measured on macOS only (1.0.50) "
      "(nothing written)\n");
  ASSERT_NE(at, std::string::npos) << run.out;
  for (const std::string& key : kShipKeys) {
    size_t line = run.out.find("  ✓ " + key, at);
    ASSERT_NE(line, std::string::npos) << key << "\n" << run.out;
    const std::string want = "  ✓ " + key + std::string(12 - key.size(), ' ') + " configured — ";
    EXPECT_EQ(run.out.compare(line, want.size(), want), 0) << run.out.substr(line, 80);
    at = line;
  }
  EXPECT_EQ(run.out.find("still unguarded"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(home_ / ".grok/hooks"));

  auto before = testutil::Snapshot(home_);
  Outcome repair = Onboard({"--repair-hooks", "--dry-run"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_EQ(testutil::Snapshot(home_), before);
  size_t pos = 0;
  // The native repairers name their files rather than their keys.
  for (std::string_view key : {"no ~/.claude/", "codebuddy ", "codewhale ", "copilot-cli ", "no ~/.cursor/",
                               "grok-cli ", "hermes-agent ", "kimi-code ", "letta-code ", "mistral-vibe ", "openhands ",
                               "qwen-code "}) {
    size_t line = repair.out.find("repair-hooks: " + std::string(key), pos);
    ASSERT_NE(line, std::string::npos) << key << "\n" << repair.out;
    pos = line;
  }
  for (const std::string& key : kShipKeys) {
    EXPECT_NE(repair.out.find("  ✓ repair-hooks: " + key + " entry already carries a verdict (no change)\n"),
              std::string::npos)
        << key << "\n" << repair.out;
  }
  EXPECT_EQ(repair.out.find("repair-hooks: grok-build"), std::string::npos);
}

std::string JsonPreCommand(const fs::path& file, std::string_view event, std::string_view key) {
  auto doc = onboard::ParseSettingsObject(ReadFile(file));
  if (!doc) return {};
  const auto& list = *doc->at("hooks").Object()->at(std::string(event)).Array();
  const onboard::JObject& first = *list.back().Object();
  if (key == "bash") return std::string(onboard::TextOf(first, "bash"));
  return std::string(onboard::TextOf(*first.at("hooks").Array()->back().Object(), "command"));
}

TEST_F(OnboardShipE2E, WrittenPreToolCommandsAreAnsweredByTheDaemon) {
  ASSERT_EQ(Onboard({}).code, 0);
  struct Agent {
    std::string name, command, payload;
  };
  const std::string fixtures = TOVRA_FIXTURES_DIR;
  std::string vibe_command;
  {
    tomltables::Variant v{.name = "vibe", .header = "hooks", .keys = {"command"},
                          .allowed_keys = std::vector<std::string>{"name", "type", "match", "command", "timeout",
                                                                   "strict", "description"}};
    auto doc = tomltables::Parse(ReadFile(home_ / ".vibe/hooks.toml"), v);
    ASSERT_TRUE(doc) << doc.error().Text();
    vibe_command = tomltables::String(doc->Tables().at(0).table.at("command"));
  }
  fs::path vibe_payload = env_.Path("vibe-pre_tool.json");
  WriteFile(vibe_payload,
            R"({"session_id":"5f0c7d3e-0d7a-4c55-9d7e-6a1b2c3d4e5f","hook_event_name":"pre_tool","tool_name":"bash",)"
            R"("tool_call_id":"call_1","cwd":"/tmp","tool_input":{"command":"echo hello > out.txt"}})");
  const std::vector<Agent> agents = {
      {"qwen-code", JsonPreCommand(home_ / ".qwen/settings.json", "PreToolUse", "command"),
       fixtures + "/qwen-code/PreToolUse.json"},
      {"copilot-cli", JsonPreCommand(home_ / ".copilot/hooks/tovra-hook.json", "PreToolUse", "bash"),
       fixtures + "/copilot-cli/pascal/PreToolUse.json"},
      {"codebuddy", JsonPreCommand(home_ / ".codebuddy/settings.json", "PreToolUse", "command"),
       TOVRA_HOOK_TESTDATA "/sample-pretooluse.json"},
      {"mistral-vibe", vibe_command, vibe_payload.string()},
  };
  for (const Agent& a : agents) {
    ASSERT_EQ(a.command.rfind("'" + hook_.string() + "' --platform " + a.name + " ", 0), 0u) << a.name << ": " << a.command;
  }

  const testing::PipeDaemon daemon = testing::StartPipeDaemon(env_);
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(testutil::WaitForText(daemon.log, "tovra:info daemon running: ", 30000ms)) << ReadFile(daemon.err);

  std::vector<std::string> env = Env();
  env.push_back("TOVRA_HOOK_UNEVALUATED_DIR=" + daemon.spool.string());
  std::vector<Outcome> outcomes;
  for (const Agent& a : agents) outcomes.push_back(RunAs(0, {"/bin/sh", "-c", a.command}, env, env_.Path("tmp"), a.payload));
  ::kill(daemon.pid, SIGTERM);
  testutil::WaitExit(daemon.pid, 30000ms);
  for (size_t i = 0; i < agents.size(); ++i) {
    EXPECT_EQ(outcomes[i].code, 0) << agents[i].name << ": " << outcomes[i].out << outcomes[i].err;
  }
  const std::vector<std::string> spooled = testing::SpooledFiles(daemon.spool);
  EXPECT_TRUE(spooled.empty()) << (spooled.empty() ? "" : ReadFile(spooled[0]));
}

}  // namespace
}  // namespace tovra::cmd
