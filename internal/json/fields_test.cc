#include "internal/json/fields.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/document.h"
#include "internal/json/errors.h"
#include "internal/json/fold.h"

namespace tovra::json {
namespace {

struct Hook {
  std::string session_id;
  std::string name;
  std::string nick;
  std::int64_t timeout = 7;
  std::uint8_t small = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<std::string> reason = "preset";
  std::optional<std::int32_t> count;
  std::vector<std::string> args = {"old"};
  std::map<std::string, std::string> env;
  std::string raw;
  struct Inner {
    std::string path;
    std::int64_t depth = 0;
  } inner;
};

Status DecodeHook(std::string_view text, Hook* h, bool strict = false) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  Fields inner("Inner");
  inner.String("path", &h->inner.path).Int("depth", &h->inner.depth);
  Fields f("Hook");
  f.String("session_id", &h->session_id)
      .String("Name", &h->name)
      .String("name", &h->nick)
      .Int("timeout", &h->timeout)
      .Int("small", &h->small)
      .Bool("flag", &h->flag)
      .Double("ratio", &h->ratio)
      .OptString("reason", &h->reason)
      .OptInt("count", &h->count)
      .StringList("args", &h->args)
      .StringMap("env", &h->env)
      .Raw("raw", &h->raw)
      .Object("inner", &inner);
  if (strict) f.DisallowUnknown();
  return f.Decode(doc->Root());
}

TEST(Fields, DecodesMembersByName) {
  Hook h;
  auto st = DecodeHook(R"({"session_id":"s1","timeout":30,"small":255,"flag":true,"ratio":0.5,
      "reason":"why","count":-3,"args":["a","b"],"env":{"K":"V"},"raw":{ "x" : [1] },
      "inner":{"path":"/p","depth":2},"unknown":{"deep":[1,2]}})",
                       &h);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(h.session_id, "s1");
  EXPECT_EQ(h.timeout, 30);
  EXPECT_EQ(h.small, 255);
  EXPECT_TRUE(h.flag);
  EXPECT_EQ(h.ratio, 0.5);
  EXPECT_EQ(h.reason, "why");
  EXPECT_EQ(h.count, -3);
  EXPECT_EQ(h.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.env.at("K"), "V");
  EXPECT_EQ(h.raw, R"({ "x" : [1] })");
  EXPECT_EQ(h.inner.path, "/p");
  EXPECT_EQ(h.inner.depth, 2);
}

TEST(Fields, ExactMatchWinsThenFirstCaseInsensitive) {
  struct Case {
    std::string json;
    std::string name;  // field "Name"
    std::string nick;  // field "name"
  };
  std::vector<Case> cases = {
      {R"({"Name":"A","name":"B"})", "A", "B"},  // each key has an exact field
      {R"({"NAME":"A"})", "A", ""},              // no exact field: the first declared folds
      {R"({"nAmE":"A","name":"B"})", "A", "B"},
      {R"({"NAME":"A","Name":"C"})", "C", ""},   // both reach "Name"; the last wins
  };
  for (const Case& c : cases) {
    Hook h;
    ASSERT_TRUE(DecodeHook(c.json, &h).has_value()) << c.json;
    EXPECT_EQ(h.name, c.name) << c.json;
    EXPECT_EQ(h.nick, c.nick) << c.json;
  }
  Hook k;
  // U+212A KELVIN SIGN and U+017F LONG S fold to ASCII letters.
  ASSERT_TRUE(DecodeHook("{\"\xC5\xBF" "ession_id\":\"long-s\",\"TIMEOUT\":1}", &k).has_value());
  EXPECT_EQ(k.session_id, "long-s");
  EXPECT_EQ(k.timeout, 1);
}

// Members in any order, repeated, and fields declared twice under one name:
// the first declared field of a name takes every member with that name.
TEST(Fields, MatchesRegardlessOfMemberOrder) {
  struct Case {
    std::string json;
    std::string a, b, c;
  };
  const std::vector<Case> cases = {
      {R"({"a":"1","b":"2","c":"3"})", "1", "2", "3"},
      {R"({"c":"3","b":"2","a":"1"})", "1", "2", "3"},
      {R"({"b":"2","b":"4","a":"1","c":"3","a":"5"})", "5", "4", "3"},
      {R"({"C":"3","A":"1","b":"2"})", "1", "2", "3"},
  };
  for (const Case& c : cases) {
    auto doc = Parse(c.json);
    ASSERT_TRUE(doc.has_value()) << c.json;
    std::string a, b, cc, shadow = "untouched";
    Fields f("R");
    f.String("a", &a).String("b", &b).String("c", &cc).String("b", &shadow);
    ASSERT_TRUE(f.Decode(doc->Root()).has_value()) << c.json;
    EXPECT_EQ(a, c.a) << c.json;
    EXPECT_EQ(b, c.b) << c.json;
    EXPECT_EQ(cc, c.c) << c.json;
    EXPECT_EQ(shadow, "untouched") << c.json;
  }
}

TEST(Fields, NullHandling) {
  Hook h;
  h.name = "keep";
  h.count = 4;
  h.env = {{"a", "b"}};
  ASSERT_TRUE(DecodeHook(R"({"Name":null,"timeout":null,"reason":null,"count":null,"args":null,
      "env":null,"raw":null,"inner":null})",
                         &h)
                  .has_value());
  EXPECT_EQ(h.name, "keep");
  EXPECT_EQ(h.timeout, 7);
  EXPECT_EQ(h.reason, std::nullopt);
  EXPECT_EQ(h.count, std::nullopt);
  EXPECT_TRUE(h.args.empty());
  EXPECT_TRUE(h.env.empty());
  EXPECT_EQ(h.raw, "null");
  Hook top;
  EXPECT_TRUE(DecodeHook("null", &top).has_value());
}

TEST(Fields, TypeMismatchNamesFieldAndJsonType) {
  struct Case {
    std::string json;
    std::string text;
  };
  std::vector<Case> cases = {
      {R"({"timeout":"30"})", "json: cannot decode string into the field Hook.timeout of type integer"},
      {R"({"timeout":1.5})", "json: cannot decode number 1.5 into the field Hook.timeout of type integer"},
      {R"({"small":256})", "json: cannot decode number 256 into the field Hook.small of type unsigned 8-bit integer"},
      {R"({"small":-1})", "json: cannot decode number -1 into the field Hook.small of type unsigned 8-bit integer"},
      {R"({"count":3000000000})",
       "json: cannot decode number 3000000000 into the field Hook.count of type 32-bit integer"},
      {R"({"name":true})", "json: cannot decode bool into the field Hook.name of type string"},
      {R"({"flag":"yes"})", "json: cannot decode string into the field Hook.flag of type bool"},
      {R"({"ratio":1e400})", "json: cannot decode number 1e400 into the field Hook.ratio of type number"},
      {R"({"args":"a"})", "json: cannot decode string into the field Hook.args of type list of strings"},
      {R"({"args":["a",2]})", "json: cannot decode number 2 into the field Hook.args of type string"},
      {R"({"env":{"K":1}})", "json: cannot decode number 1 into the field Hook.env.K of type string"},
      {R"({"env":"K"})", "json: cannot decode string into the field Hook.env of type map of strings"},
      {R"({"inner":{"depth":{}}})", "json: cannot decode object into the field Hook.inner.depth of type integer"},
      {R"({"inner":[]})", "json: cannot decode array into the record Hook.inner"},
      {R"([1])", "json: cannot decode array into the record Hook"},
  };
  for (const Case& c : cases) {
    Hook h;
    auto st = DecodeHook(c.json, &h);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_NE(As<TypeError>(st.error()), nullptr) << c.json;
  }
}

TEST(Fields, MismatchLeavesFieldAndAppliesTheRest) {
  Hook h;
  auto st = DecodeHook(R"({"timeout":"x","session_id":"s","small":999,"flag":true})", &h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "json: cannot decode string into the field Hook.timeout of type integer");
  const auto* te = As<TypeError>(st.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->json_type, "string");
  EXPECT_EQ(te->field, "Hook.timeout");
  EXPECT_EQ(te->target, "integer");
  EXPECT_EQ(te->offset, 11u);
  EXPECT_EQ(h.timeout, 7);
  EXPECT_EQ(h.session_id, "s");
  EXPECT_EQ(h.small, 0);
  EXPECT_TRUE(h.flag);
}

TEST(Fields, DisallowUnknown) {
  Hook h;
  auto st = DecodeHook(R"({"session_id":"s","extra":1})", &h, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), R"(json: unknown field "extra")");
}

TEST(Fold, FoldsToUpperCaseOfLowerCase) {
  EXPECT_EQ(FoldName("tool_Name"), "TOOL_NAME");
  EXPECT_EQ(FoldName("\xE2\x84\xAA"), "K");   // KELVIN SIGN
  EXPECT_EQ(FoldName("\xC5\xBF"), "S");       // LONG S
  EXPECT_EQ(FoldName("\xC3\xA9"), "\xC3\x89");  // é -> É
  EXPECT_EQ(FoldName("\xFF"), "\xEF\xBF\xBD");
  EXPECT_TRUE(EqualFold("Stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"));
  EXPECT_FALSE(EqualFold("a", "b"));
  EXPECT_FALSE(EqualFold("ab", "a"));
}

}  // namespace
}  // namespace tovra::json
