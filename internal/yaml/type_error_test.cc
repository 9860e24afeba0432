#include "internal/yaml/type_error.h"

#include <gtest/gtest.h>

namespace tovra::yaml {
namespace {

TEST(TypeErrorTest, TextAndDetail) {
  const tovra::Error err = MakeTypeError({"line 1: a", "line 2: b"});
  EXPECT_EQ(err.Text(), "yaml: decode errors:\n  line 1: a\n  line 2: b");
  const auto* te = tovra::As<TypeError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->errors, (std::vector<std::string>{"line 1: a", "line 2: b"}));
}

TEST(TypeErrorTest, SeenThroughAWrap) {
  const tovra::Error err = tovra::Wrap(MakeTypeError({"x"}), "load config");
  EXPECT_EQ(err.Text(), "load config: yaml: decode errors:\n  x");
  ASSERT_NE(tovra::As<TypeError>(err), nullptr);
  EXPECT_EQ(tovra::As<TypeError>(tovra::Error("plain")), nullptr);
}

}  // namespace
}  // namespace tovra::yaml
