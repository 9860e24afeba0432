#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/divergence/own_hook.h"
#include "internal/onboard/hook_word.h"
#include "internal/paths/paths.h"
#include "internal/yamlhooks/hooks.h"
#include "internal/shipwriters/writers.h"
#include "internal/testutil/temp_env.h"

namespace tovra::shipwriters {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

class HermesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.SetEnv("PATH", env_.Path("nobin").string());
    env_.SetEnv("HERMES_HOME", "  " + env_.Path("hermes").string());
    env_.UnsetEnv("HERMES_MANAGED_DIR");
    home_ = env_.Path("home").string();
    program_ = paths::TovraHookBinary();
    file_ = env_.Path("hermes/config.yaml");
    fs::create_directories(env_.Path("hermes"));
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  std::string Command() const {
    return divergence::HookCommandToken(program_) + " --platform hermes-agent --shape exit2 --enforce";
  }
  // The command as the writer renders it: double-quoted, since it holds a
  // single quote.
  std::string Quoted() const { return yamlhooks::DoubleQuoted(Command()); }
  std::string Item(std::string_view indent, bool pre) const {
    return fmt::format("{0}- command: {1}\n{0}  timeout: 20\n{2}", indent, Quoted(),
                       pre ? std::string(indent) + "  fail_closed: true\n" : "");
  }
  testutil::TempEnv env_;
  std::string home_, program_;
  fs::path file_;
};

TEST_F(HermesTest, FreshFileThenStill) {
  OnboardResult r = OnboardHermesAgent(home_, "windows", false);
  ASSERT_TRUE(r.changed && !r.failed) << r.note;
  EXPECT_EQ(ReadFile(file_), "hooks:\n  pre_tool_call:\n" + Item("    ", true) + "  post_tool_call:\n" +
                                 Item("    ", false));
  EXPECT_TRUE(r.lanes.hook && r.lanes.hook_verdict);
  EXPECT_TRUE(r.lanes.hook_events_missing.empty());
  EXPECT_EQ(r.lanes.hook_rating, "advisory");
  EXPECT_EQ(r.lanes.hook_note.find("a managed /etc/hermes"), std::string::npos) << "no default managed file here";
  EXPECT_FALSE(OnboardHermesAgent(home_, "windows", false).changed);
}

TEST_F(HermesTest, OtherKeysAndCRLFStay) {
  const std::string text = "model: gpt\r\n# mine\r\nhooks:\r\n  pre_tool_call:\r\n    - command: /opt/audit\r\n";
  WriteFile(file_, text);
  OnboardResult r = OnboardHermesAgent(home_, "windows", false);
  ASSERT_TRUE(r.changed && !r.failed) << r.note;
  std::string now = ReadFile(file_);
  EXPECT_EQ(now.rfind(text, 0), 0u) << testutil::EscapedBytes(now);
  EXPECT_NE(now.find("/opt/audit"), std::string::npos);
  EXPECT_TRUE(r.lanes.hook_verdict) << r.lanes.unreadable;
}

TEST_F(HermesTest, StaleOwnEntryRewrittenOnlyByRepair) {
  const std::string text = fmt::format(
      "hooks:\n  pre_tool_call:\n    - command: /opt/audit\n    - command: {0}\n      timeout: 30\n"
      "  post_tool_call:\n    - command: {0}\n      timeout: 20\n      fail_closed: true\nother: 1\n",
      Quoted());
  WriteFile(file_, text);
  OnboardResult plain = OnboardHermesAgent(home_, "windows", false);
  EXPECT_FALSE(plain.changed);
  EXPECT_TRUE(plain.lanes.hook_note.find("lacks fail_closed: true") != std::string::npos);
  std::ostringstream line;
  RepairHermesAgentHooks(home_, "windows", false, line);
  EXPECT_EQ(line.str(), "  ! repair-hooks: hermes-agent ship-path entry rewritten\n      " + file_.string() + "\n");
  EXPECT_EQ(ReadFile(file_), "hooks:\n  pre_tool_call:\n    - command: /opt/audit\n" + Item("    ", true) +
                                 "  post_tool_call:\n" + Item("    ", false) + "other: 1\n");
}

TEST_F(HermesTest, FlowHooksLeftUntouched) {
  const std::string text = "hooks: {pre_tool_call: [{command: /opt/x}]}\n";
  WriteFile(file_, text);
  OnboardResult r = OnboardHermesAgent(home_, "windows", false);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.note.rfind(file_.string() +
                             " keeps hooks in a form this writer cannot extend without reformatting, left untouched:",
                         0),
            0u)
      << r.note;
  EXPECT_EQ(ReadFile(file_), text);
  WriteFile(file_, "a: [\n");
  OnboardResult bad = OnboardHermesAgent(home_, "windows", false);
  EXPECT_TRUE(bad.failed);
  EXPECT_NE(bad.note.find(" does not parse as YAML, left untouched: "), std::string::npos) << bad.note;
}

TEST_F(HermesTest, VerdictAndManagedShadow) {
  struct Case {
    std::string name, extra;
    bool verdict, fail_closed_remark;
  };
  const std::vector<Case> cases = {
      {"matcher Bash", "      matcher: Bash\n      fail_closed: true\n", false, false},
      {"failClosed", "      failClosed: true\n", true, false},
      {"fail_closed text", "      fail_closed: 'true'\n", true, true},
      {"null timeout", "      timeout:\n", false, false},
  };
  for (const auto& c : cases) {
    std::string text = fmt::format("hooks:\n  pre_tool_call:\n    - command: {}\n{}", Quoted(), c.extra);
    onboard::LaneCoverage lanes = HermesCoverage(text, "windows", "");
    EXPECT_TRUE(lanes.hook) << c.name << lanes.unreadable;
    EXPECT_EQ(lanes.hook_verdict, c.verdict) << c.name;
    EXPECT_EQ(lanes.hook_note.find("lacks fail_closed") != std::string::npos, c.fail_closed_remark) << c.name;
  }
  fs::path managed = env_.Path("managed/config.yaml");
  WriteFile(managed, "hooks:\n  pre_tool_call:\n    - command: /opt/corp\n");
  onboard::LaneCoverage shadowed =
      HermesCoverage(fmt::format("hooks:\n  pre_tool_call:\n    - command: {}\n", Quoted()), "windows",
                     managed.string());
  EXPECT_FALSE(shadowed.hook);
  EXPECT_NE(shadowed.hook_note.find("replaces the user's hooks.pre_tool_call list without the Tovra entry"),
            std::string::npos);
}

}  // namespace
}  // namespace tovra::shipwriters
