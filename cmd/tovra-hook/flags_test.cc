#include "cmd/tovra-hook/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::hook {
namespace {

// A value flag reads the same after "=" as from the next argument, and one
// left at the end without a value is refused (the program exits 2 on it).
TEST(FlagsTest, ValueFlagsTakeTheEqualsFormAndRefuseAMissingValue) {
  struct Case {
    std::string flag;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"deadline", "3s"}, {"deadline", ""},        {"deadline", "abc"}, {"socket", "/run/t/hook.sock"},
      {"socket", ""},     {"on-unreachable", "deny"}, {"platform", "codex"}, {"hold-budget", "30"},
  };
  auto pick = [](const Flags& f, const std::string& name) -> std::string {
    if (name == "deadline") return f.deadline;
    if (name == "socket") return f.socket;
    if (name == "on-unreachable") return f.on_unreachable;
    if (name == "platform") return f.platform;
    return std::to_string(f.hold_budget);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + "=" + c.value);
    const FlagParse joined = ParseFlags(std::vector<std::string>{"--" + c.flag + "=" + c.value, "--claude"});
    const FlagParse apart = ParseFlags(std::vector<std::string>{"--" + c.flag, c.value, "--claude"});
    ASSERT_FALSE(joined.error) << *joined.error;
    ASSERT_FALSE(apart.error) << *apart.error;
    EXPECT_EQ(pick(joined.flags, c.flag), pick(apart.flags, c.flag));
    EXPECT_EQ(pick(joined.flags, c.flag), c.value);
    EXPECT_TRUE(joined.flags.claude);
    const FlagParse trailing = ParseFlags(std::vector<std::string>{"--claude", "--" + c.flag});
    ASSERT_TRUE(trailing.error);
    EXPECT_EQ(*trailing.error, "flag needs an argument: -" + c.flag);
  }
  EXPECT_EQ(*ParseFlags(std::vector<std::string>{"--hold-budget="}).error,
            "invalid value \"\" for flag -hold-budget: parse error");
}

}  // namespace
}  // namespace tovra::hook
