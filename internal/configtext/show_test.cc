#include "internal/configtext/show.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::configtext {
namespace {

TEST(ShowTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"info", "info"},
      {"8080", "8080"},
      {"", ""},
      {"abcdefghijkl", "abcdefghijkl"},
      {"abcdefghijklm", "<13 bytes, not shown>"},
      {"1234567890", "1234567890"},
      {"12345678901", "<11 bytes, not shown>"},
      {"token-abcde", "<11 bytes, not shown>"},
      {"a b", "<3 bytes, not shown>"},
      {"info\n", "<5 bytes, not shown>"},
      {"-1", "<2 bytes, not shown>"},
      {"caf\xC3\xA9", "<5 bytes, not shown>"},
      {"\xFF\xFE", "<2 bytes, not shown>"},
      {"<a list, not shown>", "<a list, not shown>"},
      {"<a mapping, not shown>", "<a mapping, not shown>"},
      {"<a value, not shown>", "<a value, not shown>"},
      {"<nothing, not shown>", "<nothing, not shown>"},
      {"<11 bytes, not shown>", "<11 bytes, not shown>"},
      {"<more than 10 bytes, not shown>", "<more than 10 bytes, not shown>"},
      {"<secret, not shown>", "<19 bytes, not shown>"},
      {"<123456789012345678901 bytes, not shown>", "<40 bytes, not shown>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(Show(Show(c.in)), Show(c.in)) << "twice: " << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace tovra::configtext
