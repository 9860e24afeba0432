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

// Random commands of the shapes host finding reads (URLs, network clients,
// heredocs, here-strings, sh -c, variables, quotes, syntax errors) against
// the accepted seed packs and one of every matcher kind.
TEST(PackFuzzReplay, CommandsAndPacks) {
  std::vector<Pack> packs;
  for (const std::string& s : Seeds()) {
    if (auto p = DecodePack(s)) packs.push_back(std::move(*p));
  }
  ASSERT_FALSE(packs.empty());
  {
    Pack every;
    every.schema = std::string(kSchema);
    auto add = [&](std::string id, auto fill) {
      Rule r;
      r.id = std::move(id);
      r.disposition = "would_block";
      fill(r.match);
      every.rules.push_back(std::move(r));
    };
    add("host", [](Match& m) { m.url_host_suffixes = {"corp.example"}; });
    add("words", [](Match& m) {
      WordPattern w;
      w.programs = {"curl", "wget"};
      w.args_any = {"*corp*"};
      m.command_words = {w};
    });
    add("pipe", [](Match& m) {
      WordPattern a;
      a.programs = {"curl"};
      WordPattern b;
      b.programs = {"sh", "bash"};
      m.pipeline = {a, b};
    });
    add("cmd", [](Match& m) { m.command_contains = {"eval"}; });
    add("path", [](Match& m) { m.path_prefixes = {"~/.ssh/"}; });
    packs.push_back(std::move(every));
  }
  static constexpr std::string_view kPieces[] = {
      "curl ", "wget -q ", "https://", "http://", "API.corp.example", "x.corp.example.", ":$PORT", ":8080", "/p?q#f",
      " -o out.txt", " --url=", "bash -c '", "sh -c \"", "'", "\"", "\\", "$HOST", "${X:-a.b}", "$(", ")", "`",
      "<<EOF\n", "\nEOF\n", "<<'EOF'\n", "<<-EOF\n\t", " <<< ", "; ", " | ", " && ", "if ", "\n", "eval \"",
      "$TOOLS/curl ", "sudo -u u ", "env A=1 ", "[::1]", "u:p@", "{\"url\":\"", "\"}", "#", " ", "10.0.0.1", "%zz"};
  std::mt19937 rng(20261228);
  for (int round = 0; round < 1500; ++round) {
    std::string cmd;
    const int n = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) cmd += kPieces[rng() % std::size(kPieces)];
    if (rng() % 50 == 0) {
      // Deeply nested here-strings.
      for (int d = 0; d < 20; ++d) cmd = "bash <<< \"" + cmd + "\"";
    }
    const std::string bad = CheckCommandProperty(cmd, packs[rng() % packs.size()]);
    ASSERT_EQ(bad, "") << "command: " << testutil::EscapedBytes(cmd);
  }
}

}  // namespace
}  // namespace tovra::packwire
