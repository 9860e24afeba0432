#include "internal/yamlhooks/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::yamlhooks {
namespace {

using ::testing::HasSubstr;

Entry Ours() { return Entry{{{"command", std::string("x")}, {"timeout", std::int64_t{20}}}}; }
const std::string kBlock = "hooks:\n  PreToolUse:\n    - command: 'x'\n      timeout: 20\n";

// A hook command quoting its program for /bin/sh reads back unchanged.
TEST(Render, ValueWithASingleQuoteReadsBack) {
  const Entry e{{{"command", std::string("'/a/it'\\''s/tovra-hook' --x")}}};
  auto text = Render({{"E", e}});
  ASSERT_TRUE(text.has_value());
  auto doc = Parse(*text);
  ASSERT_TRUE(doc.has_value()) << *text;
  auto items = doc->Entries("E");
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].has_value());
  EXPECT_TRUE(e.Equal(*items[0])) << *text;
}

TEST(Render, FreshBlockAndValues) {
  EXPECT_EQ(*Render({{"PreToolUse", Ours()}}), kBlock);
  EXPECT_EQ(SingleQuoted("it's"), "'it''s'");
  EXPECT_EQ(DoubleQuoted(R"('a b'\''c' "d" e\f)"), R"("'a b'\\''c' \"d\" e\\f")");
  EXPECT_EQ(Render({{"E", Entry{{{"c", std::string("a\nb")}}}}}).error().Text(),
            "yamlhooks: a value with a line break is not rendered: \"a\\nb\"");
  EXPECT_EQ(Render({{"E", Entry{}}}).error().Text(), "yamlhooks: empty entry");
  EXPECT_EQ(Render({{"E", Entry{{{"c", 1.5}}}}}).error().Text(), "yamlhooks: unsupported value type float");
}

TEST(Value, TypeNamesArePlainWords) {
  using K = Value::Kind;
  const std::vector<std::pair<K, std::string>> cases = {
      {K::kNull, "null"}, {K::kString, "string"}, {K::kInt, "integer"},          {K::kFloat, "float"},
      {K::kBool, "bool"}, {K::kList, "list"},     {K::kMap, "map"}, {K::kOtherMap, "map with non-string keys"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(Value{.kind = kind}.TypeName(), name);
}

TEST(Append, ExactBytes) {
  struct Case {
    std::string name, doc, want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", kBlock},
      {"comment only", "# settings\n", "# settings\n" + kBlock},
      {"no hooks key, crlf", "model: x\r\n", "model: x\r\nhooks:\r\n  PreToolUse:\r\n    - command: 'x'\r\n      timeout: 20\r\n"},
      {"no final line feed", "model: x", "model: x\n" + kBlock},
      {"empty hooks then a key", "hooks:\nmodel: x\n", "hooks:\n  PreToolUse:\n    - command: 'x'\n      timeout: 20\nmodel: x\n"},
      {"new event under hooks", "hooks:\n  Stop:\n    - command: 'y'\nmodel: x\n",
       "hooks:\n  Stop:\n    - command: 'y'\n  PreToolUse:\n    - command: 'x'\n      timeout: 20\nmodel: x\n"},
      {"event with empty value", "hooks:\n  PreToolUse:\nmodel: x\n",
       "hooks:\n  PreToolUse:\n    - command: 'x'\n      timeout: 20\nmodel: x\n"},
      {"item appended above a comment", "hooks:\n  PreToolUse:\n  - command: 'mine'\n  # keep me here\nother: 1\n",
       "hooks:\n  PreToolUse:\n  - command: 'mine'\n  - command: 'x'\n    timeout: 20\n  # keep me here\nother: 1\n"},
  };
  for (const auto& c : cases) {
    auto d = Parse(c.doc);
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    auto got = d->Append("PreToolUse", Ours());
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Append, Refusals) {
  struct Case {
    std::string doc, want;
  };
  const std::vector<Case> cases = {
      {"hooks: {}\n", "hooks layout this writer cannot extend without reformatting: `hooks` is not a block mapping (flow style)"},
      {"hooks: ~\n", "`hooks` is not a block mapping (a scalar \"~\")"},
      {"hooks:\n  PreToolUse: [a]\n", "hooks.PreToolUse is not a block list (flow style)"},
      {"hooks:\n  PreToolUse: 3\n", "hooks.PreToolUse is not a block list (a scalar \"3\")"},
  };
  for (const auto& c : cases) {
    auto d = Parse(c.doc);
    ASSERT_TRUE(d) << c.doc;
    auto got = d->Append("PreToolUse", Ours());
    ASSERT_FALSE(got) << c.doc;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want)) << c.doc;
    EXPECT_TRUE(Is(got.error(), kErrUnextendableLayout)) << c.doc;
  }
}

TEST(Append, AFoldedInsertionFailsTheRoundTrip) {
  // The block ends at the blank line inside the literal scalar, so the new
  // item would cut the scalar short and swallow its tail: the round trip
  // refuses the edit instead.
  const std::string doc = "hooks:\n  PreToolUse:\n    - command: |\n        echo one\n\n        echo two\n";
  auto d = Parse(doc);
  ASSERT_TRUE(d) << d.error().Text();
  auto got = d->Append("PreToolUse", Ours());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "hooks layout this writer cannot extend without reformatting: the edit did not round-trip (the insertion "
            "would change other values)");
}

TEST(Parse, Refusals) {
  EXPECT_THAT(Parse("a: 1\n---\nb: 2\n").error().Text(), HasSubstr("2 YAML documents in one file"));
  EXPECT_THAT(Parse("{a: 1}\n").error().Text(), HasSubstr("the top level is not a block mapping"));
  EXPECT_THAT(Parse("- a\n").error().Text(), HasSubstr("the top level is not a block mapping"));
  EXPECT_THAT(Parse("1: a\n").error().Text(), HasSubstr("the top level has non-string keys"));
  EXPECT_FALSE(Parse("a: 1\na: 2\n"));  // duplicate keys refused by the reader
}

TEST(Replace, ExactBytesAndRefusals) {
  const std::string doc = "# top\nhooks:\n  PreToolUse:\n    - command: 'old'\n      timeout: 5\n    - command: 'theirs'\nmodel: x";
  auto d = Parse(doc);
  ASSERT_TRUE(d) << d.error().Text();
  auto got = d->Replace("PreToolUse", 0, Ours());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "# top\nhooks:\n  PreToolUse:\n    - command: 'x'\n      timeout: 20\n    - command: 'theirs'\nmodel: x");
  // The last item running to the end of a file without a final line feed.
  auto last = Parse("hooks:\n  PreToolUse:\n    - command: 'old'");
  EXPECT_EQ(*last->Replace("PreToolUse", 0, Ours()), "hooks:\n  PreToolUse:\n    - command: 'x'\n      timeout: 20");
  EXPECT_EQ(d->Replace("PreToolUse", 2, Ours()).error().Text(), "yamlhooks: hooks.PreToolUse has no entry 2");
  EXPECT_THAT(d->Replace("Stop", 0, Ours()).error().Text(), HasSubstr("no hooks.Stop list"));
  auto dash = Parse("hooks:\n  PreToolUse:\n    -\n      command: 'old'\n");
  EXPECT_THAT(dash->Replace("PreToolUse", 0, Ours()).error().Text(),
              HasSubstr("hooks.PreToolUse entry 1 is not a `- key: value` block mapping"));
  auto flow = Parse("hooks:\n  PreToolUse:\n    - {command: old}\n");
  EXPECT_THAT(flow->Replace("PreToolUse", 0, Ours()).error().Text(), HasSubstr("entry 1 is not a"));
  EXPECT_THAT(Parse("a: 1\n")->Replace("E", 0, Ours()).error().Text(), HasSubstr("no hooks mapping"));
}

TEST(Entries, SlotsAndEqual) {
  auto d = Parse("hooks:\n  PreToolUse:\n    - command: 'x'\n      timeout: 20\n    - plain\n  Stop:\n    - command: y\n");
  ASSERT_TRUE(d);
  const auto e = d->Entries("PreToolUse");
  ASSERT_EQ(e.size(), 2u);
  ASSERT_TRUE(e[0]);
  EXPECT_TRUE(Ours().Equal(*e[0]));
  EXPECT_FALSE(e[1]);
  const Entry text_timeout{{{"command", std::string("x")}, {"timeout", std::string("20")}}};
  EXPECT_FALSE(text_timeout.Equal(*e[0]));
  EXPECT_EQ(d->Events().size(), 2u);
  EXPECT_TRUE(d->Entries("None").empty());
}

}  // namespace
}  // namespace tovra::yamlhooks
