#include "internal/featuregate/feature_gate.h"

#include <vector>

#include <gtest/gtest.h>

namespace tovra::featuregate {
namespace {

TEST(StaticGate, OnlyEnforcementIsOnAndTheNameIsExact) {
  StaticGate gate;
  const FeatureGate& g = gate;
  struct Case {
    std::string_view name;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{{"enforcement", true},
                                         {"local_dump", false},
                                         {"", false},
                                         {"Enforcement", false},
                                         {"enforcement ", false},
                                         {"enforcementx", false}}) {
    EXPECT_EQ(g.Enabled(c.name), c.enabled) << "name " << c.name;
  }
}

TEST(StaticGate, String) {
  EXPECT_EQ(StaticGate().String(), "featuregate(static: enforcement=on local_dump=off)");
  EXPECT_EQ(kStaticGateInstalledMessage,
            "featuregate: production build (enforcement=on; no toggle surface)");
}

}  // namespace
}  // namespace tovra::featuregate
