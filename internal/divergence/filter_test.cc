#include "internal/divergence/filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::divergence {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kT = Clock::time_point(std::chrono::seconds(1'800'000'000));

TEST(EmitDedupTest, TheWindowRunsFromTheFirstSighting) {
  EmitDedup f(15min);
  EXPECT_TRUE(f.FirstSighting("k", kT));
  EXPECT_FALSE(f.FirstSighting("k", kT + 10min));  // does not extend the window
  EXPECT_FALSE(f.FirstSighting("k", kT + 14min + 59s));
  EXPECT_TRUE(f.FirstSighting("k", kT + 15min));   // recorded anew
  EXPECT_FALSE(f.FirstSighting("k", kT + 29min + 59s));
  EXPECT_TRUE(f.FirstSighting("k", kT + 30min));
}

TEST(EmitDedupTest, AnEarlierSightingIsARepeatThatMovesTheRecordBack) {
  EmitDedup f(60s);
  EXPECT_TRUE(f.FirstSighting("k", kT));
  EXPECT_FALSE(f.FirstSighting("k", kT - 30s));
  EXPECT_FALSE(f.FirstSighting("k", kT + 29s));
  EXPECT_TRUE(f.FirstSighting("k", kT + 30s));
}

TEST(EmitDedupTest, AFullMapLetsNewKeysThroughUnrecordedUntilKeysExpire) {
  EmitDedup f(15min, 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.FirstSighting("live" + std::to_string(i), kT + std::chrono::minutes(i)));
  EXPECT_TRUE(f.FirstSighting("new", kT + 5min));
  EXPECT_TRUE(f.FirstSighting("new", kT + 5min + 1s));  // not recorded: first again
  EXPECT_EQ(f.Size(), 4u);
  // live0 and live1 have expired by then: the sweep makes room.
  EXPECT_TRUE(f.FirstSighting("new", kT + 16min));
  EXPECT_EQ(f.Size(), 3u);
  EXPECT_FALSE(f.FirstSighting("new", kT + 16min + 1s));
  EXPECT_TRUE(FirstSighting(nullptr, "anything", kT));
}

TEST(DedupKeyTest, EncodesPartsUnambiguously) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"ab", "c"}, "2:ab1:c"}, {{"a:b", ""}, "3:a:b0:"}, {{}, ""}, {{""}, "0:"}, {{"é"}, "2:é"},
  };
  for (const Case& c : cases) EXPECT_EQ(DedupKey(c.parts), c.want);
  EXPECT_NE(DedupKey({"a", "bc"}), DedupKey({"ab", "c"}));
}

TEST(CanonicalTaintSetTest, SortsTheLines) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"/b\n/a", "/a\n/b"}, {"/only", "/only"}, {"/b\n/a\n", "\n/a\n/b"}, {"", ""}, {"/a\n/a", "/a\n/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalTaintSet(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovra::divergence
