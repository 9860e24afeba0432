#include "internal/json/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra::json::scan {
namespace {

TEST(LeadingObjectEnd, BracketsOutsideStrings) {
  constexpr std::size_t kNone = std::string_view::npos;
  struct Case {
    std::string in;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {R"({"a":1} rest)", 7},
      {" \t\r\n{}x", 6},
      {R"({"a":[1,{"b":2}]}])", 17},
      {R"({"s":"}]{\"}"} tail)", 14},  // brackets and an escaped quote inside a string
      {R"({"s":"\\"}x)", 10},          // an escaped backslash ends before the closing quote
      {R"({"a":1)", kNone},             // ends first
      {R"({"s":"})", kNone},            // inside a string at the end
      {R"(["a"])", kNone},              // not an object
      {"x{}", kNone},
      {"", kNone},
      {"   ", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingObjectEnd(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovra::json::scan
