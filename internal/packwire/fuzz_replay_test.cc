// The DecodePack fuzz target's property over the seed bodies and over a
// fixed run of mutations of them, so that the normal test suite covers what
// a fuzzing run would first try.
#include <dirent.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/packwire/fuzz_check.h"
#include "internal/testutil/temp_env.h"

namespace tovra::packwire {
namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> out;
  const std::string dir = std::string(TOVRA_PACKWIRE_TESTDATA) + "/fuzz_seeds";
  out = testutil::ReadFolderFiles(dir);
  std::sort(out.begin(), out.end());  // one order whatever the folder's
  return out;
}

TEST(PackFuzzReplay, SeedBodies) {
  const std::vector<std::string> seeds = Seeds();
  ASSERT_GE(seeds.size(), 14u);
  int accepted = 0;
  for (const std::string& s : seeds) {
    EXPECT_EQ(CheckDecodeProperty(s), "") << testutil::EscapedBytes(s);
    accepted += DecodePack(s).has_value() ? 1 : 0;
  }
  EXPECT_GE(accepted, 5);  // the seeds reach the validation passes and beyond
}

TEST(PackFuzzReplay, FixedMutations) {
  const std::vector<std::string> seeds = Seeds();
  static constexpr std::string_view kTokens[] = {
      "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "null", "true", "-", "0", "1e400", "7.0",
      "9223372036854775808", "\"rules\":", "\"match\":", "\"Tools\":", "\"tools\":[]", "\"pipeline\":[]",
      "\"exec_identities\":[{}]", "\"container\":{}", "\"programs\":[\"**\"]", "\xff", "\xc5\xbf", " ", "\n",
      "\"schema\":\"tovra.pack.v1\"", "{\"id\":\"x\"}", "\"private_cidrs\":[\"10.0.0.0/4\"]"};
  std::mt19937 rng(20261227);
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(at, kTokens[rng() % std::size(kTokens)]); break;
        case 1:
          if (at < s.size()) s.erase(at, 1 + rng() % 8);
          break;
        case 2:
          if (at < s.size()) s[at] = static_cast<char>(rng() % 256);
          break;
        default: {
          const std::string& other = seeds[rng() % seeds.size()];
          const std::size_t from = other.empty() ? 0 : rng() % other.size();
          s.insert(at, other.substr(from, 1 + rng() % 40));
          break;
        }
      }
    }
    const std::string bad = CheckDecodeProperty(s);
    ASSERT_EQ(bad, "") << "input: " << testutil::EscapedBytes(s);
    ++checked;
  }
  EXPECT_EQ(checked, 20000);
}

}  // namespace
}  // namespace tovra::packwire
