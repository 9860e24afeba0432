#include "internal/shipwriters/toml_family.h"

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

class TomlWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.SetEnv("PATH", env_.Path("nobin").string());
    env_.SetEnv("VIBE_HOME", env_.Path("vibe").string());
    env_.SetEnv("KIMI_CODE_HOME", env_.Path("kimi").string());
    home_ = env_.Path("home").string();
    program_ = paths::TovraHookBinary();
    fs::create_directories(env_.Path("vibe"));
    fs::create_directories(env_.Path("kimi"));
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  std::string VibeTable(std::string_view event, std::string_view timeout = "15.0") const {
    return fmt::format(
        "[[hooks]]\nname = \"tovra-{0}\"\ntype = \"{0}\"\nmatch = \"*\"\ncommand = \"{1} --platform mistral-vibe "
        "--shape gemini --enforce\"\ntimeout = {2}\nstrict = true\ndescription = \"Tovra: {0} verdict from the local "
        "daemon\"\n",
        event, divergence::HookCommandToken(program_), timeout);
  }
  std::string KimiTable() const {
    return fmt::format(
        "[[hooks]]\nevent = \"PreToolUse\"\ncommand = \"{} --platform kimi-code --shape exit2 --enforce\"\ntimeout = "
        "15\n",
        divergence::HookCommandToken(program_));
  }
  testutil::TempEnv env_;
  std::string home_, program_;
};

TEST_F(TomlWritersTest, VibeStandardFileThenStill) {
  fs::path file = env_.Path("vibe/hooks.toml");
  OnboardResult dry = OnboardMistralVibe(home_, "windows", true);
  EXPECT_TRUE(dry.changed);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(dry.lanes.hook_events_missing, (std::vector<std::string>{"pre_tool", "post_tool"}));
  OnboardResult r = OnboardMistralVibe(home_, "windows", false);
  ASSERT_TRUE(r.changed && !r.failed) << r.note;
  EXPECT_EQ(ReadFile(file), VibeTable("pre_tool") + "\n" + VibeTable("post_tool") + "\n");
  EXPECT_TRUE(r.lanes.hook && r.lanes.hook_verdict);
  EXPECT_TRUE(r.lanes.hook_events_missing.empty());
  EXPECT_EQ(r.lanes.hook_note.find("lacks strict"), std::string::npos);
  EXPECT_EQ(r.lanes.hook_rating, "none");
  EXPECT_FALSE(OnboardMistralVibe(home_, "windows", false).changed);
}

TEST_F(TomlWritersTest, VibeIntegerTimeoutRewrittenOnlyByRepair) {
  fs::path file = env_.Path("vibe/hooks.toml");
  const std::string text = "# my hooks\r\n" + VibeTable("pre_tool", "15") + "# keep me\n\n" + VibeTable("post_tool");
  WriteFile(file, text);
  EXPECT_FALSE(OnboardMistralVibe(home_, "windows", false).changed);
  EXPECT_EQ(ReadFile(file), text);
  std::ostringstream line;
  RepairMistralVibeHooks(home_, "windows", false, line);
  EXPECT_EQ(line.str(), "  ! repair-hooks: mistral-vibe ship-path entry rewritten\n      " + file.string() + "\n");
  EXPECT_EQ(ReadFile(file), "# my hooks\r\n" + VibeTable("pre_tool") + "# keep me\n\n" + VibeTable("post_tool"));
  std::ostringstream again;
  RepairMistralVibeHooks(home_, "windows", false, again);
  EXPECT_EQ(again.str(), "  ✓ repair-hooks: mistral-vibe entry already carries a verdict (no change)\n");
}

TEST_F(TomlWritersTest, VibeVerdictAndStrictRemark) {
  fs::path file = env_.Path("vibe/hooks.toml");
  WriteFile(file, fmt::format("[[hooks]]\ntype = \"pre_tool\"\nmatch = \"Bash\"\ncommand = \"{} --enforce\"\n", program_));
  onboard::LaneCoverage bash = VibeCoverage(ReadFile(file), "windows");
  EXPECT_TRUE(bash.hook);
  EXPECT_FALSE(bash.hook_verdict);
  onboard::LaneCoverage nostrict = VibeCoverage(
      fmt::format("[[hooks]]\ntype = \"pre_tool\"\nmatch = \"*\"\ncommand = \"{} --enforce\"\n", program_), "windows");
  EXPECT_TRUE(nostrict.hook_verdict);
  EXPECT_TRUE(nostrict.hook_note.ends_with(
      "; the pre_tool entry lacks strict = true — a hook timeout, crash or non-zero exit fails OPEN (run `tovra "
      "onboard --repair-hooks`)"));
}

TEST_F(TomlWritersTest, KimiAppendsAfterOtherSettings) {
  fs::path file = env_.Path("kimi/config.toml");
  struct Case {
    std::string name, before, want;
  };
  const std::vector<Case> cases = {
      {"no file", "", KimiTable()},
      {"no final line feed", "model = \"k2\"", "model = \"k2\"\n\n" + KimiTable()},
      {"crlf and a foreign table",
       "model = \"k2\"\r\n[[hooks]]\r\nevent = \"PreToolUse\"\r\ncommand = \"/opt/audit\"\r\n",
       "model = \"k2\"\r\n[[hooks]]\r\nevent = \"PreToolUse\"\r\ncommand = \"/opt/audit\"\r\n\n" + KimiTable()},
      // The empty array as a value gives way to the [[hooks]] table; its
      // comment stays.
      {"hooks = []", "model = \"k2\"\nhooks = []\ntheme = \"dark\"\n", "model = \"k2\"\ntheme = \"dark\"\n\n" + KimiTable()},
      {"hooks = [ ] # none yet", "hooks = [ ] # none yet\n[ui]\nx = 1\n",
       "# none yet\n[ui]\nx = 1\n\n" + KimiTable()},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (!c.before.empty()) WriteFile(file, c.before);
    OnboardResult r = OnboardKimiCode(home_, "windows", false);
    ASSERT_TRUE(r.changed && !r.failed) << c.name << ": " << r.note;
    EXPECT_EQ(ReadFile(file), c.want) << c.name;
    EXPECT_TRUE(r.lanes.hook && r.lanes.hook_verdict) << c.name;
  }
}

// An inline array that holds entries cannot take a table beside it: the
// message names the key and its line, and the file stays byte for byte.
TEST_F(TomlWritersTest, KimiInlineHooksNamedByKeyAndLine) {
  fs::path file = env_.Path("kimi/config.toml");
  const std::string text = "model = \"k2\"\nhooks = [\n]\n";
  WriteFile(file, text);
  OnboardResult r = OnboardKimiCode(home_, "windows", false);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.note, file.string() + " keeps hooks in a form this writer cannot extend, left untouched: line 2 sets "
                                    "hooks as an inline value; its entries must be [[hooks]] tables, which cannot be "
                                    "added beside it");
  EXPECT_EQ(ReadFile(file), text);
}

TEST_F(TomlWritersTest, UnextendableLayoutsLeftByteForByte) {
  struct Case {
    std::string name, text, note_part;
  };
  const std::vector<Case> cases = {
      {"inline list", "hooks = [{event = \"PreToolUse\", command = \"x\"}]\n",
       "keeps hooks in a form this writer cannot extend, left untouched: "},
      {"plain table", "[hooks]\nevent = \"PreToolUse\"\n", "keeps hooks in a form this writer cannot extend, left untouched: "},
      {"bad toml", "model = \n", "does not parse as TOML, left untouched: "},
  };
  for (const auto& c : cases) {
    fs::path file = env_.Path("kimi/config.toml");
    WriteFile(file, c.text);
    OnboardResult r = WriteTomlHooks(KimiMember(), home_, "windows", false, true);
    EXPECT_TRUE(r.failed) << c.name;
    EXPECT_NE(r.note.find(file.string() + " " + c.note_part), std::string::npos) << c.name << ": " << r.note;
    EXPECT_EQ(ReadFile(file), c.text) << c.name;
    EXPECT_EQ(r.lanes.hook_events_missing, std::vector<std::string>{"PreToolUse"}) << c.name;
  }
}

TEST_F(TomlWritersTest, KimiVerdictAndArmedSection) {
  struct Case {
    std::string name, extra;
    bool carries;
  };
  const std::vector<Case> cases = {
      {"bad matcher", "matcher = \"(\"\n", false},
      {"empty matcher", "matcher = \"\"\n", true},
      {"alternation", "matcher = \"Shell|Bash\"\n", true},
      {"float timeout", "timeout = 15.0\n", false},
  };
  for (const auto& c : cases) {
    std::string text =
        fmt::format("[[hooks]]\nevent = \"PreToolUse\"\ncommand = \"{} --enforce\"\n{}", program_, c.extra);
    EXPECT_EQ(KimiCoverage(text, "windows").hook_verdict, c.carries) << c.name;
  }
  onboard::LaneCoverage disarmed = KimiCoverage(
      KimiTable() + "\n[[hooks]]\nevent = \"Stop\"\ncommand = \"/opt/x\"\ndescription = \"mine\"\n", "windows");
  EXPECT_EQ(disarmed.hook_inert, std::vector<std::string>{"PreToolUse"});
  EXPECT_FALSE(disarmed.hook_verdict);
  EXPECT_TRUE(disarmed.hook_note.ends_with(
      "; foreign key description on a [[hooks]] table — Kimi drops the whole hooks section"));
}

TEST_F(TomlWritersTest, KimiRepairDropsTheMatcher) {
  fs::path file = env_.Path("kimi/config.toml");
  WriteFile(file, fmt::format("[[hooks]]\nevent = \"PreToolUse\"\nmatcher = \"Bash\"\ncommand = \"{} --platform "
                              "kimi-code --shape exit2 --enforce\"\ntimeout = 15\n# next\n[other]\nx = 1\n",
                              program_));
  EXPECT_FALSE(OnboardKimiCode(home_, "windows", false).changed);
  std::ostringstream out;
  RepairKimiCodeHooks(home_, "windows", false, out);
  EXPECT_EQ(ReadFile(file), KimiTable() + "# next\n[other]\nx = 1\n");
}

}  // namespace
}  // namespace tovra::shipwriters
