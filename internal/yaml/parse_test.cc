#include "internal/yaml/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace tovra::yaml {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const Node& Root(const Stream& s, size_t doc = 0) { return *s.documents.at(doc).root(); }

std::string_view Span(const Stream& s, const Node& n) {
  return std::string_view(s.text).substr(n.start.offset, n.end.offset - n.start.offset);
}

// The value of a top-level key of the first document.
const Node* Top(const Stream& s, std::string_view key) {
  const Node& root = Root(s);
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    if (root.children[i]->value == key) return root.children[i + 1];
  }
  return nullptr;
}

TEST(ParseTest, NodesKnowWhereTheyWereWritten) {
  const std::string text =
      "# head\n"
      "plain: abc   # right\n"
      "dq: \"x\\ny\"\n"
      "sq: 'it''s'\n"
      "anch: &A !!str |-\n"
      "  block\n"
      "\n"
      "ali: *A\n"
      "empty:\n"
      "flow: [1, {k: v}]\n"
      "nested:\n"
      "  - a\n"
      "  - b: c\n";
  auto s = ParseStream(text);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->documents.size(), 1u);
  const Node& root = Root(*s);
  EXPECT_TRUE(root.IsMapping());
  EXPECT_EQ(root.style, Style::kBlock);
  EXPECT_EQ(root.line(), 2);

  struct Case {
    std::string key;
    std::string span;
    Style style;
    std::string tag;
    std::string value;
    int line, column;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", Style::kPlain, "!!str", "abc", 2, 8},
      {"dq", "\"x\\ny\"", Style::kDoubleQuoted, "!!str", "x\ny", 3, 5},
      {"sq", "'it''s'", Style::kSingleQuoted, "!!str", "it's", 4, 5},
      {"anch", "&A !!str |-\n  block\n\n", Style::kLiteral, "!!str", "block", 5, 7},
      {"ali", "*A", Style::kPlain, "", "A", 8, 6},
      {"empty", "", Style::kPlain, "!!null", "", 9, 7},
      {"flow", "[1, {k: v}]", Style::kFlow, "!!seq", "", 10, 7},
      {"nested", "- a\n  - b: c", Style::kBlock, "!!seq", "", 12, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Node* n = Top(*s, c.key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(Span(*s, *n), c.span);
    EXPECT_EQ(n->style, c.style);
    EXPECT_EQ(n->tag, c.tag);
    EXPECT_EQ(n->value, c.value);
    EXPECT_EQ(n->line(), c.line);
    EXPECT_EQ(n->column(), c.column);
  }
  const Node* anch = Top(*s, "anch");
  EXPECT_EQ(anch->anchor, "A");
  EXPECT_TRUE(anch->tag_explicit);
  EXPECT_EQ(text[anch->value_start.offset], '|');
  const Node* ali = Top(*s, "ali");
  ASSERT_TRUE(ali->IsAlias());
  EXPECT_EQ(ali->target, anch);
  EXPECT_EQ(FollowAlias(ali), anch);
  // The empty value sits just after its ":".
  EXPECT_EQ(text[Top(*s, "empty")->start.offset - 1], ':');
}

TEST(ParseTest, PlainScalarsResolveByTheCoreSchema) {
  auto s = ParseStream("[~, null, true, False, 12, 0x1F, 1.5, .inf, 2001-12-14, <<, \"12\", abc, 08]");
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<std::string> tags;
  for (const Node* n : Root(*s).children) tags.push_back(n->tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"!!null", "!!null", "!!bool", "!!bool", "!!int",
                                            "!!int", "!!float", "!!float", "!!timestamp",
                                            "!!merge", "!!str", "!!str", "!!float"}));
}

TEST(ParseTest, ExplicitTagsAreShortened) {
  auto s = ParseStream(
      "%TAG !e! tag:example.com,2000:\n---\n"
      "a: !!int 1\nb: !e!foo x\nc: !<tag:yaml.org,2002:str> y\nd: !local z\ne: ! 5\n");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Top(*s, "a")->tag, "!!int");
  EXPECT_EQ(Top(*s, "b")->tag, "tag:example.com,2000:foo");
  EXPECT_EQ(Top(*s, "c")->tag, "!!str");
  EXPECT_EQ(Top(*s, "d")->tag, "!local");
  EXPECT_EQ(Top(*s, "e")->tag, "!!int");
  EXPECT_FALSE(Top(*s, "e")->tag_explicit);
  EXPECT_TRUE(s->documents[0].explicit_start());
}

TEST(ParseTest, DocumentsOfAStream) {
  auto s = ParseStream("a: 1\n---\n- x\n--- ~\n---\n");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->documents.size(), 4u);
  EXPECT_FALSE(s->documents[0].explicit_start());
  EXPECT_TRUE(Root(*s, 1).IsSequence());
  EXPECT_EQ(s->documents[1].start().line, 2);
  EXPECT_TRUE(Root(*s, 2).IsNull());
  EXPECT_TRUE(Root(*s, 3).IsNull());

  for (std::string_view none : {"", "   \n", "# only a comment\n"}) {
    auto e = ParseStream(none);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_TRUE(e->documents.empty()) << none;
  }
}

TEST(ParseTest, ReaderStopsAtTheFirstBadDocument) {
  Reader reader("a: 1\n---\nb: \"open\n");
  auto first = reader.Next();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->root()->IsMapping());
  auto second = reader.Next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "yaml: line 3: double-quoted scalar without closing quote");
  EXPECT_FALSE(reader.Next());

  // The first document alone reads without looking at the broken one.
  auto only = ParseFirst("a: 1\n---\nb: \"open\n");
  ASSERT_TRUE(only) << only.error().Text();
  EXPECT_EQ(only->documents.size(), 1u);
}

TEST(ParseTest, SyntaxErrorsCarryOneBasedLines) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a: 1\nb: c: d\n", "yaml: line 2: "},
      {"a: 'x\n", "yaml: line 1: single-quoted scalar without closing quote"},
      {"a: *nope\n", "yaml: line 1: unknown anchor 'nope' referenced"},
      {"a: &a [*a]\n", "yaml: line 1: anchor 'a' value contains itself"},
  };
  for (const Case& c : cases) {
    auto s = ParseStream(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_THAT(s.error().Text(), StartsWith(c.error)) << c.text;
  }
}

TEST(ParseTest, DiagnosticsNeverReachStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  int saved = ::dup(2);
  ::dup2(fds[1], 2);
  for (std::string_view bad : {"a: \"open\n", "a: b: c\n", "[1, 2\n", "x: \"\\q\"\n", "- a\nb: 1\n"}) {
    EXPECT_FALSE(ParseStream(bad)) << bad;
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  char buf[256];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_LE(n, 0) << std::string(buf, n > 0 ? n : 0);
}

TEST(ParseTest, DuplicateKeysAreRefusedUnlessAllowed) {
  const std::string text = "token: a\nother: 1\ntoken: b\n";
  auto s = ParseStream(text);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "yaml: line 3: mapping key \"token\" already defined at line 1");
  // Nested mappings, quoted spellings and flow style are checked as well.
  EXPECT_FALSE(ParseStream("a:\n  x: 1\n  \"x\": 2\n"));
  EXPECT_FALSE(ParseStream("{x: 1, x: 2}"));
  // The same text with another type is another key.
  EXPECT_TRUE(ParseStream("1: a\n\"1\": b\n"));

  ParseOptions allow;
  allow.allow_duplicate_keys = true;
  auto ok = ParseStream(text, allow);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Root(*ok).children.size(), 6u);
}

TEST(ParseTest, DeepNestingIsRefused) {
  const std::string flow = std::string(100000, '[') + std::string(100000, ']');
  auto s = ParseStream(flow);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "yaml: line 1: the document nests deeper than 64 levels");

  std::string block;
  for (int i = 0; i < 100; ++i) block += std::string(i, ' ') + "k:\n";
  EXPECT_THAT(ParseStream(block).error().Text(), HasSubstr("nests deeper than 64 levels"));

  const std::string ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(ParseStream(ok));
  ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_FALSE(ParseStream("a: {b: [c]}", shallow));
  EXPECT_TRUE(ParseStream("a: {b: c}", shallow));
}

TEST(ParseTest, AliasBombIsRefusedNotExpanded) {
  const std::string laughs =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n"
      "b: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
      "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
      "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
      "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
      "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e]\n"
      "g: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f]\n"
      "h: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g]\n"
      "i: &i [*h,*h,*h,*h,*h,*h,*h,*h,*h]\n";
  auto s = ParseStream(laughs);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("document contains excessive aliasing"));
  EXPECT_THAT(s.error().Text(), StartsWith("yaml: line "));

  // Ordinary reuse of an anchor stays well inside the bound.
  auto ok = ParseStream("base: &b {x: 1, y: 2}\none: *b\ntwo: *b\n");
  ASSERT_TRUE(ok) << ok.error().Text();
}

TEST(ParseTest, TextLibfyamlWouldCutShortIsRefused) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string("a: 1\n\0token: x\n", 15), "yaml: line 2: control characters are not allowed"},
      {"a: 1\nb: \xff\xfe x\n", "yaml: line 2: invalid UTF-8 byte sequence"},
      {"a: x\x01y\n", "yaml: line 1: control characters are not allowed"},
      {"a: x\x7fy\n", "yaml: line 1: control characters are not allowed"},
      {"a: 1\nb: x\xc2\x90y\n", "yaml: line 2: control characters are not allowed"},
  };
  for (const Case& c : cases) {
    auto s = ParseStream(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
  }
  // Tabs, carriage returns, NEL and other printable Unicode are fine.
  EXPECT_TRUE(ParseStream("a: \"x\ty\"\r\nb: \xc2\x85\xe2\x80\xa8\xf0\x9f\x98\x80\n"));
}

TEST(ParseTest, ByteOrderMarks) {
  auto utf8 = ParseStream("\xEF\xBB\xBF" "a: 1\n");
  ASSERT_TRUE(utf8) << utf8.error().Text();
  EXPECT_EQ(Root(*utf8).children[0]->start.offset, 3u);

  // UTF-16 text is read in its UTF-8 form; positions refer to that form.
  const std::string le("\xFF\xFE" "a\0:\0 \0\xE9\0\n\0", 12);
  auto s = ParseStream(le);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->text, "a: \xC3\xA9\n");
  EXPECT_EQ(Root(*s).children[1]->value, "\xC3\xA9");
}

TEST(ParseTest, CommentsWhenAsked) {
  ParseOptions opts;
  opts.comments = true;
  auto s = ParseStream("# about the token\ntoken: abc # the right one\n", opts);
  ASSERT_TRUE(s) << s.error().Text();
  const Node& root = Root(*s);
  EXPECT_EQ(root.children[0]->comment_top, "about the token");
  EXPECT_EQ(root.children[1]->comment_right, "the right one");
}

TEST(Utf8TextTest, Forms) {
  EXPECT_EQ(Utf8Text("plain"), "plain");
  EXPECT_EQ(Utf8Text("\xEF\xBB\xBFx"), "x");
  EXPECT_EQ(Utf8Text(std::string("\xFE\xFF\0x\xD8\x3D\xDE\x00", 8)), "x\xF0\x9F\x98\x80");
  // Unpaired surrogate and trailing odd byte.
  EXPECT_EQ(Utf8Text(std::string("\xFF\xFE\x00\xD8x\0y", 7)), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace tovra::yaml
