#include "internal/shellwords/statements.h"

#include <gtest/gtest.h>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/words_for_test.h"

namespace tovra::shellwords {
namespace {

using Strings = std::vector<std::string>;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(ShellwordsStatements, PipelinesAndStages) {
  struct Case {
    std::string text;
    std::string placed;  // prog:pipe.stage@origin
  };
  const std::vector<Case> cases = {
      {"ls | grep x", "ls:1.1@top grep:1.2@pipe_rhs"},
      {"a | b; c | d", "a:1.1@top b:1.2@pipe_rhs c:2.1@top d:2.2@pipe_rhs"},
      {"a | b | c", "a:1.1@top b:1.2@pipe_rhs c:1.3@pipe_rhs"},
      {"x && y | z", "x:0.0@top y:1.1@top z:1.2@pipe_rhs"},
      {"echo $(whoami) | cat", "whoami:0.0@subst echo:1.1@top cat:1.2@pipe_rhs"},
      {"bash -c 'a | b'", "bash:0.0@top a:1.1@dash_c b:1.2@dash_c"},
  };
  for (const Case& c : cases) {
    Result r = Parse(c.text, Generous());
    std::string got;
    for (const auto& w : r.words) {
      if (!got.empty()) got.push_back(' ');
      got += w.prog + ":" + std::to_string(w.pipe) + "." + std::to_string(w.stage) + "@" + w.origin;
    }
    EXPECT_EQ(got, c.placed) << c.text;
  }
}

TEST(ShellwordsStatements, ReasonsOfTheWalker) {
  const std::vector<WalkCase> cases = {
      {"echo aGk= | base64 -d | sh", "echo aGk= | base64 -d | sh", {"base64_pipe", "pipe_to_interpreter"}},
      {"base64 -d f | cat", "base64 -d f | cat", {"base64_pipe"}},
      {"{ base64 -d f; } | sh", "base64 -d f | sh", {"pipe_to_interpreter"}},
      {"xxd -r x | cat", "xxd -r x | cat", {"base64_pipe"}},
      {"openssl base64 -d | cat", "openssl base64 -d | cat", {"base64_pipe"}},
      {"true && base64 -d f | cat", "true | base64 -d f | cat", {"base64_pipe"}},
      {"ls *(e:x:)", "ls *(e:x:)", {"shell_dialect"}},
      {"ls @(+x)", "ls @(+x)", {"shell_dialect"}},
  };
  for (const WalkCase& c : cases) {
    Result r = Parse(c.text, Generous());
    EXPECT_EQ(ShowWords(r), c.words) << c.text;
    EXPECT_EQ(r.opaque, c.opaque) << c.text;
  }
}

TEST(ShellwordsStatements, ScopeAcrossBranches) {
  const std::vector<WalkCase> cases = {
      {"x=ls; a && x=rm; $x", "a", {"dynamic_command_word"}},
      {"x=ls; a || true; $x", "a | true | ls", {}},
      {"x=ls; a && b || c; $x", "a | b | c | ls", {}},
      {"x=ls; a | x=rm; $x", "a", {"dynamic_command_word"}},
      {"x=ls; case y in a) x=rm;; b) :;; esac; $x", ":", {"dynamic_command_word"}},
      {"x=ls; case y in a) :;; esac; $x", ": | ls", {}},
      {"x=ls; while c; do :; done; $x", "c | : | ls", {}},
      {"FOO=bar cmd", "cmd", {}},
  };
  for (const WalkCase& c : cases) {
    Result r = Parse(c.text, Generous());
    EXPECT_EQ(ShowWords(r), c.words) << c.text;
    EXPECT_EQ(r.opaque, c.opaque) << c.text;
  }
  Result env = Parse("FOO=$x cmd", Generous());
  ASSERT_EQ(env.words.size(), 1u);
  EXPECT_EQ(env.words[0].env, Strings{"FOO=" + std::string(kDynMarker)});
}

// The success and failure scopes of a long chain are computed in a loop:
// five thousand links cost no stack.
TEST(ShellwordsStatements, LongAndOrChain) {
  std::string text = "x=ls; " + Repeat("a && b || ", 2500) + "c; $x";
  ASSERT_LE(text.size(), kMaxInputBytes);
  Result r = Parse(text, Options{.timeout = std::chrono::seconds(20), .on_calling_thread = true});
  EXPECT_EQ(r.status, "capped");  // more than 512 words
  EXPECT_EQ(r.words.size(), 512u);
  Result short_chain = Parse("x=ls; " + Repeat("a && ", 200) + "c; $x", Generous());
  ASSERT_EQ(short_chain.status, "ok");
  EXPECT_EQ(short_chain.words.back().prog, "ls");
}

TEST(ShellwordsStatements, Readings) {
  auto lit = [](std::string s) { return LiteralTok(std::move(s)); };
  EXPECT_TRUE(UnsplitReading({lit("cmd"), lit("a"), lit("b")}, {lit("cmd"), lit("a b")}));
  EXPECT_TRUE(UnsplitReading({lit("cmd")}, {lit("cmd")}));
  EXPECT_FALSE(UnsplitReading({lit("cmd"), lit("a"), lit("b")}, {lit("cmd"), lit("a")}));
  EXPECT_FALSE(UnsplitReading({lit("cmd"), lit("a")}, {lit("cmd"), lit("b")}));
  EXPECT_FALSE(UnsplitReading({lit("cmd"), lit("a")}, {lit("cmd"), lit("a"), lit("c")}));

  // The second reading of x="a b" differs only by splitting: its word has NoSplit.
  Result r = Parse("x='a b'; cmd $x", Generous());
  ASSERT_EQ(r.words.size(), 2u);
  EXPECT_FALSE(r.words[0].no_split);
  EXPECT_TRUE(r.words[1].no_split);
  Result arr = Parse("a=(x y); cmd ${a[1]}", Generous());
  ASSERT_EQ(arr.words.size(), 2u);
  EXPECT_FALSE(arr.words[1].no_split);
}

TEST(ShellwordsStatements, IsDecoder) {
  EXPECT_TRUE(IsDecoder({"/usr/bin/base64", "-d"}));
  EXPECT_TRUE(IsDecoder({"gbase64", "--decode"}));
  EXPECT_TRUE(IsDecoder({"xxd", "-revert"}));
  EXPECT_TRUE(IsDecoder({"openssl", "base64", "-d"}));
  EXPECT_FALSE(IsDecoder({"openssl", "base64"}));
  EXPECT_FALSE(IsDecoder({"BASE64", "-d"}));
  EXPECT_FALSE(IsDecoder({}));
}

}  // namespace
}  // namespace tovra::shellwords
