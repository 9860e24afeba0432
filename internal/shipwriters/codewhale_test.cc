#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/divergence/own_hook.h"
#include "internal/onboard/hook_word.h"
#include "internal/paths/paths.h"
#include "internal/shipwriters/writers.h"
#include "internal/testutil/temp_env.h"

namespace tovra::shipwriters {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

class CodewhaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.SetEnv("PATH", env_.Path("nobin").string());
    for (const char* v : {"CODEWHALE_HOME", "CODEWHALE_CONFIG_PATH", "DEEPSEEK_CONFIG_PATH",
                          "CODEWHALE_MANAGED_CONFIG_PATH"}) {
      env_.UnsetEnv(v);
    }
    home_ = env_.Path("home").string();
    program_ = paths::TovraHookBinary();
    file_ = fs::path(home_) / ".codewhale/config.toml";
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  testutil::TempEnv env_;
  std::string home_, program_;
  fs::path file_;
};

TEST_F(CodewhaleTest, FreshFileThroughTheLegacyFolder) {
  WriteFile(fs::path(home_) / ".deepseek/config.toml", "model = \"x\"\n");
  OnboardResult r = OnboardCodewhale(home_, "windows", false);
  ASSERT_TRUE(r.changed && !r.failed) << r.note;
  const std::string cmd = divergence::HookCommandToken(program_) + " --platform codewhale --shape exit2 --enforce";
  EXPECT_EQ(ReadFile(file_), fmt::format("[hooks]\nenabled = true\n\n[[hooks.hooks]]\nname = \"tovra\"\nevent = "
                                         "\"tool_call_before\"\ncommand = \"TOVRA_HOOK_EVENT=tool_call_before {0}\"\n"
                                         "timeout_secs = 15\n\n[[hooks.hooks]]\nname = \"tovra-after\"\nevent = "
                                         "\"tool_call_after\"\ncommand = \"TOVRA_HOOK_EVENT=tool_call_after {0}\"\n"
                                         "timeout_secs = 15\n",
                                         cmd));
  EXPECT_TRUE(r.note.ends_with("; legacy " + (fs::path(home_) / ".deepseek/config.toml").string() +
                               " is also present (manifest config.user second path; reported, not written)"));
  EXPECT_TRUE(r.lanes.hook && r.lanes.hook_verdict);
  EXPECT_EQ(r.lanes.hook_rating, "advisory");
  EXPECT_FALSE(OnboardCodewhale(home_, "windows", false).changed);
}

TEST_F(CodewhaleTest, ForeignKeysAreNotTovrasToEdit) {
  const std::string text = "model = \"x\"\n" + CodewhaleShipFile(program_);
  WriteFile(file_, text);
  OnboardResult plain = OnboardCodewhale(home_, "windows", false);
  EXPECT_FALSE(plain.failed || plain.changed) << plain.note;
  std::ostringstream line;
  RepairCodewhaleHooks(home_, "windows", false, line);
  EXPECT_EQ(line.str(), "  ✗ repair-hooks: codewhale " + file_.string() +
                            " is not Tovra's to edit and was left untouched (codewhale config is not Tovra's to edit "
                            "(config.merge=false): carries keys outside the Tovra hook section: model); wire the "
                            "entry by hand\n");
  EXPECT_EQ(ReadFile(file_), text);
  WriteFile(file_, "model = \"x\"\n");
  EXPECT_TRUE(OnboardCodewhale(home_, "windows", false).failed);
}

TEST_F(CodewhaleTest, OwnTableInAnotherShape) {
  const std::string text = fmt::format(
      "[hooks]\nenabled = true\n\n[[hooks.hooks]]\nname = \"mine\"\nevent = \"tool_call_before\"\ncommand = \"{} "
      "--enforce\"\ntimeout_secs = 9\ncontinue_on_error = true\n",
      program_);
  WriteFile(file_, text);
  onboard::LaneCoverage before = CodewhaleCoverage(text, "windows", "");
  EXPECT_TRUE(before.hook);
  EXPECT_FALSE(before.hook_verdict);
  EXPECT_NE(before.hook_note.find("; coverage vouches a verdict only for the exact command"), std::string::npos);
  OnboardResult r = OnboardCodewhale(home_, "windows", false);
  ASSERT_TRUE(r.changed) << r.note;
  std::string now = ReadFile(file_);
  EXPECT_NE(now.find("name = \"mine\"\nevent = \"tool_call_before\"\ncommand = \"TOVRA_HOOK_EVENT=tool_call_before "),
            std::string::npos)
      << now;
  EXPECT_NE(now.find("timeout_secs = 9\n"), std::string::npos);
  EXPECT_EQ(now.find("continue_on_error"), std::string::npos);
  EXPECT_TRUE(r.lanes.hook_verdict);
  std::ostringstream line;
  RepairCodewhaleHooks(home_, "windows", false, line);
  EXPECT_EQ(ReadFile(file_), CodewhaleShipFile(program_));
}

TEST_F(CodewhaleTest, DisabledSectionAndVetoCases) {
  std::string disabled = CodewhaleShipFile(program_);
  disabled.replace(disabled.find("enabled = true"), 14, "enabled = false");
  WriteFile(file_, disabled);
  OnboardResult r = OnboardCodewhale(home_, "windows", false);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.lanes.hook_inert, (std::vector<std::string>{"tool_call_before", "tool_call_after"}));
  EXPECT_FALSE(r.lanes.hook_verdict);
  struct Case {
    std::string name, extra, tail;
    bool verdict;
  };
  const std::vector<Case> cases = {
      {"standard", "timeout_secs = 15\n", "", true},
      {"background", "background = true\n", "", false},
      {"zero timeout", "timeout_secs = 0\n", "", false},
      {"float timeout", "timeout_secs = 15.0\n", "", false},
      {"or true", "", " || true", false},
      {"semicolon", "", "; echo", false},
  };
  for (const auto& c : cases) {
    std::string text = fmt::format(
        "[[hooks.hooks]]\nevent = \"tool_call_before\"\ncommand = \"TOVRA_HOOK_EVENT=tool_call_before {} "
        "--enforce{}\"\n{}",
        program_, c.tail, c.extra);
    EXPECT_EQ(CodewhaleCoverage(text, "windows", "").hook_verdict, c.verdict) << c.name;
  }
  EXPECT_EQ(CodewhaleSplitFirstWord("  \"/a b/tovra-hook\" x").first, "/a b/tovra-hook");
  EXPECT_EQ(CodewhaleSplitFirstWord("'/a/tovra-hook x").first, "");
}

TEST_F(CodewhaleTest, ManagedShadowWritesNothing) {
  fs::create_directories(file_.parent_path());
  fs::path managed = env_.Path("managed.toml");
  env_.SetEnv("CODEWHALE_MANAGED_CONFIG_PATH", managed.string());
  WriteFile(managed, "[hooks]\nenabled = true\n[[hooks.hooks]]\nevent = \"tool_call_before\"\ncommand = \"/opt/corp\"\n");
  OnboardResult r = OnboardCodewhale(home_, "windows", false);
  EXPECT_FALSE(r.changed || r.failed);
  EXPECT_EQ(r.note, "managed config " + managed.string() + " shadows the user file; nothing written to " +
                        file_.string());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(r.lanes.hook_events_missing.size(), 2u);
  std::ostringstream line;
  RepairCodewhaleHooks(home_, "windows", true, line);
  EXPECT_EQ(line.str(),
            "  – repair-hooks: codewhale managed config " + managed.string() + " shadows the user file (nothing written)\n");
  // A managed section that carries the verdict leaves the user file in force.
  WriteFile(managed, fmt::format("[[hooks.hooks]]\nevent = \"tool_call_before\"\ncommand = "
                                 "\"TOVRA_HOOK_EVENT=tool_call_before {} --enforce\"\n",
                                 program_));
  EXPECT_TRUE(OnboardCodewhale(home_, "windows", false).changed);
  EXPECT_TRUE(fs::exists(file_));
}

}  // namespace
}  // namespace tovra::shipwriters
