#include "internal/drops/registry.h"

#include <gtest/gtest.h>

namespace tovra::drops {
namespace {

TEST(RegistryTest, DeclaresFirstAndFurtherNames) {
  const Reason r = Truncation("reg_test_scanner", "findings_truncated", "window_cut",
                              std::string("body_cut"));
  EXPECT_EQ(r.Layer(), "reg_test_scanner");
  EXPECT_EQ(r.Name(), "findings_truncated");
  EXPECT_EQ(r.Class(), Class::kTruncation);
  EXPECT_TRUE(IsDeclared("reg_test_scanner", "findings_truncated"));
  EXPECT_TRUE(IsDeclared("reg_test_scanner", "window_cut"));
  EXPECT_TRUE(IsDeclared("reg_test_scanner", "body_cut"));
  EXPECT_FALSE(IsDeclared("reg_test_scanner", "other"));
  EXPECT_FALSE(IsDeclared("reg_test_other", "window_cut"));
  EXPECT_TRUE(IsDeclaredLayer("reg_test_scanner"));
  EXPECT_FALSE(IsDeclaredLayer("reg_test_never"));
  EXPECT_FALSE(IsDeclaredLayer(""));
}

TEST(RegistryTest, EachFunctionDeclaresItsClass) {
  EXPECT_EQ(Loss("reg_test_classes", "a").Class(), Class::kLoss);
  EXPECT_EQ(Analysis("reg_test_classes", "b").Class(), Class::kAnalysis);
  EXPECT_EQ(Suppression("reg_test_classes", "c").Class(), Class::kSuppression);
  EXPECT_EQ(Truncation("reg_test_classes", "d").Class(), Class::kTruncation);
}

TEST(RegistryTest, SameDeclarationTwiceIsAccepted) {
  const Reason a = Loss("x", "y");
  const Reason b = Loss("x", "y");
  EXPECT_EQ(a.Name(), b.Name());
  EXPECT_TRUE(IsDeclared("x", "y"));
}

TEST(RegistryDeathTest, ConflictingClassStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Loss("x", "y");
        Analysis("x", "y");
      },
      "drops: x/y declared as loss and as analysis");
  // A further name counts too.
  EXPECT_DEATH(
      {
        Suppression("reg_test_further", "first", "second");
        Loss("reg_test_further", "second");
      },
      "drops: reg_test_further/second declared as suppression and as loss");
}

TEST(RegistryDeathTest, EmptyLayerOrNameStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Loss("", "name"),
               "drops: declared a Reason with an empty layer or name \\(layer=, name=name\\)");
  EXPECT_DEATH(Analysis("layer", ""),
               "drops: declared a Reason with an empty layer or name \\(layer=layer, name=\\)");
  EXPECT_DEATH(Loss("layer", "ok", ""),
               "drops: declared a Reason with an empty layer or name \\(layer=layer, name=\\)");
}

}  // namespace
}  // namespace tovra::drops
