#include "internal/cloud/arg_constraints.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/json/document.h"

namespace tovra::cloud {
namespace {

// Checks args (JSON text of the call's arguments, or "" for none) against
// the constraint document; "" when it passes, else the reason.
std::string Reason(const std::string& constraints, const std::string& args) {
  auto c = ParseConstraints(constraints);
  if (!c) return "parse error: " + c.error().Text();
  std::optional<json::Document> doc;
  json::Value root;
  if (!args.empty()) {
    auto d = json::Parse(args);
    if (!d) return "bad test arguments";
    doc.emplace(std::move(*d));
    root = doc->Root();
  }
  ConstraintCheck check = c->Check(args.empty() || root.IsNull() ? nullptr : &root);
  EXPECT_EQ(check.passes, check.reason.empty());
  return check.reason;
}

TEST(Constraints, EachKindOfConstraint) {
  struct Case {
    std::string constraints;
    std::string args;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases{
      // max / min: inclusive, texts holding numbers converted
      {R"({"timeout":{"max":60}})", R"({"timeout":60})", ""},
      {R"({"timeout":{"max":60}})", R"({"timeout":61})", R"(field "timeout" = 61 exceeds the maximum 60)"},
      {R"({"timeout":{"max":60}})", R"({"timeout":" 61 "})", R"(field "timeout" = 61 exceeds the maximum 60)"},
      {R"({"timeout":{"max":60}})", R"({"timeout":true})",
       R"(field "timeout" has a numeric bound but the value true is not a number)"},
      {R"({"timeout":{"max":60}})", R"({"timeout":"NaN"})",
       R"(field "timeout" has a numeric bound but the value NaN is not a number)"},
      {R"({"timeout":{"max":60}})", R"({"other":1})", R"(field "timeout" is constrained but absent from the call)"},
      {R"({"timeout":{"max":60}})", "", R"(field "timeout" is constrained but absent from the call)"},
      {R"({"n":{"min":1.5,"max":3}})", R"({"n":1.5})", ""},
      {R"({"n":{"min":1.5,"max":3}})", R"({"n":1})", R"(field "n" = 1 is below the minimum 1.5)"},
      {R"({"n":{"min":null}})", R"({"n":-1})", R"(field "n" = -1 is below the minimum 0)"},
      {R"({"n":{"max":1e6}})", R"({"n":2000000})", R"(field "n" = 2e+06 exceeds the maximum 1e+06)"},
      // in / not_in: case-insensitive on the default text form
      {R"({"mode":{"in":["read","list"]}})", R"({"mode":"READ"})", ""},
      {R"({"mode":{"in":["read","list"]}})", R"({"mode":"write"})",
       R"(field "mode" = write is not one of [read, list])"},
      {R"({"mode":{"in":[]}})", R"({"mode":"read"})", R"(field "mode" = read is not one of [])"},
      {R"({"mode":{"in":null}})", R"({"mode":"read"})", R"(field "mode" = read is not one of [])"},
      {R"({"n":{"in":[1,2.0,true]}})", R"({"n":2})", ""},
      {R"({"n":{"in":[1,2.0,true]}})", R"({"n":"TRUE"})", ""},
      {R"({"force":{"not_in":[true,"yes"]}})", R"({"force":true})", R"(field "force" = true is excluded)"},
      {R"({"force":{"not_in":[true,"yes"]}})", R"({"force":"Yes"})", R"(field "force" = Yes is excluded)"},
      {R"({"force":{"not_in":[true,"yes"]}})", R"({"force":false})", ""},
      {R"({"n":{"min":0,"in":[5]}})", R"({"n":6})", R"(field "n" = 6 is not one of [5])"},
      // exact: numbers numerically, everything else byte for byte
      {R"({"path":"/tmp"})", R"({"path":"/tmp"})", ""},
      {R"({"path":"/tmp"})", R"({"path":"/TMP"})", R"(field "path" must equal /tmp, got /TMP)"},
      {R"({"n":5})", R"({"n":5.0})", ""},
      {R"({"n":5})", R"({"n":" 5.0 "})", ""},
      {R"({"n":5})", R"({"n":"five"})", R"(field "n" must equal 5, got five)"},
      {R"({"n":"5"})", R"({"n":5})", ""},
      {R"({"tags":["a","b"]})", R"({"tags":["a","b"]})", ""},
      {R"({"tags":["a","b"]})", R"({"tags":["b","a"]})", R"(field "tags" must equal [a b], got [b a])"},
      {R"({"flag":false})", R"({"flag":null})", R"(field "flag" must equal false, got <nil>)"},
      {R"({"o":1})", R"({"o":{"b":2,"a":[1,"x"]}})", R"(field "o" must equal 1, got map[a:[1 x] b:2])"},
      // presence only
      {R"({"token":{}})", R"({"token":null})", ""},
      {R"({"token":null})", R"({"token":0})", ""},
      {R"({"token":null})", R"({})", R"(field "token" is constrained but absent from the call)"},
      // the first failing argument in byte order answers
      {R"({"b":{"max":1},"a":{"max":1}})", R"({"a":2,"b":2})", R"(field "a" = 2 exceeds the maximum 1)"},
      // empty documents pass everything
      {"{}", "", ""},
      {"null", R"({"x":1})", ""},
      // duplicate argument keys in the call: the last one counts
      {R"({"n":{"max":1}})", R"({"n":5,"n":1})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Reason(c.constraints, c.args), c.want) << c.constraints << " " << c.args;
}

TEST(Constraints, ParseErrors) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases{
      {"[1]",
       "constraints must be an object: json: cannot decode array into a value of type object"},
      {"\"x\"",
       "constraints must be an object: json: cannot decode string into a value of type object"},
      {"{", "constraints must be an object: unexpected end of JSON input"},
      {R"({"a":{"max":"5"}})", R"(field "a": max: expected a number, got "5")"},
      {R"({"a":{"min":[1]}})", R"(field "a": min: expected a number, got [1])"},
      {R"({"a":{"in":"x"}})", R"(field "a": in: expected an array, got "x")"},
      {R"({"a":{"not_in":{}}})", R"(field "a": not_in: expected an array, got {})"},
      {R"({"a":{"max":1e400}})", R"(field "a": max: expected a number, got 1e400)"},
      {R"({"a":{"regex":".*","gt":1}})", R"(field "a": unknown_constraint_operator: gt, regex)"},
      {R"({"a":{"zz":1,"min":"x"}})", R"(field "a": min: expected a number, got "x")"},
      {R"({"a":1e400})",
       R"(field "a": unparseable constraint: json: cannot decode number 1e400 into a value of type number)"},
  };
  for (const auto& c : cases) {
    auto got = ParseConstraints(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().Text(), c.want) << c.raw;
  }
  auto empty = ParseConstraints("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Constraints, BoundsOnOutsideInput) {
  std::string many = "{";
  for (std::size_t i = 0; i <= kMaxConstrainedArguments; ++i) many += (i ? "," : "") + fmt::format("\"a{}\":{{}}", i);
  many += "}";
  auto got = ParseConstraints(many);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "constraints name 257 arguments, more than the limit of 256");

  std::string list = R"({"a":{"in":[)";
  for (std::size_t i = 0; i <= kMaxConstraintListEntries; ++i) list += (i ? ",1" : "1");
  list += "]}}";
  got = ParseConstraints(list);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), R"(field "a": in: list of 1025 entries exceeds the limit of 1024)");

  std::string ops = R"({"a":{)";
  for (int i = 0; i < 20; ++i) ops += fmt::format("{}\"op{:02}\":1", i ? "," : "", i);
  ops += "}}";
  got = ParseConstraints(ops);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            R"(field "a": unknown_constraint_operator: op00, op01, op02, op03, op04, op05, op06, op07, op08, )"
            R"(op09, op10, op11, op12, op13, op14, op15 and 4 more)");

  std::string deep(kMaxConstraintNesting + 1, '[');
  deep = R"({"a":)" + deep + std::string(kMaxConstraintNesting + 1, ']') + "}";
  EXPECT_FALSE(ParseConstraints(deep));
}

TEST(ConstraintSpec, ParsesOneValue) {
  auto exact = ParseConstraintSpec(R"("main")");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->has_exact);
  EXPECT_EQ(DefaultText(exact->exact), "main");

  auto ops = ParseConstraintSpec(R"({"min":1,"max":2,"in":["a"],"not_in":[null]})");
  ASSERT_TRUE(ops);
  EXPECT_FALSE(ops->has_exact);
  EXPECT_TRUE(ops->has_min && ops->has_max && ops->has_in && ops->has_not_in);
  EXPECT_EQ(ops->min, 1);
  EXPECT_EQ(ops->max, 2);
  EXPECT_EQ(ops->not_in, std::vector<std::string>{"<nil>"});

  auto bad = ParseConstraintSpec("{x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("unparseable constraint: invalid character 'x'")) << bad.error().Text();
}

TEST(ConstraintValues, ToFloatAndDefaultText) {
  struct Case {
    std::string json;
    std::optional<double> number;
    std::string text;
  };
  const std::vector<Case> cases{
      {"5", 5.0, "5"},
      {"\" 5.0\\n\"", 5.0, " 5.0\n"},
      {"\"0x1p3\"", 8.0, "0x1p3"},
      {"\"1e999\"", std::nullopt, "1e999"},
      {"\"-Inf\"", std::nullopt, "-Inf"},
      {"true", std::nullopt, "true"},
      {"null", std::nullopt, "<nil>"},
      {"[]", std::nullopt, "[]"},
      {R"({"b":1,"a":{"c":null},"b":2})", std::nullopt, "map[a:map[c:<nil>] b:2]"},
      {"0.00001", 1e-05, "1e-05"},
  };
  for (const auto& c : cases) {
    auto doc = json::Parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(ToFloat(doc->Root()), c.number) << c.json;
    EXPECT_EQ(DefaultText(doc->Root()), c.text) << c.json;
  }
}

}  // namespace
}  // namespace tovra::cloud
