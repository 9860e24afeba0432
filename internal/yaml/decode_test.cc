#include "internal/yaml/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/yaml/parse.h"
#include "internal/yaml/type_error.h"

namespace tovra::yaml {
namespace {

using ::testing::ElementsAre;

Stream Parse(std::string_view text) {
  auto s = ParseFirst(text);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : Stream{};
}

struct Sample {
  bool on = false;
  std::optional<bool> maybe;
  int64_t port = 9090;
  std::optional<int64_t> limit;
  std::string name = "default";
  std::chrono::nanoseconds wait{0};
  std::vector<std::string> hosts;
};

Status DecodeSample(std::string_view text, Sample* out, bool strict) {
  Stream s = Parse(text);
  Decoder d;
  const Node* top = d.Mapping(s.documents.at(0).root(), "sample");
  if (top != nullptr) {
    Record r(d, *top, "sample");
    d.Bool(r.Field("on"), &out->on);
    d.Bool(r.Field("maybe"), &out->maybe);
    d.Int(r.Field("port"), &out->port, "integer", 0, 65535);
    d.Int(r.Field("limit"), &out->limit);
    d.String(r.Field("name"), &out->name);
    d.Duration(r.Field("wait"), &out->wait);
    d.StringList(r.Field("hosts"), &out->hosts);
    if (strict) r.RejectUnknown();
  }
  return d.Finish();
}

TEST(DecodeTest, FieldsOfAllKinds) {
  Sample s;
  s.limit = 3;
  s.hosts = {"old"};
  auto st = DecodeSample(
      "on: yes\nmaybe: false\nport: 8080\nlimit: ~\nname: 42\nwait: 1m30s\nhosts: [a, \"b\"]\n",
      &s, true);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.maybe, false);
  EXPECT_EQ(s.port, 8080);
  EXPECT_FALSE(s.limit.has_value());
  EXPECT_EQ(s.name, "42");
  EXPECT_EQ(s.wait, std::chrono::seconds(90));
  EXPECT_THAT(s.hosts, ElementsAre("a", "b"));
}

TEST(DecodeTest, NullLeavesDefaultsAndClearsOptionals) {
  Sample s;
  s.maybe = true;
  s.hosts = {"x"};
  auto st = DecodeSample("on:\nport: ~\nname: null\nmaybe:\nhosts:\n", &s, true);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(s.port, 9090);
  EXPECT_EQ(s.name, "default");
  EXPECT_FALSE(s.maybe.has_value());
  EXPECT_TRUE(s.hosts.empty());
  // An empty quoted text is not null.
  ASSERT_TRUE(DecodeSample("name: \"\"\n", &s, true));
  EXPECT_EQ(s.name, "");
}

TEST(DecodeTest, MismatchesAreCollectedWithLinesAndShortenedValues) {
  Sample s;
  auto st = DecodeSample(
      "on: maybe\n"
      "port: \"8080\"\n"
      "limit: a-very-long-value\n"
      "name: [x]\n"
      "wait: 30\n"
      "hosts: {a: 1}\n"
      "maybe: !custom 1\n",
      &s, false);
  ASSERT_FALSE(st);
  const auto* te = As<TypeError>(st.error());
  ASSERT_NE(te, nullptr);
  EXPECT_THAT(te->errors, ElementsAre("line 1: cannot decode !!str `maybe` into bool",
                                      "line 7: cannot decode !custom `1` into bool",
                                      "line 2: cannot decode !!str `8080` into integer",
                                      "line 3: cannot decode !!str `a-very-...` into integer",
                                      "line 4: cannot decode !!seq into string",
                                      "line 5: cannot decode !!int `30` into duration",
                                      "line 6: cannot decode !!map into list of strings"));
  EXPECT_EQ(st.error().Text().rfind("yaml: decode errors:\n  line 1: ", 0), 0u);
  // Fields with mismatches keep their values.
  EXPECT_EQ(s.port, 9090);
}

TEST(DecodeTest, IntegerRangeAndForms) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"port: 0x50", true, 80},   {"port: 0o17", true, 15},   {"port: 1_000", true, 1000},
      {"port: 65536", false, 0},  {"port: -1", false, 0},     {"port: 1.5", false, 0},
      {"port: true", false, 0},   {"port: !!int 7", true, 7},
  };
  for (const Case& c : cases) {
    Sample s;
    auto st = DecodeSample(c.text, &s, true);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(s.port, c.want) << c.text;
  }
}

TEST(DecodeTest, UnknownKeysAndMergedKeys) {
  Sample s;
  auto st = DecodeSample(
      "base: &b {port: 7000, name: merged}\n"
      "<<: *b\n"
      "name: own\n"
      "colour: blue\n",
      &s, true);
  ASSERT_FALSE(st);
  const auto* te = As<TypeError>(st.error());
  ASSERT_NE(te, nullptr);
  EXPECT_THAT(te->errors, ElementsAre("line 1: field \"base\" not found in type sample",
                                      "line 4: field \"colour\" not found in type sample"));
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.name, "own");

  // Without the strict check unknown keys are only listed.
  Stream doc = Parse("on: true\nextra: 1\n");
  Decoder d;
  Record r(d, *doc.documents[0].root(), "T");
  r.Known("on");
  ASSERT_EQ(r.UnknownKeys().size(), 1u);
  EXPECT_EQ(r.UnknownKeys()[0]->value, "extra");
  EXPECT_TRUE(d.ok());
}

TEST(DecodeTest, TopLevelThatIsNotAMapping) {
  Stream doc = Parse("- a\n- b\n");
  Decoder d;
  EXPECT_EQ(d.Mapping(doc.documents[0].root(), "daemon config"), nullptr);
  EXPECT_THAT(d.errors(), ElementsAre("line 1: cannot decode !!seq into daemon config"));
}

TEST(DecodeTest, AliasesAreFollowed) {
  Sample s;
  auto st = DecodeSample("x: &p 8443\nport: *p\nhosts: &h [a]\n", &s, false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(s.port, 8443);
}

}  // namespace
}  // namespace tovra::yaml
