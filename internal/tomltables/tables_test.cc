#include "internal/tomltables/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::tomltables {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Variant kKimi{"kimi", "hooks", {"event", "command", "timeout"}, std::vector<std::string>{"event", "matcher", "command", "timeout"}};
const Variant kWhale{"codewhale", "hooks.hooks", {"name", "event", "command", "timeout_secs"}, std::nullopt};

Table Ours() { return {{"event", "PreToolUse"}, {"command", Literal{"/opt/tovra-hook --platform kimi"}}, {"timeout", std::int64_t{15}}}; }
const std::string kOursText = "[[hooks]]\nevent = \"PreToolUse\"\ncommand = '/opt/tovra-hook --platform kimi'\ntimeout = 15\n";

TEST(Parse, Refusals) {
  struct Case {
    std::string doc, want;
  };
  const std::vector<Case> cases = {
      {"hooks = [ { event = 'x' } ]\n", "tomltables: array is not written as array-of-tables headers: 0 [[hooks]] headers, 1 decoded tables"},
      {"[hooks]\nevent = 'x'\n", "tomltables: array is not written as array-of-tables headers: hooks is not an array"},
      {"hooks = [1, 2]\n", "hooks holds a non-table element"},
      {"[[\"hooks\"]]\nevent = 'x'\n", "0 [[hooks]] headers, 1 decoded tables"},
      {"x = \"\"\"\n[[hooks]]\n\"\"\"\n", "1 [[hooks]] headers but no decoded array"},
      {"a = [\n[[hooks]]\n", "tomltables: "},
  };
  for (const auto& c : cases) {
    auto d = Parse(c.doc, kKimi);
    ASSERT_FALSE(d) << c.doc;
    EXPECT_THAT(d.error().Text(), HasSubstr(c.want)) << c.doc;
  }
  EXPECT_TRUE(Is(Parse("[hooks]\n", kKimi).error(), kErrNotArrayOfTables));
}

TEST(Parse, SpansCoverHeaderKeysAndTrailingLines) {
  const std::string doc = "title = 'x'\n\n[[hooks]]   # ours\nevent = 'a'\n\n# note\n[other]\nk = 1\n[[hooks]]\nevent = 'b'";
  auto d = Parse(doc, kKimi);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Tables().size(), 2u);
  EXPECT_EQ(doc.substr(d->Tables()[0].start, d->Tables()[0].end - d->Tables()[0].start),
            "[[hooks]]   # ours\nevent = 'a'\n\n# note\n");
  EXPECT_EQ(String(d->Tables()[1].table.at("event")), "b");
  EXPECT_EQ(d->Tables()[1].end, doc.size());
}

TEST(Append, ExactBytes) {
  struct Case {
    std::string name, doc, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", kOursText},
      {"whitespace only", "  \n", "  \n" + kOursText},
      {"no final line feed", "model = 'x'", "model = 'x'\n\n" + kOursText},
      {"final line feed", "model = 'x'\n", "model = 'x'\n\n" + kOursText},
      {"crlf kept before", "model = 'x'\r\n", "model = 'x'\r\n\n" + kOursText},
  };
  for (const auto& c : cases) {
    auto d = Parse(c.doc, kKimi);
    ASSERT_TRUE(d) << c.name;
    auto a = d->Append(Ours());
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    EXPECT_EQ(a->text, c.want) << c.name;
    EXPECT_EQ(a->old_length, c.doc.size()) << c.name;
  }
}

TEST(Replace, ExactBytes) {
  struct Case {
    std::string name, doc;
    int index;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank line between kept", "[[hooks]]\nevent = 'old'\n\n[[hooks]]\nevent = 'b'\n", 0,
       kOursText + "\n[[hooks]]\nevent = 'b'\n"},
      // The comment before the next header belongs to the next table: kept.
      {"comment before next header kept", "[[hooks]]\nevent = 'old'\n\n# the user's own\n[[hooks]]\nevent = 'b'\n", 0,
       kOursText + "\n# the user's own\n[[hooks]]\nevent = 'b'\n"},
      {"comment inside replaced", "[[hooks]]\n# inside\nevent = 'old'\ncommand = 'x'\n", 0, kOursText},
      {"last table without final line feed", "a = 1\n\n[[hooks]]\nevent = 'old'", 0, "a = 1\n\n" + kOursText},
      {"crlf file", "[[hooks]]\r\nevent = 'old'\r\n\r\n[x]\r\n", 0, kOursText + "\r\n[x]\r\n"},
  };
  for (const auto& c : cases) {
    auto d = Parse(c.doc, kKimi);
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    auto r = d->Replace(c.index, Ours());
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  auto d = Parse("[[hooks]]\nevent = 'a'\n", kKimi);
  EXPECT_EQ(d->Replace(1, Ours()).error().Text(), "tomltables: no table 1 (have 1)");
  EXPECT_EQ(d->Replace(-1, Ours()).error().Text(), "tomltables: no table -1 (have 1)");
}

TEST(Render, KeysValuesAndRefusals) {
  EXPECT_EQ(*kKimi.Render(Ours()), kOursText);
  auto t = Ours();
  t["matcher"] = std::string("Bash");
  EXPECT_EQ(kKimi.Render(t).error().Text(), "tomltables: key \"matcher\" is not one of the kimi keys [event command timeout]");
  t = Ours();
  t.erase("timeout");
  EXPECT_EQ(kKimi.Render(t).error().Text(), "tomltables: kimi table is missing key \"timeout\"");
  t = Ours();
  t["command"] = Literal{"it's"};
  EXPECT_EQ(kKimi.Render(t).error().Text(), "tomltables: key \"command\": value \"it's\" cannot be a TOML literal string");
  const Variant f{"f", "h", {"a", "b", "c", "d"}, std::nullopt};
  EXPECT_EQ(*f.Render({{"a", 15.0}, {"b", 0.5}, {"c", 1e21}, {"d", false}}),
            "[[h]]\na = 15.0\nb = 0.5\nc = 1000000000000000000000.0\nd = false\n");
  EXPECT_THAT(f.Render({{"a", Other{"list"}}, {"b", true}, {"c", true}, {"d", true}}).error().Text(),
              HasSubstr("unsupported value type list"));
}

TEST(Parse, OtherValuesCarryTheirKind) {
  auto d = Parse(
      "[[hooks]]\na = [1]\nb = { x = 1 }\nc = 1979-05-27\nd = 07:32:00\ne = 1979-05-27T07:32:00Z\n"
      "f = 1979-05-27T07:32:00\n",
      kKimi);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Tables().size(), 1u);
  const Table& t = d->Tables()[0].table;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "list"}, {"b", "table"}, {"c", "local date"}, {"d", "local time"}, {"e", "date-time"}, {"f", "date-time"},
  };
  for (const auto& [key, kind] : want) {
    ASSERT_TRUE(t.contains(key)) << key;
    ASSERT_TRUE(std::holds_alternative<Other>(t.at(key))) << key;
    EXPECT_EQ(std::get<Other>(t.at(key)).type, kind) << key;
  }
  const Variant one{"one", "hooks", {"e"}, std::nullopt};
  EXPECT_EQ(one.Render({{"e", t.at("e")}}).error().Text(), "tomltables: key \"e\": unsupported value type date-time");
}

TEST(BasicString, Escapes) {
  EXPECT_EQ(BasicString("a\"b\\c\t\n\r\b\f\x1b\x7f\xff"), "\"a\\\"b\\\\c\\t\\n\\r\\b\\f\\u001B\\u007F\uFFFD\"");
  EXPECT_TRUE(LiteralOK("a\tb"));
  for (const char* bad : {"it's", "a\nb", "a\x7f"}) EXPECT_FALSE(LiteralOK(bad)) << bad;
}

TEST(EqualAndArmed, Table) {
  auto d = Parse("[[hooks]]\nevent = \"PreToolUse\"\ncommand = \"/opt/tovra-hook --platform kimi\"\ntimeout = 15\n", kKimi);
  ASSERT_TRUE(d);
  EXPECT_TRUE(kKimi.Equal(d->Tables()[0].table, Ours()));
  auto m = Parse("[[hooks]]\nevent = \"PreToolUse\"\nmatcher = \"x\"\ncommand = \"/opt/tovra-hook --platform kimi\"\ntimeout = 15\n", kKimi);
  ASSERT_TRUE(m);
  EXPECT_FALSE(kKimi.Equal(m->Tables()[0].table, Ours()));
  EXPECT_TRUE(kKimi.SectionArmed(m->Tables()).armed);
  auto f = Parse("[[hooks]]\nevent = 'x'\nzeta = 1\nalpha = 2\n", kKimi);
  const auto armed = kKimi.SectionArmed(f->Tables());
  EXPECT_FALSE(armed.armed);
  EXPECT_THAT(armed.foreign, ElementsAre("alpha", "zeta"));
  auto w = Parse("[[hooks.hooks]]\nname = 'n'\n", kWhale);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->Tables().size(), 1u);
  EXPECT_EQ(Float(std::int64_t{3}).first, 3.0);
  EXPECT_FALSE(Int(std::string("3")).second);
}

}  // namespace
}  // namespace tovra::tomltables
