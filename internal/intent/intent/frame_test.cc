#include "internal/intent/intent/frame.h"

#include <gtest/gtest.h>

namespace tovra::intent {
namespace {

TEST(IntentFrame, WordsAndCapSet) {
  EXPECT_EQ(String(static_cast<FrameLevel>(9)), "level_unknown");
  EXPECT_EQ(String(static_cast<Provenance>(9)), "provenance_unknown");
  EXPECT_EQ(String(Breadth::kScoped), "scoped");
  EXPECT_EQ(String(static_cast<ReferentKind>(7)), "kind_unknown");
  EXPECT_TRUE(CompilesScope(Provenance::kHookDeclaration));
  EXPECT_FALSE(CompilesScope(Provenance::kToolResult));
  EXPECT_FALSE(CompilesScope(static_cast<Provenance>(4)));
  CapSet s = CapSet::Of({0, 6, 12, 15});
  EXPECT_EQ(s.Bits(), 65);
  EXPECT_FALSE(s.Has(12));
  EXPECT_TRUE(CapSet::Of({0}).Subset(s));
  EXPECT_FALSE(s.Subset(CapSet::Of({0})));
  EXPECT_EQ(s.Intersect(CapSet::Of({6, 7})).Bits(), 64);
  std::string cls;
  EXPECT_TRUE(SensitivityClassFromToken(SensitivityClassToken("s5-credential"), &cls));
  EXPECT_EQ(cls, "s5-credential");
  EXPECT_FALSE(SensitivityClassFromToken("s5-credential", &cls));
  EXPECT_EQ(cls, "");
}

}  // namespace
}  // namespace tovra::intent
