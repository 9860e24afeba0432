#include "internal/argvmask/shell_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/argvmask/markers.h"
#include "internal/argvmask/masker.h"
#include "internal/argvmask/test_values.h"

namespace tovra::argvmask {
namespace {

using testing::Pw;
using testing::T;

const std::string R(kRedacted);

struct LineCase {
  const char* name;
  std::string line;
  int depth;
  std::string want;
};

TEST(MaskShellLineTest, Table) {
  const std::string pw = Pw();
  const std::vector<LineCase> cases = {
      {"quoted value in place", "mysql --password=\"" + pw + "\" -h db", 0,
       "mysql --password=\"" + T("flag") + "\" -h db"},
      {"single-quoted next word", "tool --password '" + pw + "' x", 0, "tool --password '" + T("flag") + "' x"},
      {"escape in the value re-renders the word", "tool --password=hun\\ter2x", 0, "tool --password=" + T("flag")},
      {"ANSI-C value re-renders the word", "tool --password=$'ab\\x41'", 0, "tool --password=" + T("flag")},
      {"sh -c script masked inside its quotes", "sh -c 'curl -u bob:" + pw + " https://x' && ls", 0,
       "sh -c 'curl -u bob:" + T("userpass") + " https://x' && ls"},
      {"secret in a comment", "ls  # --password " + pw + "\nls", 0, "ls  # --password " + T("flag") + "\nls"},
      {"open substitution in a command line", "echo $(cat", 0, "echo $" + R},
      {"open substitution in a script", "echo $(cat", 1, "echo $(cat"},
      {"open construct swallows splices after it", "echo `tool --password " + pw, 0, "echo " + R},
      {"unterminated quote in a command line", "echo 'abc", 0, "echo " + R},
      {"unterminated quote in a script", "echo 'abc", 1, "echo 'abc"},
      {"unterminated quote with a secret in a script", "echo '--password=" + pw, 1, "echo " + R},
      {"field separator reassembles a secret", "IFS=,; tool --password," + pw, 0, R},
      {"field separator written as an escape", "IFS=$'\\x41'; tool --password " + pw, 0, R},
      {"brace budget exhausted in one segment", "echo {a..z}{a..z}{a..z}; tool --password " + pw, 0,
       R + " " + R + "; tool --password " + T("flag")},
      {"brace word that would show a secret", "tool --password {" + pw + ",x}", 0, "tool --password " + R},
      {"neighbour of an expanded flag", "tool --{x,password} " + pw, 0, "tool --{x,password} " + T("flag")},
      {"depth above six", "a b", 7, R},
      {"depth above six, nothing to read", "ab", 7, "ab"},
  };
  for (const LineCase& c : cases) {
    ShellMasked m = MaskShellLine(c.line, c.depth);
    EXPECT_EQ(m.line, c.want) << c.name;
    EXPECT_EQ(m.changed, c.want != c.line) << c.name;
  }
}

TEST(MaskShellLineTest, NoSecretComesBackByteForByte) {
  const std::string body = std::string("--pass") + "word " + Pw();
  const std::vector<std::string> lines = {
      "ls  -la\t'a  b' \"c $d\" | grep -v x && echo ok # fine\n",
      "cat <<EOF\n" + body + "\nEOF\nls",
      "IFS=$'\\x41'; ls -l",
      "echo (a) b; x=\"$(printf 'a)')\"",
  };
  for (const std::string& l : lines) {
    ShellMasked m = MaskShellLine(l, 0);
    EXPECT_FALSE(m.changed) << l;
    EXPECT_EQ(m.line, l);
  }
}

TEST(MaskShellLineTest, NestingDepthLimit) {
  auto wrap = [](int times) {
    std::string s = "echo hi";
    for (int i = 0; i < times; ++i) s = "sh -c " + ShellQuote(s);
    return s;
  };
  // Seven wraps put "echo hi" at depth 7 of a command line.
  ShellMasked deep = MaskShellLine(wrap(7), 0);
  EXPECT_TRUE(deep.changed);
  EXPECT_NE(deep.line.find(R), std::string::npos);
  EXPECT_FALSE(MaskShellLine(wrap(6), 0).changed);
  EXPECT_TRUE(MaskShellLine(wrap(6), 1).changed);
}

TEST(MaskShellLineTest, ThroughTheMasker) {
  Masker m;
  const std::string pw = Pw();
  EXPECT_EQ(m.Command("tool --{x,password} " + pw), R);  // braces widen the line
  EXPECT_EQ(m.Command("git clone https://bob:" + pw + "@h/x.git"),
            "git clone https://bob:" + T("userinfo") + "@h/x.git");
  EXPECT_EQ(m.Script("#!/bin/sh\nexport API_TOKEN=\"" + pw + "\"\necho $(date\n"),
            "#!/bin/sh\nexport API_TOKEN=\"" + T("env") + "\"\necho $(date\n");
  EXPECT_EQ(m.Command("IFS=$'\\x41'; tool --password " + pw), R);
}

TEST(MaskedSpansTest, Table) {
  struct Case {
    std::string raw, masked;
    std::vector<Range> want;
  };
  const std::vector<Case> cases = {
      {"same", "same", {}},
      {"--password=abc", "--password=" + T("flag"), {{11, 14}}},
      {"a:b c:d", "a:" + T("x") + " c:" + T("x"), {{2, 3}, {6, 7}}},
      {"k=ab", "k=" + T("x") + T("y"), {{2, 4}}},
      {"abcdef", "abXYef", {{2, 4}}},
      {"abc", "zzz" + T("x"), {{0, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskedSpans(c.raw, c.masked), c.want) << c.raw << " / " << c.masked;
}

TEST(CoverRawTest, Table) {
  const std::string pw = Pw();
  struct Case {
    const char* name;
    std::string raw, nested, raw_masking, candidate, want;
  };
  const std::vector<Case> cases = {
      {"candidate covers", "p=" + pw, "p=" + pw, "p=" + T("x"), "p=" + T("y"), "p=" + T("y")},
      {"candidate unchanged takes the raw masking", "p=" + pw, "p=" + pw, "p=" + T("x"), "p=" + pw, "p=" + T("x")},
      {"candidate hides less", "p=" + pw + " q=" + pw, "p=" + pw + " q=" + pw, "p=" + T("x") + " q=" + T("x"),
       "p=" + T("x") + " q=" + pw, R},
      {"nested candidate without the secret", "sh '" + pw + "'", "sh 'x'", "sh '" + T("x") + "'", "sh '" + T("y") + "'",
       "sh '" + T("y") + "'"},
      {"nested candidate still shows the secret", "sh '" + pw + "'", "sh 'x'", "sh '" + T("x") + "'",
       "echo " + pw, R},
      {"nested candidate shows a piece", "a " + pw + ";zz", "a x", "a " + T("x"), "hun" + T("y") + "zz", R},
      {"nested candidate keeps one-byte pieces", "a " + pw + ";z", "a x", "a " + T("x"), "z" + T("y"),
       "z" + T("y")},
  };
  for (const Case& c : cases) EXPECT_EQ(CoverRaw(c.raw, c.nested, c.raw_masking, c.candidate), c.want) << c.name;
}

TEST(QuotingTest, Table) {
  EXPECT_EQ(ShellQuote("abc/d:e=f@g.h_i+j,k%l-m"), "abc/d:e=f@g.h_i+j,k%l-m");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_TRUE(BareSafe("--p=" + T("flag")));
  EXPECT_FALSE(BareSafe("--p=<tovra:masked:argv-flag"));
  EXPECT_TRUE(SafeIn(kSingle, "a\"b"));
  EXPECT_FALSE(SafeIn(kSingle, "a'b"));
  EXPECT_FALSE(SafeIn(kDouble, "a$b"));
  EXPECT_FALSE(SafeIn(kAnsi, "a\\b"));
  EXPECT_TRUE(ReadsBackAs("'a b'", "a b"));
  EXPECT_FALSE(ReadsBackAs("a b", "a b"));
  EXPECT_FALSE(ReadsBackAs("'a", "a"));
}

}  // namespace
}  // namespace tovra::argvmask
