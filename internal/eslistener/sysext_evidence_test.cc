#include "internal/eslistener/sysext_evidence.h"

#include <gtest/gtest.h>

namespace tovra::eslistener {
namespace {

TEST(SysextState, ParseLines) {
  const std::string ne(kNEBundleID);
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tab separated", "*\t*\tTEAM\t" + ne + " (1.2/3)\tTovra NE\t[activated enabled]\n", "activated enabled"},
      {"longer identifier skipped", ne + "x\t[activated enabled]\n", std::nullopt},
      {"no bracket, then a later line", ne + "\tno state\n" + ne + " [activated waiting for user]\n",
       "activated waiting for user"},
      {"] before [ skipped", ne + " ] oops [\n", std::nullopt},
      {"identifier ends the line", "[x] " + ne, "x"},
      {"empty output", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSysextState(c.output, kNEBundleID), c.want) << c.name;
}

TEST(SysextEvidence, AnswersAndCache) {
  clock::Fake clk(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  int reads = 0;
  std::string out = std::string(kNEBundleID) + "\t[activated enabled]\n" + std::string(kESBundleID) +
                    "\t[activated enabled]\n";
  SysextReviveEvidence ev([&] {
    ++reads;
    return out;
  }, clk);
  EXPECT_TRUE(ev.ColdStartEvidenceNE());
  EXPECT_FALSE(ev.ColdStartEvidenceES());
  EXPECT_EQ(reads, 1);
  clk.Advance(std::chrono::seconds(299));
  out = std::string(kNEBundleID) + " [terminated waiting to uninstall on reboot]\n" + std::string(kESBundleID) +
        " [terminated waiting to uninstall on reboot]\n";
  EXPECT_TRUE(ev.ColdStartEvidenceNE());
  EXPECT_FALSE(ev.ColdStartEvidenceES());  // still the cached text
  EXPECT_EQ(reads, 1);
  clk.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ev.ColdStartEvidenceES());
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(ev.AwaitingUserApproval(kNEBundleID));

  SysextReviveEvidence here(&ReadSystemExtensionList, clk);
  EXPECT_FALSE(here.ColdStartEvidenceNE());
  EXPECT_FALSE(here.ColdStartEvidenceES());
  EXPECT_FALSE(here.AwaitingUserApproval(kNEBundleID));
  EXPECT_FALSE(here.AwaitingUserApproval(kESBundleID));
}

}  // namespace
}  // namespace tovra::eslistener
