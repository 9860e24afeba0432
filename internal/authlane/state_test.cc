#include "internal/authlane/state.h"

#include <gtest/gtest.h>

namespace tovra::authlane {
namespace {

TEST(State, String) {
  EXPECT_EQ(kConfigToken.String(), "config_token");
  EXPECT_EQ(kDeviceKey.String(), "device_key");
  EXPECT_EQ(State(2).String(), "config_token");
  EXPECT_EQ(State(255).String(), "config_token");
  EXPECT_EQ(State(), kConfigToken);
}

}  // namespace
}  // namespace tovra::authlane
