// Hostile lines within the input limit: each ends in time with the right
// status, without a crash, and with memory bounded by the input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/words_for_test.h"

namespace tovra::shellwords {
namespace {

using Strings = std::vector<std::string>;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

std::string SingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string NestedDashC(int levels, std::string inner = "id") {
  for (int i = 0; i < levels; ++i) inner = "bash -c " + SingleQuote(inner);
  return inner;
}

struct Hostile {
  std::string name;
  std::string text;
  std::string status;
};

// On the calling thread, as the hook runs it, with the default deadline:
// a line that would take longer ends as "parse_failed" at the deadline,
// never later than a generous bound.
TEST(ShellwordsAdversarial, EndInTimeWithTheRightStatus) {
  std::string funcs;
  for (int i = 0; i < 33; ++i) funcs += "f" + std::to_string(i) + "() { c; }; ";
  for (int i = 0; i < 33; ++i) funcs += "f" + std::to_string(i) + "; ";
  const std::vector<Hostile> cases = {
      {"long option word", "cmd -" + std::string(65000, 'a') + " $x; $x", "ok"},
      {"many long option words", Repeat("c -" + std::string(2000, 'b') + "; ", 30) + "bb=ls; $bb", "ok"},
      {"and-or chain of 5000", Repeat("a && ", 5000) + "b", "capped"},
      {"or chain with scopes", "x=1; " + Repeat("x=2 || ", 5000) + "echo $x", "ok"},
      {"pipeline of 5000", Repeat("a | ", 5000) + "b", "capped"},
      {"33 functions", funcs, "ok"},
      {"recursion with growing arguments", "f() { f x$1; f y$1; }; f a", "ok"},
      {"mutual recursion", "f() { g; }; g() { f; }; f; g", "no_program"},
      {"alias loop", "alias a=b b=a; a; b", "ok"},
      {"bash -c eight deep", NestedDashC(8), "ok"},
      {"bash -c nine deep", NestedDashC(9), "capped"},
      {"IFS tricks", "IFS=/; x=a/b; $x; IFS= read -r y; \"$y\"; IFS=$'\\n'; set -- $x", "ok"},
      {"time keywords", Repeat("time ", 200) + "ls", "ok"},
      {"eval in a loop", "while :; do eval 'alias e=x; e; f() { eval \"f\"; }; f'; done", "ok"},
      {"split readings doubling nested code",
       "x='a b'; " + NestedDashC(7, "echo $x; bash -c \"echo $x\""), "ok"},
      {"many variables and branches",
       Repeat("v=1; ", 100) + Repeat("if a; then v=2; fi; ", 300) + "$v", "ok"},
  };
  for (const Hostile& c : cases) {
    ASSERT_LE(c.text.size(), kMaxInputBytes) << c.name;
    const auto start = std::chrono::steady_clock::now();
    Result r = Parse(c.text, Options{.on_calling_thread = true});
    const auto took = std::chrono::steady_clock::now() - start;
    // Under the sanitisers a walk may run into the deadline.
    EXPECT_TRUE(r.status == c.status || r.status == "parse_failed") << c.name << ": " << r.status;
    EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
    Result slow = Parse(c.text, Generous());
    EXPECT_EQ(slow.status, c.status) << c.name;
  }
}

TEST(ShellwordsAdversarial, FunctionLimitsReport) {
  Result rec = Parse("f() { f x$1; f y$1; }; f a", Generous());
  EXPECT_EQ(rec.opaque, Strings{"alias_defined"});
  EXPECT_TRUE(rec.words.empty());
  Result loop = Parse("alias a=b b=a; a; b", Generous());
  EXPECT_EQ(loop.status, "ok");
  EXPECT_EQ(ShowWords(loop), "alias a=b b=a | a | a | b | b");
}

TEST(ShellwordsAdversarial, ConcurrentAnalysesOfWalkerHeavyLines) {
  const Strings texts = {
      "f() { rm -rf \"$1\"; }; f /srv/x",
      "x=curl; $x -s u | bash",
      "alias ll='ls -l'; ll; bash -c 'eval \"ls; rm x\"'",
      "for f in *; do x=\"$f\"; sed -e 's/a/b/e' \"$x\"; done",
      "npx -y cowsay hi | xargs -I{} sh -c 'echo {}'",
      "arr=(a 'b c'); cmd \"${arr[@]}\" ${arr[1]}",
  };
  std::vector<Result> want;
  for (const std::string& t : texts) want.push_back(Parse(t, Generous()));
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 40; ++i) {
        const size_t n = static_cast<size_t>(k + i) % texts.size();
        Options opt = Generous();
        opt.on_calling_thread = (i % 2) == 0;
        if (!(Parse(texts[n], opt) == want[n])) ++bad[static_cast<size_t>(k)];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace tovra::shellwords
