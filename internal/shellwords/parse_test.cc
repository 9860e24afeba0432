#include "internal/shellwords/parse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/shellwords/hash.h"
#include "internal/shellwords/statements.h"
#include "internal/shellwords/token.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {
namespace {

using Strings = std::vector<std::string>;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Words can take a while under sanitizers; the limits tests are not about time.
Options Slow() { return Options{.timeout = std::chrono::seconds(20)}; }

TEST(ShellwordsHash, CommandHashIsLowercaseHexSha256) {
  EXPECT_EQ(CommandHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(CommandHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(CommandHash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every length around the block and padding boundaries, and a text as long as
// the largest one analysed, against the crypto library's digest.
TEST(ShellwordsHash, CommandHashAgreesWithTheCryptoLibrary) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (std::size_t n : {1023u, 1024u, 1025u, 65535u, 65536u, 65537u, 70000u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(text.data(), n, digest, &len, EVP_sha256(), nullptr), 1);
    std::string want;
    for (unsigned int i = 0; i < len; ++i) want += fmt::format("{:02x}", digest[i]);
    EXPECT_EQ(CommandHash(std::string_view(text).substr(0, n)), want) << n;
  }
}

TEST(ShellwordsParse, EmptyTextIsNoneWithoutDigest) {
  Result r = Parse("");
  EXPECT_EQ(r.status, "none");
  EXPECT_TRUE(r.words.empty());
  EXPECT_TRUE(r.opaque.empty());
  EXPECT_EQ(r.sha256, "");
}

TEST(ShellwordsParse, StatusesAndReasons) {
  struct Case {
    std::string text;
    std::string status;
    Strings opaque;
    size_t words;
  };
  const std::vector<Case> cases = {
      {"ls -la", "ok", {}, 1},
      {"x=1", "no_program", {}, 0},
      {"# only a comment", "no_program", {}, 0},
      {"if then", "parse_failed", {"parse_failed"}, 0},
      {"echo \"unterminated", "parse_failed", {"parse_failed"}, 0},
      {"$CMD arg", "ok", {"dynamic_command_word"}, 0},
      {"=ls", "ok", {"dynamic_command_word", "shell_dialect"}, 0},
      {"hash -p /bin/ls myls; myls", "ok", {"alias_defined"}, 2},
      {"echo aGk= | base64 -d | sh", "ok", {"base64_pipe", "pipe_to_interpreter"}, 3},
      {"ls *(e:x:)", "ok", {"shell_dialect"}, 1},
      {Repeat("a;", 600) + "$X", "capped", {"cap", "dynamic_command_word"}, 512},
  };
  for (const Case& c : cases) {
    Result r = Parse(c.text, Slow());
    EXPECT_EQ(r.status, c.status) << c.text.substr(0, 60);
    EXPECT_EQ(r.opaque, c.opaque) << c.text.substr(0, 60);
    EXPECT_EQ(r.words.size(), c.words) << c.text.substr(0, 60);
    EXPECT_EQ(r.sha256, CommandHash(c.text));
  }
}

// A long chain of wrappers is peeled in place: the command behind 10,000 of
// them is found, with every wrapper on its chain. (Its speed is the walker
// benchmark's; the deadline here only keeps a slow sanitizer build out of
// the answer.)
TEST(ShellwordsParse, LongWrapperChainsReachTheWrappedCommand) {
  for (const std::string wrapper : {"sudo", "env", "nice", "nohup"}) {
    SCOPED_TRACE(wrapper);
    std::string line;
    for (int i = 0; i < 10000; ++i) line += wrapper + " ";
    line += "rm x";
    Options o;
    o.timeout = std::chrono::seconds(30);
    o.on_calling_thread = true;
    const Result r = Parse(line, o);
    EXPECT_EQ(r.status, kStatusOk);
    ASSERT_EQ(r.words.size(), 1u);
    EXPECT_EQ(r.words[0].prog, "rm");
    EXPECT_EQ(r.words[0].argv, std::vector<std::string>{"x"});
    EXPECT_EQ(r.words[0].wrappers, std::vector<std::string>(10000, wrapper));
  }
}

TEST(ShellwordsParse, InputLengthLimit) {
  std::string at_limit = "echo " + std::string(kMaxInputBytes - 5, 'a');
  ASSERT_EQ(at_limit.size(), 65536u);
  Result ok = Parse(at_limit, Slow());
  EXPECT_EQ(ok.status, "ok");
  ASSERT_EQ(ok.words.size(), 1u);
  EXPECT_EQ(ok.words[0].prog, "echo");

  std::string over = at_limit + "a";
  Result capped = Parse(over, Slow());
  EXPECT_EQ(capped.status, "capped");
  EXPECT_EQ(capped.opaque, Strings{"cap"});
  EXPECT_TRUE(capped.words.empty());
  EXPECT_EQ(capped.sha256, CommandHash(over));
}

TEST(ShellwordsParse, LexicalDepthLimit) {
  auto nested = [](int n) { return Repeat("( ", n) + "ls" + Repeat(" )", n); };
  Result at_limit = Parse(nested(64), Slow());
  EXPECT_EQ(at_limit.status, "ok");
  ASSERT_EQ(at_limit.words.size(), 1u);
  EXPECT_EQ(at_limit.words[0].prog, "ls");

  Result over = Parse(nested(65), Slow());
  EXPECT_EQ(over.status, "capped");
  EXPECT_EQ(over.opaque, Strings{"cap"});
  EXPECT_TRUE(over.words.empty());
  EXPECT_EQ(over.sha256, CommandHash(nested(65)));
}

TEST(ShellwordsParse, StatementDepthLimit) {
  // Eight substitutions deep is walked; the ninth level is not.
  auto nested = [](int n) {
    std::string s = "id";
    for (int i = 0; i < n; ++i) s = "echo $(" + s + ")";
    return s;
  };
  Result eight = Parse(nested(8), Slow());
  EXPECT_EQ(eight.status, "ok");
  ASSERT_EQ(eight.words.size(), 9u);
  EXPECT_EQ(eight.words[0].prog, "id");
  EXPECT_EQ(eight.words[0].depth, 8);
  EXPECT_EQ(eight.words[0].origin, "subst");

  Result nine = Parse(nested(9), Slow());
  EXPECT_EQ(nine.status, "capped");
  EXPECT_EQ(nine.opaque, Strings{"cap"});
  EXPECT_EQ(nine.words.size(), 9u);  // every echo, not the id at depth 9
  for (const auto& w : nine.words) EXPECT_EQ(w.prog, "echo");
}

TEST(ShellwordsParse, WordLimitKeepsTheFirst512) {
  Result r = Parse(Repeat("a;", 600), Slow());
  EXPECT_EQ(r.status, "capped");
  EXPECT_EQ(r.opaque, Strings{"cap"});
  ASSERT_EQ(r.words.size(), 512u);
  EXPECT_EQ(r.words.back().prog, "a");
}

TEST(ShellwordsParse, DeadlineGivesParseFailedWithDigest) {
  std::string text = Repeat("echo $(a | b && c) >x;", 2500);
  ASSERT_LE(text.size(), kMaxInputBytes);
  Result r = Parse(text, Options{.timeout = std::chrono::nanoseconds(1)});
  EXPECT_EQ(r.status, "parse_failed");
  EXPECT_EQ(r.opaque, Strings{"parse_failed"});
  EXPECT_TRUE(r.words.empty());
  EXPECT_EQ(r.sha256, CommandHash(text));
}

// On the calling thread the walk reads the clock as it goes; a deadline that
// passes during the parse or the walk gives the same timed-out result.
TEST(ShellwordsParse, DeadlineOnTheCallingThread) {
  const std::vector<std::string> texts = {
      Repeat("echo $(a | b && c) >x;", 2500),
      Repeat("f() { g; }; ", 3000) + "f",
      "ls",
  };
  for (const std::string& text : texts) {
    ASSERT_LE(text.size(), kMaxInputBytes);
    Result r = Parse(text, Options{.timeout = std::chrono::nanoseconds(1), .on_calling_thread = true});
    EXPECT_EQ(r.status, "parse_failed") << text.substr(0, 40);
    EXPECT_EQ(r.opaque, Strings{"parse_failed"});
    EXPECT_TRUE(r.words.empty());
    EXPECT_EQ(r.sha256, CommandHash(text));
  }
}

// The walk stops at the deadline even when the parse is done in time: a
// deadline just after the parse cuts a long walk short.
TEST(ShellwordsParse, WalkStopsAtTheDeadline) {
  Walker w(Options{});
  auto prog = Walker::ParseProgram(Repeat("a | b; ", 5000));
  ASSERT_TRUE(prog.has_value());
  w.deadline = std::chrono::steady_clock::now();
  WalkProgram(w, *prog);
  EXPECT_TRUE(w.expired);
  EXPECT_LT(w.words.size(), 64u);
  Result r = w.Finish();
  EXPECT_EQ(r.status, "parse_failed");
  EXPECT_EQ(r.opaque, Strings{"parse_failed"});
  EXPECT_TRUE(r.words.empty());
}

// Both ways of running give the same results.
TEST(ShellwordsParse, CallingThreadMatchesWorker) {
  const Strings texts = {
      "FOO=1 sudo -u root BAR=2 nice make test | grep -v x; echo $(whoami)",
      "if", "", "echo hello > out.txt", Repeat("a;", 600), "bash -c \"$X\"", "x=1",
      "f() { ls; }; f | python3 -c 'print(1)'",
  };
  for (const std::string& text : texts) {
    Options inline_opt = Slow();
    inline_opt.on_calling_thread = true;
    EXPECT_EQ(Parse(text, inline_opt), Parse(text, Slow())) << text;
  }
}

TEST(ShellwordsParse, CommandWordFields) {
  Result r = Parse("FOO=1 sudo -u root BAR=2 nice make test | grep -v x; echo $(whoami)");
  ASSERT_EQ(r.status, "ok");
  ASSERT_EQ(r.words.size(), 4u);
  const auto& make = r.words[0];
  EXPECT_EQ(make.prog, "make");
  EXPECT_EQ(make.argv, Strings{"test"});
  EXPECT_EQ(make.wrappers, (Strings{"sudo", "nice"}));
  EXPECT_EQ(make.env, (Strings{"FOO=1", "BAR=2"}));
  EXPECT_EQ(make.origin, "top");
  EXPECT_EQ(make.pipe, 1);
  EXPECT_EQ(make.stage, 1);
  const auto& grep = r.words[1];
  EXPECT_EQ(grep.prog, "grep");
  EXPECT_EQ(grep.origin, "pipe_rhs");
  EXPECT_EQ(grep.stage, 2);
  EXPECT_TRUE(grep.env.empty());
  EXPECT_EQ(r.words[2].prog, "whoami");
  EXPECT_EQ(r.words[2].origin, "subst");
  EXPECT_EQ(r.words[2].depth, 1);
  EXPECT_EQ(r.words[2].pipe, 0);
  EXPECT_EQ(r.words[3].prog, "echo");
  EXPECT_EQ(r.words[3].argv, Strings{std::string(kDynMarker)});
}

TEST(ShellwordsParse, FoldCase) {
  struct Case {
    std::string text;
    bool fold;
    std::string prog;
  };
  const std::vector<Case> cases = {
      {"'C:\\Tools\\Git.EXE' status", true, "git"},
      {"'C:\\Tools\\Git.EXE' status", false, "Git.EXE"},
      {"./bin/", false, "./bin/"},
      {"/usr/bin/ÉCHO.exe", true, "écho"},
      {".exe", true, ""},
  };
  for (const Case& c : cases) {
    Result r = Parse(c.text, Options{.fold_case = c.fold});
    ASSERT_EQ(r.words.size(), 1u) << c.text;
    EXPECT_EQ(r.words[0].prog, c.prog) << c.text;
  }
}

TEST(ShellwordsParse, MalformedInputGivesAStatus) {
  const Strings cases = {
      "if",         "fi",         "echo \"",      "echo '",       "$(",         "((",
      "case x in",  "a |",        "a &&",         "{ ls",         "ls )",       "for i in; do",
      "<<",         "ec\\",       "$((1+))",      "${x",          "`",          "a >",
      std::string("ls\0-la", 6), "\xff\xfe\xfd", "f() {",        "[[ -f",      "coproc",
      "x=(",        "!",          ";;",           "&",            "|",          "time |",
  };
  for (const std::string& text : cases) {
    Result r = Parse(text, Slow());
    EXPECT_TRUE(r.status == "parse_failed" || r.status == "ok" || r.status == "no_program" ||
                r.status == "capped")
        << text << " -> " << r.status;
    EXPECT_EQ(r.sha256, CommandHash(text));
  }
  EXPECT_EQ(Parse("if", Slow()).status, "parse_failed");
  EXPECT_EQ(Parse("$(", Slow()).status, "parse_failed");
}

TEST(ShellwordsParse, RandomShellLikeBytesNeverCrash) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab $(){}[]|&;<>'\"\\`#=!*?~\n\t-01e:+@";
  for (int i = 0; i < 2000; ++i) {
    std::string text(1 + rng() % 60, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    Result r = Parse(text, Slow());
    EXPECT_FALSE(r.status.empty()) << text;
    EXPECT_EQ(r.sha256.size(), 64u);
  }
}

TEST(ShellwordsParse, ConcurrentCallsAreIndependent) {
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 50; ++i) {
        std::string text = "cmd" + std::to_string(t) + " " + std::to_string(i) + " | wc -l";
        Result r = Parse(text, Slow());
        if (r.status != "ok" || r.words.size() != 2 || r.words[0].prog != "cmd" + std::to_string(t)) {
          ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace tovra::shellwords
