#include "internal/argvmask/tokenize.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/argvmask/markers.h"

namespace tovra::argvmask {
namespace {

std::vector<std::vector<std::string>> Values(const Tokens& t) {
  std::vector<std::vector<std::string>> out;
  for (const auto& seg : t.segments) {
    out.emplace_back();
    for (const ShellWord& w : seg) out.back().push_back(w.val);
  }
  return out;
}

using Segs = std::vector<std::vector<std::string>>;

TEST(TokenizeTest, RangesAndContexts) {
  // a"b\$c"'d': ten bytes, one word.
  const std::string line = std::string("a\"b\\$c\"'d'");
  ASSERT_EQ(line.size(), 10u);
  Tokens t = TokenizeShellOpen(line);
  ASSERT_EQ(t.segments.size(), 1u);
  ASSERT_EQ(t.segments[0].size(), 1u);
  const ShellWord& w = t.segments[0][0];
  EXPECT_EQ(w.start, 0u);
  EXPECT_EQ(w.end, 10u);
  EXPECT_EQ(w.val, "ab$cd");
  EXPECT_EQ(w.src_s, (std::vector<std::size_t>{0, 2, 3, 5, 8}));
  EXPECT_EQ(w.src_e, (std::vector<std::size_t>{1, 3, 5, 6, 9}));
  EXPECT_EQ(w.ctx, (std::vector<std::uint8_t>{0, 2, 2, 2, 1}));
  EXPECT_FALSE(w.bad);
  EXPECT_EQ(t.open, -1);
}

TEST(TokenizeTest, RedirectionWords) {
  // Each word of a segment, with "r:" before the ones that belong to a
  // redirection rather than to the command's arguments.
  auto marked = [](std::string_view line) {
    Segs out;
    for (const auto& seg : TokenizeShellOpen(line).segments) {
      out.emplace_back();
      for (const ShellWord& w : seg) out.back().push_back((w.redir ? "r:" : "") + w.val);
    }
    return out;
  };
  struct Case {
    std::string line;
    Segs want;
  };
  const std::vector<Case> cases = {
      {"cmd > out a", {{"cmd", "r:out", "a"}}},
      {"cmd >out >> log < in a", {{"cmd", "r:out", "r:log", "r:in", "a"}}},
      {"cmd<in", {{"cmd", "r:in"}}},
      {"cmd 2>/dev/null a", {{"cmd", "r:2", "r:/dev/null", "a"}}},
      {"cmd 2>&1 a", {{"cmd", "r:2"}, {"1", "a"}}},
      {"cmd a2>x", {{"cmd", "a2", "r:x"}}},
      {"cmd <<< 'text' a", {{"cmd", "r:text", "a"}}},
      {"cmd <<EOF a\nbody\nEOF\nnext", {{"cmd", "r:EOF", "a"}, {"next"}}},
      {"cmd > ; next", {{"cmd"}, {"next"}}},
      {"cmd --token=<tovra:masked:argv-flag> a", {{"cmd", "--token=<tovra:masked:argv-flag>", "a"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(marked(c.line), c.want) << c.line;
}

TEST(TokenizeTest, SegmentsAndOpenPositions) {
  struct Case {
    std::string line;
    Segs want;
    long open;
  };
  const std::vector<Case> cases = {
      {"a;b", {{"a"}, {"b"}}, -1},
      {"a && b", {{"a"}, {"b"}}, -1},
      {"a | b", {{"a"}, {"b"}}, -1},
      {"a ;; b", {{"a"}, {"b"}}, -1},
      {std::string("a\0b", 3), {{"a"}, {"b"}}, -1},
      {"echo $(id", {{"echo", "$"}, {"id"}}, 6},
      {"echo `id", {{"echo"}, {"id"}}, 5},
      {"echo (a) b", {{"echo"}, {"a"}, {"b"}}, -1},
      {"cmd 2>&1 x", {{"cmd", "2"}, {"1", "x"}}, -1},
      {"a\\\nb", {{"ab"}}, -1},
      {"echo a$IFS{b}", {{"echo", "a", "{b}"}}, -1},
      {"echo ${IFS", {{"echo"}}, -1},
      {"x=\"$(printf 'a)')\"", {{"x=$(printf 'a)')"}}, -1},
      {"--token=" + Tok("flag") + " x", {{"--token=" + Tok("flag"), "x"}}, -1},
      {"a<" + std::string(kTokPrefix), {{"a", std::string(kTokPrefix).substr(1)}}, -1},
  };
  for (const Case& c : cases) {
    Tokens t = TokenizeShellOpen(c.line);
    EXPECT_EQ(Values(t), c.want) << c.line;
    EXPECT_EQ(t.open, c.open) << c.line;
  }
}

TEST(TokenizeTest, MarkerWordIsBare) {
  Tokens t = TokenizeShellOpen("--token=" + Tok("flag"));
  ASSERT_EQ(t.segments.size(), 1u);
  const ShellWord& w = t.segments[0][0];
  for (std::size_t i = 0; i < w.val.size(); ++i) {
    EXPECT_EQ(w.ctx[i], kBare);
    EXPECT_EQ(w.src_e[i] - w.src_s[i], 1u);
  }
}

TEST(TokenizeTest, UnterminatedQuoteIsBad) {
  Tokens t = TokenizeShellOpen("echo 'abc");
  ASSERT_EQ(Values(t), (Segs{{"echo", "abc"}}));
  const ShellWord& w = t.segments[0][1];
  EXPECT_TRUE(w.bad);
  EXPECT_EQ(w.ctx, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_EQ(w.end, 9u);
  EXPECT_TRUE(TokenizeShellOpen("echo \"abc").segments[0][1].bad);
  EXPECT_TRUE(TokenizeShellOpen("echo $'abc").segments[0][1].bad);
  EXPECT_TRUE(TokenizeShellOpen("echo \"$(id\"").segments[0][1].bad);
}

TEST(TokenizeTest, HereDocuments) {
  struct Case {
    std::string line;
    Segs want;
  };
  const std::string body = std::string("pass") + "word=" + "s3cr" + "et";
  const std::vector<Case> cases = {
      {"cat <<EOF\n" + body + "\nEOF\nls", {{"cat", "EOF"}, {"ls"}}},
      {"cat <<'EOF'\n" + body + "\nEOF\nls", {{"cat", "EOF"}, {"ls"}}},
      {"cat <<\"E\"OF\n" + body + "\nEOF\nls", {{"cat", "EOF"}, {"ls"}}},
      {"cat <<-EOF\n\t" + body + "\n\tEOF\nls", {{"cat", "EOF"}, {"ls"}}},
      {"cat <<<x\n" + body, {{"cat", "x"}, {body}}},
      {"cat <<A <<B\n1\nA\n2\nB\nls", {{"cat", "A", "B"}, {"ls"}}},
      {"cat <<EOF\nnever closed", {{"cat", "EOF"}}},
      {"x=$(cat <<EOF\n)\nEOF\n)", {{"x=$"}, {"cat", "EOF"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Values(TokenizeShellOpen(c.line)), c.want) << c.line;
  // A here-document inside a substitution in double quotes: its body may
  // hold the closing parenthesis.
  Tokens t = TokenizeShellOpen("x=\"$(cat <<EOF\n)\nEOF\n)\"");
  ASSERT_EQ(t.segments.size(), 1u);
  EXPECT_FALSE(t.segments[0][0].bad);
}

TEST(TokenizeTest, Comments) {
  Tokens t = TokenizeShellOpen("ls # note\necho a#b #\n#x");
  EXPECT_EQ(t.comments, (std::vector<Range>{{4, 9}, {22, 23}}));
  EXPECT_EQ(Values(t), (Segs{{"ls"}, {"echo", "a#b"}}));
}

TEST(TokenizeTest, AnsiCQuotes) {
  Tokens t = TokenizeShellOpen("$'\\x41\\101\\u00e9\\q'");
  ASSERT_EQ(t.segments.size(), 1u);
  const ShellWord& w = t.segments[0][0];
  EXPECT_EQ(w.val, "AA\xC3\xA9q");
  EXPECT_EQ(w.src_s, (std::vector<std::size_t>{2, 6, 10, 10, 16}));
  EXPECT_EQ(w.src_e, (std::vector<std::size_t>{6, 10, 16, 16, 18}));
  struct Case {
    std::string src, val;
  };
  const std::vector<Case> cases = {
      {"$'a\\tb\\n'", "a\tb\n"},
      {"$'\\e\\cA!'", "  !"},
      {"$'\\xg'", "\\xg"},
      {"$'\\U110000'", "\xEF\xBF\xBD"},
      {"$'\\ud800'", "\xEF\xBF\xBD"},
      {"$'\\777'", "\xFF"},
      {"$'\\'\\\\'", "'\\"},
      {"$\"x\"", "x"},
  };
  for (const Case& c : cases) {
    Tokens tc = TokenizeShellOpen(c.src);
    ASSERT_EQ(tc.segments.size(), 1u) << c.src;
    EXPECT_EQ(tc.segments[0][0].val, c.val) << c.src;
  }
}

TEST(TokenizeTest, FieldSeparators) {
  struct Case {
    std::string rest;
    std::size_t want;
  };
  const std::vector<Case> lens = {{"$IFS", 4},      {"$IFS x", 4},    {"$IFSX", 0}, {"${IFS}", 6},
                                  {"${IFS:-x}", 9}, {"${IFSX}", 0},   {"$HOME", 0}, {"${IFS", 5}};
  for (const Case& c : lens) EXPECT_EQ(IfsExpansionLen(c.rest), c.want) << c.rest;
  EXPECT_EQ(AssignedIFS(TokenizeShellOpen("IFS=$'\\t' x")), "");
  EXPECT_EQ(AssignedIFS(TokenizeShellOpen("IFS=, x")), ",");
  EXPECT_EQ(AssignedIFS(TokenizeShellOpen("export IFS=,")), ",");
  EXPECT_EQ(AssignedIFS(TokenizeShellOpen("'IFS=,' x")), "");
  EXPECT_EQ(AssignedIFS(TokenizeShellOpen("IFS=$'\\x41'")), "A");
}

TEST(TokenizeTest, ReadsAsLine) {
  for (const char* s : {"a b", "a;b", "a|b", "$x", "'q'", "a\\b", "<x", "{a", "a\tb", "a\nb"})
    EXPECT_TRUE(ReadsAsLine(s)) << s;
  for (const char* s : {"abc", "a=b", "x:y@z", "a}b", "", "a,b"}) EXPECT_FALSE(ReadsAsLine(s)) << s;
}

}  // namespace
}  // namespace tovra::argvmask
