#include "internal/inputrec/kind.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::inputrec {
namespace {

TEST(Kind, IsContent) {
  for (Kind k : kContentKinds) EXPECT_TRUE(k.IsContent()) << k.text();
  for (Kind k : kFramingKinds) EXPECT_FALSE(k.IsContent()) << k.text();
  for (std::string_view text : std::vector<std::string_view>{
           "", "Tool_Call", "TOOL_CALL", "tool_calls", "tool_call ", "segment", "header", "unknown"}) {
    EXPECT_FALSE(Kind(text).IsContent()) << text;
  }
  // The comparison is by text, not by the constant's address.
  std::string built = std::string("tool_") + "call";
  EXPECT_TRUE(Kind(built).IsContent());
}

}  // namespace
}  // namespace tovra::inputrec
