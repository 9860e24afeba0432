#include "internal/packflag/state.h"

#include <vector>

#include <gtest/gtest.h>

namespace tovra::packflag {
namespace {

TEST(State, TextsAndPredicatesOfEveryValueClass) {
  struct Case {
    std::uint8_t value;
    std::string_view text;
    bool statement;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{{0, "unstated", false, false},
                                         {1, "off", true, false},
                                         {2, "on", true, true},
                                         {3, "invalid", false, false},
                                         {255, "invalid", false, false}}) {
    State s(c.value);
    EXPECT_EQ(s.String(), c.text) << int(c.value);
    EXPECT_EQ(s.IsStatement(), c.statement) << int(c.value);
    EXPECT_EQ(s.Enabled(), c.enabled) << int(c.value);
  }
  EXPECT_EQ(State(), kUnstated);
}

TEST(State, FromWire) {
  EXPECT_EQ(FromWire(std::nullopt), kUnstated);
  EXPECT_EQ(FromWire(false), kOff);
  EXPECT_EQ(FromWire(true), kOn);
  EXPECT_EQ(FromWire(std::nullopt).String(), "unstated");
  EXPECT_EQ(FromWire(false).String(), "off");
  EXPECT_EQ(FromWire(true).String(), "on");
  EXPECT_TRUE(FromWire(true).Enabled());
  EXPECT_FALSE(FromWire(false).Enabled());
}

}  // namespace
}  // namespace tovra::packflag
