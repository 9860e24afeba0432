#include "internal/shipwriters/registry.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/onboard/repair.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::shipwriters {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::ResetCacheForTest(); }
  void TearDown() override { paths::ResetCacheForTest(); }
  testutil::TempEnv env_;
};

TEST_F(RegistryTest, ResultsOnePerRowInKeyOrderEvenWhenNothingIsInstalled) {
  std::vector<OnboardResult> results = ShipWriterResults(env_.Path("home").string(), true);
  ASSERT_EQ(results.size(), ShipWriters().size());
  std::vector<std::string> keys;
  for (const auto& r : results) {
    keys.push_back(r.harness);
    EXPECT_FALSE(r.detected) << r.harness;
    EXPECT_FALSE(r.path.empty()) << r.harness;
  }
  std::vector<std::string> want;
  for (const auto& [k, w] : ShipWriters()) want.push_back(k);
  EXPECT_EQ(keys, want);
  EXPECT_EQ(keys.front(), "codebuddy");
  EXPECT_EQ(keys.back(), "qwen-code");
}

TEST_F(RegistryTest, RegistrationFillsOnboardingTablesForWindows) {
  InitShipWriters();
  std::vector<std::string> keys;
  for (const auto& [k, fn] : onboard::HookRepairers()) keys.push_back(k);
  std::vector<std::string> want = {"claude-code", "cursor"};
  for (const auto& [k, w] : ShipWriters()) want.push_back(k);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);  // no grok-build row off macOS
  for (const auto& [k, w] : ShipWriters()) {
    const onboard::LaneCoverage& row = onboard::ExpectedLanes().at(k);
    EXPECT_TRUE(row.hook && row.hook_verdict) << k;
    EXPECT_EQ(row.hook_enforceable, k == "copilot-cli") << k;
  }
  const onboard::LaneCoverage& grok = onboard::ExpectedLanes().at("grok-build");
  EXPECT_FALSE(grok.hook || grok.hook_verdict);
}

TEST_F(RegistryTest, FirstSentence) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  One thing. Another thing.  ", "One thing."},
      {" no full stop and space ", "no full stop and space"},
      {"v1.2 works.Then more", "v1.2 works.Then more"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstSentence(c.in), c.want) << c.in;
}

TEST_F(RegistryTest, LanesAndNotesFromTheManifests) {
  onboard::LaneCoverage no_verdict{.hook = true};
  EXPECT_FALSE(ShipLanes("copilot-cli", no_verdict).hook_enforceable);
  onboard::LaneCoverage verdict{.hook = true, .hook_enforceable = true, .hook_verdict = true};
  EXPECT_FALSE(ShipLanes("qwen-code", verdict).hook_enforceable);
  EXPECT_EQ(ShipLanes("qwen-code", verdict).hook_rating, "advisory");
  EXPECT_EQ(ShipLanes("codebuddy", verdict).hook_rating, "none");

  std::string codebuddy = ShipCoverageNoteFor("codebuddy", "windows", 15, {"x", "", ShipWindowsDeliveryGap("windows")});
  EXPECT_EQ(codebuddy.rfind("none: ", 0), 0u) << codebuddy;
  EXPECT_EQ(codebuddy.find("timeout fails open"), std::string::npos);
  EXPECT_NE(codebuddy.find("user can disable (user-tier config; no managed tier written); "), std::string::npos);
  EXPECT_NE(codebuddy.find("approval rules deny (this harness cannot be asked); x; not delivered machine-wide on this platform"),
            std::string::npos)
      << codebuddy;
  std::string qwen = ShipCoverageNoteFor("qwen-code", "windows", 15, {});
  EXPECT_NE(qwen.find("; timeout fails open (15s); "), std::string::npos) << qwen;
  EXPECT_EQ(qwen.find("reason is not shown"), std::string::npos);
  // CodeWhale drops hook stderr: the only agent whose note says so.
  std::string codewhale = ShipCoverageNoteFor("codewhale", "windows", 15, {});
  EXPECT_NE(codewhale.find("blocks; Tovra's reason is not shown to the developer (harness drops hook stderr)"),
            std::string::npos)
      << codewhale;

  auto missing = ShipManifest("no-such-agent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no manifest for app \"no-such-agent\" in the pinned tovra-hooks");
  EXPECT_EQ(ShipUnlitNote("windows"), "not lit on this platform: block probe has not passed");
  EXPECT_EQ(ShipUnlitNote("linux"), "not lit on linux: block probe has not passed");
  EXPECT_EQ(ShipWindowsDeliveryGap("linux"), "");
}

TEST_F(RegistryTest, RepairLines) {
  struct Case {
    std::string name;
    OnboardResult r;
    bool dry;
    std::string want;
  };
  OnboardResult failed{.detected = true, .note = "read error: x", .failed = true};
  OnboardResult changed{.detected = true, .changed = true, .path = "/h/.qwen/settings.json"};
  const std::vector<Case> cases = {
      {"absent", OnboardResult{}, false, "  – repair-hooks: qwen-code not installed (skipped)\n"},
      {"unlit", OnboardResult{.detected = true, .unlit = "not lit on this platform: block probe has not passed"}, false,
       "  – repair-hooks: qwen-code not lit on this platform: block probe has not passed (nothing written)\n"},
      {"failed", failed, false, "  ✗ repair-hooks: qwen-code read error: x\n"},
      {"changed dry", changed, true,
       "  ! repair-hooks: qwen-code ship-path entry rewritten (dry-run)\n      /h/.qwen/settings.json\n"},
      {"changed", changed, false, "  ! repair-hooks: qwen-code ship-path entry rewritten\n      /h/.qwen/settings.json\n"},
      {"kept", OnboardResult{.detected = true}, false,
       "  ✓ repair-hooks: qwen-code entry already carries a verdict (no change)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    PrintRepairLine(out, "qwen-code", c.r, c.dry);
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tovra::shipwriters
