#include "internal/json/document.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/errors.h"

namespace tovra::json {
namespace {

Document MustParse(std::string_view text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Text());
  return std::move(*doc);
}

TEST(Parse, KeepsMemberOrderAndDuplicates) {
  std::string text = R"({"b":1,"a":2,"b":3,"c":{"z":0,"y":1}})";
  Document doc = MustParse(text);
  Value root = doc.Root();
  ASSERT_TRUE(root.IsObject());
  std::vector<std::string> keys;
  for (const Member& m : root.Members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
  ASSERT_EQ(root.FindAll("b").size(), 2u);
  EXPECT_EQ(root.FindAll("b")[0].NumberText(), "1");
  EXPECT_EQ(root.FindAll("b")[1].NumberText(), "3");
  EXPECT_EQ(root.FindExact("b")->NumberText(), "3");  // a map decoder keeps the last
  EXPECT_EQ(root.Members()[3].value.Members()[0].key, "z");
}

TEST(Parse, NumberLiteralsKeptAsWritten) {
  std::string text = R"([1.0, 1e400, -0, 12345678901234567890, 0.1e-2, 5E+3, -1.5])";
  Document doc = MustParse(text);
  std::vector<std::string> got;
  for (Value v : doc.Root().Elements()) got.emplace_back(v.NumberText());
  EXPECT_EQ(got, (std::vector<std::string>{"1.0", "1e400", "-0", "12345678901234567890", "0.1e-2",
                                           "5E+3", "-1.5"}));
}

TEST(Parse, NumberConversions) {
  Document doc = MustParse(
      R"([1.0, 1e400, -0, 12345678901234567890, 9223372036854775807, -9223372036854775808, 1e-400, 5e-324])");
  auto e = doc.Root().Elements();
  EXPECT_FALSE(e[0].Int64().has_value());  // a fraction is no integer
  EXPECT_EQ(e[0].Int64().error().Text(), "integer \"1.0\": invalid syntax");
  EXPECT_EQ(*e[0].Double(), 1.0);
  auto big = e[1].Double();
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "number \"1e400\": value out of range");
  EXPECT_EQ(*e[2].Int64(), 0);
  EXPECT_TRUE(std::signbit(*e[2].Double()));
  EXPECT_FALSE(e[2].Uint64().has_value());
  EXPECT_EQ(e[2].Uint64().error().Text(), "unsigned integer \"-0\": invalid syntax");
  EXPECT_FALSE(e[3].Int64().has_value());
  EXPECT_EQ(e[3].Int64().error().Text(),
            "integer \"12345678901234567890\": value out of range");
  EXPECT_EQ(*e[3].Uint64(), 12345678901234567890ull);
  EXPECT_EQ(*e[4].Int64(), INT64_MAX);
  EXPECT_EQ(*e[5].Int64(), INT64_MIN);
  EXPECT_EQ(*e[6].Double(), 0.0);  // underflow reads as zero
  EXPECT_EQ(*e[7].Double(), 5e-324);
  Document s = MustParse(R"("12")");
  EXPECT_FALSE(s.Root().Int64().has_value());
}

TEST(Parse, RawBytesAndOffsets) {
  std::string text = "{ \"a\" : [ 1 , {\"x\" : \"y\\n\"} ] ,\"b\":\"caf\\u00e9\" }";
  Document doc = MustParse(text);
  Value a = *doc.Root().Find("a");
  EXPECT_EQ(a.Raw(), "[ 1 , {\"x\" : \"y\\n\"} ]");
  EXPECT_EQ(a.Offset(), text.find('['));
  EXPECT_EQ(a.Elements()[1].Raw(), "{\"x\" : \"y\\n\"}");
  Value b = *doc.Root().Find("b");
  EXPECT_EQ(b.Raw(), "\"caf\\u00e9\"");
  EXPECT_EQ(b.String(), "caf\xC3\xA9");
  EXPECT_EQ(doc.Root().Raw(), text.substr(0, text.size()));
  EXPECT_EQ(doc.Root().Members()[1].key_value.Raw(), "\"b\"");
}

TEST(Parse, StringDecoding) {
  struct Case {
    std::string json;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {R"("\ud83d")", "\xEF\xBF\xBD"},                    // lone high surrogate
      {R"("\ude00x")", "\xEF\xBF\xBDx"},                  // lone low surrogate
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},          // high followed by non-surrogate
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9 \xE2\x82\xAC\"", "caf\xC3\xA9 \xE2\x82\xAC"},  // valid UTF-8 untouched
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},                              // invalid byte
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated: one per byte
      {"\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", std::string(4, 'x')},                 // above U+10FFFF (checked below)
      {"\"\x7F\"", "\x7F"},
      {"\"" + std::string(100, 'x') + "\\n" + std::string(40, 'y') + "\xC3\xA9\"",
       std::string(100, 'x') + "\n" + std::string(40, 'y') + "\xC3\xA9"},
  };
  cases[13].want = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  for (const Case& c : cases) {
    Document doc = MustParse(c.json);
    EXPECT_EQ(doc.Root().String(), c.want) << c.json;
    EXPECT_EQ(doc.Root().Raw(), c.json);
  }
}

TEST(Parse, SyntaxErrorTextsAndOffsets) {
  struct Case {
    std::string json;
    std::string text;
    std::size_t offset;
  };
  std::vector<Case> cases = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"[1,2", "unexpected end of JSON input", 4},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 7},
      {"[1,2,]", "invalid character ']' looking for beginning of value", 5},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 7},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {"// c\n1", "invalid character '/' looking for beginning of value", 0},
      {"[01]", "invalid character '1' after array element", 2},
      {"01", "invalid character '1' after top-level value", 1},
      {"-", "unexpected end of JSON input", 1},
      {"-a", "invalid character 'a' in numeric literal", 1},
      {"1.", "unexpected end of JSON input", 2},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1e+", "unexpected end of JSON input", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {"+1", "invalid character '+' looking for beginning of value", 0},
      {"tru", "unexpected end of JSON input", 3},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 3},
      {"nul", "unexpected end of JSON input", 3},
      {"fals3", "invalid character '3' in literal false (expecting 'e')", 4},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 2},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"\"abc", "unexpected end of JSON input", 4},
      {"{} {}", "invalid character '{' after top-level value", 3},
      {"1 x", "invalid character 'x' after top-level value", 2},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", 0},
      {"NaN", "invalid character 'N' looking for beginning of value", 0},
  };
  for (const Case& c : cases) {
    auto doc = Parse(c.json);
    ASSERT_FALSE(doc.has_value()) << c.json;
    EXPECT_EQ(doc.error().Text(), c.text) << c.json;
    const auto* se = As<SyntaxError>(doc.error());
    ASSERT_NE(se, nullptr) << c.json;
    EXPECT_EQ(se->offset, c.offset) << c.json;
  }
}

TEST(Parse, DepthLimit) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(10000)).has_value());
  auto deep = Parse(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(Is(deep.error(), kErrTooDeep));
  EXPECT_EQ(deep.error().Text(), "json: nesting exceeds the limit of 10000 levels at offset 10000");
  ASSERT_NE(As<SyntaxError>(deep.error()), nullptr);
  EXPECT_EQ(As<SyntaxError>(deep.error())->offset, 10000u);

  ParseOptions three;
  three.max_depth = 3;
  EXPECT_TRUE(Parse(R"({"a":[{}]})", three).has_value());
  auto four = Parse(R"({"a":[{"b":[]}]})", three);
  ASSERT_FALSE(four.has_value());
  EXPECT_TRUE(Is(four.error(), kErrTooDeep));
  EXPECT_EQ(As<SyntaxError>(four.error())->offset, 11u);
}

TEST(Parse, FindMatchesExactOrFoldedKeysLastWins) {
  Document doc = MustParse(R"({"Name":"a","NAME":"b","other":1,"name":"c","\u212aey":"kelvin"})");
  Value root = doc.Root();
  // Every exact or case-insensitive match overwrites the field: the last wins.
  EXPECT_EQ(root.Find("name")->String(), "c");
  EXPECT_EQ(root.FindExact("Name")->String(), "a");
  EXPECT_EQ(root.FindExact("nAmE"), std::nullopt);
  EXPECT_EQ(root.Find("key")->String(), "kelvin");  // U+212A folds to K
  EXPECT_EQ(root.Find("missing"), std::nullopt);
  EXPECT_EQ(doc.Root().Members()[0].value.Find("x"), std::nullopt);  // not an object
}

TEST(Parse, ScalarsAndEmptyContainers) {
  Document doc = MustParse(" [true,false,null,{},[],\"\"] \n");
  auto e = doc.Root().Elements();
  ASSERT_EQ(e.size(), 6u);
  EXPECT_TRUE(e[0].Bool());
  EXPECT_TRUE(e[1].IsBool());
  EXPECT_FALSE(e[1].Bool());
  EXPECT_TRUE(e[2].IsNull());
  EXPECT_TRUE(e[3].IsObject());
  EXPECT_EQ(e[3].size(), 0u);
  EXPECT_TRUE(e[4].IsArray());
  EXPECT_TRUE(e[5].IsString());
  EXPECT_EQ(e[5].String(), "");
  EXPECT_EQ(KindName(e[3].kind()), "object");
}

TEST(Parse, OwnedInputSurvivesMoves) {
  std::string text = R"({"k":"v\u0021"})";
  auto doc = ParseOwned(text);
  ASSERT_TRUE(doc.has_value());
  Value v = *doc->Root().Find("k");
  text.assign(text.size(), 'x');
  Document moved = std::move(*doc);
  EXPECT_EQ(v.String(), "v!");
  EXPECT_EQ(moved.Root().Raw(), R"({"k":"v\u0021"})");
}

TEST(Parse, Valid) {
  EXPECT_TRUE(Valid("{\"a\":[1,2,{\"b\":null}]}"));
  EXPECT_FALSE(Valid("{\"a\":[1,2,]}"));
}

}  // namespace
}  // namespace tovra::json
