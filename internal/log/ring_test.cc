#include "internal/log/ring.h"

#include <gtest/gtest.h>

#include "internal/log/escape.h"

namespace tovra::log {
namespace {

TEST(Ring, ForgetsOldestPastTheByteBudget) {
  Ring ring(10, 100, 64);
  ring.Append(std::string(40, 'a'));
  ring.Append(std::string(40, 'b'));
  ring.Append(std::string(40, 'c'));
  EXPECT_EQ(ring.Lines(), 2u);
  EXPECT_EQ(ring.Bytes(), 80u);
  EXPECT_EQ(ring.Recent(10), (std::vector<std::string>{std::string(40, 'b'), std::string(40, 'c')}));
}

TEST(Ring, CutsALongLineOnACharacterBoundaryWithAMark) {
  Ring ring(10, 1000, 64);
  std::string line;
  for (int i = 0; i < 100; ++i) line += "\xc3\xa9";  // 200 bytes of e-acute
  ring.Append(line);
  std::vector<std::string> got = ring.Recent(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(got[0].size(), 64u);
  size_t mark = got[0].find(" [cut: ");
  ASSERT_NE(mark, std::string::npos);
  std::string kept = got[0].substr(0, mark);
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(EscapeControls(kept), kept);  // still valid UTF-8
  EXPECT_EQ(got[0].substr(mark), " [cut: " + std::to_string(200 - kept.size()) + " bytes omitted]");
}

TEST(Ring, ClearEmpties) {
  Ring ring(3, 100, 64);
  for (int i = 0; i < 5; ++i) ring.Append("x" + std::to_string(i));
  EXPECT_EQ(ring.Recent(3), (std::vector<std::string>{"x2", "x3", "x4"}));
  ring.Clear();
  EXPECT_TRUE(ring.Recent(3).empty());
  EXPECT_EQ(ring.Bytes(), 0u);
  ring.Append("y");
  EXPECT_EQ(ring.Recent(3), std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace tovra::log
