#include "platform/packages/taxonomy/framework.h"

#include <gtest/gtest.h>

namespace tovra::taxonomy {
namespace {

TEST(FrameworkTables, VersionsAndTitlesAreExactLookups) {
  EXPECT_EQ(FrameworkVersions().size(), 14U);
  EXPECT_EQ(FrameworkVersion("NIST-800-53"), "r5");
  EXPECT_EQ(FrameworkVersion("NCA-ECC"), "2:2024");
  EXPECT_EQ(FrameworkVersion("MITRE-ATT&CK"), "19.2");
  EXPECT_EQ(FrameworkVersion("MITRE-ATLAS"), "2026.08");
  EXPECT_EQ(FrameworkVersion("PCI-DSS"), "");
  std::size_t controls = 0;
  for (const auto& [fw, ids] : ControlTitles()) controls += ids.size();
  EXPECT_EQ(ControlTitles().size(), 12U);
  EXPECT_EQ(controls, 69U);
  EXPECT_EQ(ControlTitle("SOC2", "A1.1"), "Capacity management");
  EXPECT_EQ(ControlTitle("SOC2", "cc7.2"), "");
  EXPECT_EQ(ControlTitle("NCA-CCC", "2-11-P-1-4"), "Protection of audit logs from alteration or destruction");
  EXPECT_EQ(ControlTitle("NOPE", "CC7.2"), "");
}

TEST(FrameworkTables, SupplyChainListsTakeTheirTwoGrades) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  };
  const Case cases[] = {
      {"S", "P", "SSPPPPPPP"},
      {"P", "P", "PPPPPPPPP"},
      {"S", "S", "SSPPSPSSP"},
  };
  for (const auto& c : cases) {
    const auto list = SupplyChainControls(c.first, c.second);
    ASSERT_EQ(list.size(), 9U);
    std::string grades;
    for (const auto& ctl : list) {
      grades += ctl.grade;
      EXPECT_EQ(ctl.title, ControlTitle(ctl.framework, ctl.id));
    }
    EXPECT_EQ(grades, c.want) << c.first << c.second;
    EXPECT_EQ(list[0].id, "LLM03");
    EXPECT_EQ(list[8].id, "2-12-3-4");
  }
}

}  // namespace
}  // namespace tovra::taxonomy
