#include "internal/harnesslit/cells.h"

#include <vector>

#include <gtest/gtest.h>

namespace tovra::harnesslit {
namespace {

const std::vector<std::string_view> kShipPath = {
    "codebuddy",  "codewhale",    "copilot-cli", "grok-cli",  "hermes-agent",
    "kimi-code",  "letta-code",   "mistral-vibe", "openhands", "qwen-code"};
const std::vector<std::string_view> kSystems = {"darwin", "linux", "windows"};

TEST(Cells, TenAgentsLitOnAllThreeSystems) {
  EXPECT_EQ(Cells().size(), 10u);
  EXPECT_EQ(ReasonShownCells().size(), 10u);
  for (std::string_view p : kShipPath) {
    for (std::string_view os : kSystems) {
      EXPECT_TRUE(On(p, os)) << p << " " << os;
      EXPECT_EQ(ReasonShown(p, os), p != "codewhale") << p << " " << os;
    }
  }
}

TEST(Cells, MissesAreFalse) {
  struct Case {
    std::string_view platform;
    std::string_view os;
  };
  for (const Case& c : std::vector<Case>{{"cursor", "windows"},
                                         {"cursor", "linux"},
                                         {"cursor", "darwin"},
                                         {"grok-build", "darwin"},
                                         {"", "windows"},
                                         {"Codebuddy", "windows"},
                                         {"codebuddy", "Windows"},
                                         {"codebuddy", "freebsd"},
                                         {"codebuddy", ""}}) {
    EXPECT_FALSE(On(c.platform, c.os)) << c.platform << " " << c.os;
    EXPECT_FALSE(ReasonShown(c.platform, c.os)) << c.platform << " " << c.os;
  }
  // The block reason goes unseen where the hook works but the reason is hidden.
  EXPECT_TRUE(On("codewhale", "windows"));
  EXPECT_FALSE(ReasonShown("codewhale", "windows"));
}

}  // namespace
}  // namespace tovra::harnesslit
