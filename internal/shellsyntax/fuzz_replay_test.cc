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

// Commands built from here-documents (plain, quoted, <<-), here-strings,
// backquotes and $( ) nested in one another and in double quotes: the
// shapes whose printing went wrong. A fixed seed, so every run checks the
// same inputs.
class NestedGenerator {
 public:
  explicit NestedGenerator(uint32_t seed) : rng_(seed) {}

  std::string Commands(int depth) {
    std::string s;
    const int n = 1 + static_cast<int>(rng_() % 2);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += rng_() % 2 ? "; " : "\n";
      s += "cmd " + Word(depth);
      if (rng_() % 3 == 0) {
        static constexpr std::string_view kDelims[] = {"EOF", "'EOF'", "\"EOF\"", "E\\OF", "-EOF"};
        const std::string_view delim = kDelims[rng_() % std::size(kDelims)];
        std::string bare;
        for (char c : delim) {
          if (c != '\'' && c != '"' && c != '\\') bare += c;
        }
        const bool dash = rng_() % 2 == 1;
        s += std::string(dash ? " <<-" : " <<") + std::string(delim) + " " + Word(depth) + "\n" + Body(depth) +
             (dash ? "\t" : "") + bare;
        if (rng_() % 4 != 0) s += "\n";
      }
      if (rng_() % 4 == 0) s += " <<< " + Word(depth);
    }
    return s;
  }

 private:
  std::string Word(int depth) {
    static constexpr std::string_view kLits[] = {"a", "x.y", "$v", "${v:-q}", "\\$", "\\\\", "\\`", "'s q'",
                                                 "\"d q\"", "\"$v\"", "\\\"", "$'a\\nb'", "$\"t\"", "*", "~"};
    std::string w;
    const int n = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) {
      const uint32_t k = rng_() % 10;
      if (depth < 3 && k == 0) {
        w += "`" + Commands(depth + 1) + "`";
      } else if (depth < 3 && k == 1) {
        w += "$(" + Commands(depth + 1) + ")";
      } else if (depth < 3 && k == 2) {
        w += "\"`" + Commands(depth + 1) + "`\"";
      } else if (depth < 3 && k == 3) {
        w += "\"$(" + Commands(depth + 1) + ")\"";
      } else {
        w += kLits[rng_() % std::size(kLits)];
      }
    }
    return w;
  }

  std::string Body(int depth) {
    static constexpr std::string_view kLines[] = {"plain", "$v",  "\\$v", "a\\\\b", "`x`", "\\`x\\`", "$(y)",
                                                  "\"q\"", "'s'", "tab\t", "\\",   "x\\",   "${a}", "EOFX"};
    std::string b;
    const int n = static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) {
      if (depth < 3 && rng_() % 5 == 0) {
        b += "`" + Commands(depth + 1) + "`";
      } else {
        b += kLines[rng_() % std::size(kLines)];
      }
      b += "\n";
    }
    return b;
  }

  std::mt19937 rng_;
};

TEST(FuzzReplayTest, HereDocumentsAndBackquotes) {
  NestedGenerator gen(7);
  for (int round = 0; round < 6000; ++round) {
    std::string s = gen.Commands(0);
    if (round % 3 == 0) s += "; if";
    ASSERT_EQ(CheckParseProperty(s), "") << "input: " << testutil::EscapedBytes(s);
    ASSERT_EQ(CheckPrintedNodes(s), "") << "input: " << testutil::EscapedBytes(s);
  }
}

}  // namespace
}  // namespace tovra::shellsyntax
