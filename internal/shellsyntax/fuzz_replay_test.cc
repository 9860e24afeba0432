// The fuzz target's property over the seed corpus and over a fixed run of
// mutations of it, so that the normal test suite covers what a fuzzing run
// would first try.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shellsyntax/corpus_for_test.h"
#include "internal/shellsyntax/fuzz_check.h"
#include "internal/testutil/temp_env.h"

namespace tovra::shellsyntax {
namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> out;
  std::string dir = std::string(TOVRA_SHELLSYNTAX_TESTDATA) + "/fuzz_seeds";
  out = testutil::ReadFolderFiles(dir);
  for (const auto& entry : testing::LoadCorpus(testing::CorpusPath())) out.push_back(entry.text);
  return out;
}

TEST(FuzzReplayTest, SeedCorpus) {
  std::vector<std::string> seeds = Seeds();
  ASSERT_GT(seeds.size(), 300u);
  for (const std::string& s : seeds) {
    EXPECT_EQ(CheckParseProperty(s), "") << s;
    EXPECT_EQ(CheckPrintedNodes(s), "") << s;
  }
}

TEST(FuzzReplayTest, FixedMutations) {
  std::vector<std::string> seeds = Seeds();
  static constexpr std::string_view kTokens[] = {
      "(", ")", "((", "))", "{", "}", "$(", "${", "`", "'", "\"", "\\", "\\\n", "\n", ";", ";;", "&",
      "|", "<<", "<<-", "<<<", ">", "[[", "]]", "$((", "@(", "*(", "if ", "then ", "fi", "do ", "done",
      "case ", " in ", "esac", "=", "+=", "=(", "[", "]", "#", " ", "$'", "EOF\n", "!", "-f ", "=~ ", ":-"};
  std::mt19937 rng(20240601);
  int checked = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(at, kTokens[rng() % std::size(kTokens)]); break;
        case 1:
          if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 3);
          break;
        case 2:
          if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng() % 128);
          break;
        default: {
          const std::string& other = seeds[rng() % seeds.size()];
          s.insert(at, other.substr(0, std::min<size_t>(other.size(), 1 + rng() % 20)));
          break;
        }
      }
    }
    std::string bad = CheckParseProperty(s);
    ASSERT_EQ(bad, "") << "input: " << testutil::EscapedBytes(s);
    bad = CheckPrintedNodes(s);
    ASSERT_EQ(bad, "") << "input: " << testutil::EscapedBytes(s);
    ++checked;
  }
  EXPECT_EQ(checked, 30000);
}

}  // namespace
}  // namespace tovra::shellsyntax
