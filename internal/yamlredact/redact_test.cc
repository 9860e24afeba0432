#include "internal/yamlredact/redact.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/yaml/type_error.h"

namespace tovra::yamlredact {
namespace {

bool IsKeyName(std::string_view s) { return s == "log_level" || s == "policy_source"; }

TEST(TagNameTest, Table) {
  for (std::string_view t : {"!!seq", "!!str", "!!int", "!!map", "!!bool", "!!null", "!!float",
                             "!!merge", "!!binary", "!!timestamp"}) {
    EXPECT_EQ(TagName(t), t);
  }
  EXPECT_EQ(TagName("!mytag"), "a custom tag");
  EXPECT_EQ(TagName("!!STR"), "a custom tag");
  EXPECT_EQ(TagName(""), "a custom tag");
  EXPECT_EQ(TagName("tag:yaml.org,2002:str"), "a custom tag");
}

TEST(ErrorValueTest, Table) {
  EXPECT_EQ(ErrorValue("abc/def:!"), "<9 bytes, not shown>");
  EXPECT_EQ(ErrorValue("sk-live..."), "<more than 10 bytes, not shown>");
  EXPECT_EQ(ErrorValue("abcdefg.."), "<9 bytes, not shown>");
  EXPECT_EQ(ErrorValue("abcdefgh..."), "<11 bytes, not shown>");
  EXPECT_EQ(ErrorValue("yes"), "yes");
  EXPECT_EQ(ErrorValue("8080"), "8080");
  EXPECT_EQ(ErrorValue(""), "");
}

TEST(TextTest, Table) {
  struct Case {
    std::string in;
    bool keep_keys;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"line 4: cannot decode !!str `abc/def:!` into integer", false,
       "line 4: cannot decode !!str `<9 bytes, not shown>` into integer"},
      {"line 4: cannot decode !!str `sk-live...` into integer", false,
       "line 4: cannot decode !!str `<more than 10 bytes, not shown>` into integer"},
      {"line 12: cannot decode !secret `hunter2` into bool", false,
       "line 12: cannot decode a custom tag `<7 bytes, not shown>` into bool"},
      {"line 12: cannot decode !secret `enabled` into bool", false,
       "line 12: cannot decode a custom tag `enabled` into bool"},
      {"line 2: cannot decode !!seq into string", false,
       "line 2: cannot decode !!seq into string"},
      {"line 2: cannot decode !x-tok:abc into settings", false,
       "line 2: cannot decode a custom tag into settings"},
      // The value may hold back quotes; the whole value up to the last "` into" is redacted.
      {"line 3: cannot decode !!str `a` into b` into string", false,
       "line 3: cannot decode !!str `<9 bytes, not shown>` into string"},
      {"yaml: line 3: found unexpected end of stream in \"tok-123:abc\"", false,
       "yaml: line 3: found unexpected end of stream in \"<11 bytes, not shown>\""},
      {"yaml: unknown key \"log_level\" near \"s3cr3t-value\"", true,
       "yaml: unknown key \"log_level\" near \"<12 bytes, not shown>\""},
      {"yaml: unknown key \"log_level\"", false, "yaml: unknown key \"<9 bytes, not shown>\""},
      {"found character 'x' and `y` and \"\" and ''", false,
       "found character 'x' and `y` and \"\" and ''"},
      // Single quotes do not escape: '\' is a one-byte span and stays.
      {"found character '\\' near 'tok-9'", false, "found character '\\' near '<5 bytes, not shown>'"},
      {"did not find expected key near \"'\"", false, "did not find expected key near \"'\""},
      {"escaped \"a\\\"b-c\" then 'p w' then `q.r`", false,
       "escaped \"<6 bytes, not shown>\" then '<3 bytes, not shown>' then `<3 bytes, not shown>`"},
      {"unterminated \"abc-def and more", false, "unterminated \"abc-def and more"},
      {"mixed \"it's-a\" quote", false, "mixed \"<6 bytes, not shown>\" quote"},
      {"bytes \"\xFF\xFE\xFD\"", false, "bytes \"<3 bytes, not shown>\""},
      {"already \"<5 bytes, not shown>\"", false, "already \"<5 bytes, not shown>\""},
      {"no quotes here", false, "no quotes here"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const KeepFunc keep = c.keep_keys ? KeepFunc(IsKeyName) : KeepFunc();
    EXPECT_EQ(Text(c.in, keep), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(Text(Text(c.in, keep), keep), c.want) << "twice: " << testing::PrintToString(c.in);
  }
}

TEST(ErrorTest, TypeErrorKeepsItsKindAndOrder) {
  const tovra::Error in = yaml::MakeTypeError({
      "line 1: cannot decode !!str `abc/def:!` into integer",
      "line 2: cannot decode !!map into string",
      "line 3: cannot decode !!str `sk-live...` into bool",
  });
  const tovra::Error out = Error(tovra::Wrap(in, "decode config"));
  const auto* te = tovra::As<yaml::TypeError>(out);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->errors, (std::vector<std::string>{
                            "line 1: cannot decode !!str `<9 bytes, not shown>` into integer",
                            "line 2: cannot decode !!map into string",
                            "line 3: cannot decode !!str `<more than 10 bytes, not shown>` into bool",
                        }));
  EXPECT_EQ(out.Text(),
            "yaml: decode errors:\n"
            "  line 1: cannot decode !!str `<9 bytes, not shown>` into integer\n"
            "  line 2: cannot decode !!map into string\n"
            "  line 3: cannot decode !!str `<more than 10 bytes, not shown>` into bool");
  EXPECT_EQ(out.Cause(), nullptr);
}

TEST(ErrorTest, PlainErrorDoesNotWrapTheOriginal) {
  static constexpr tovra::Sentinel kErrParse{"yaml: parse"};
  const tovra::Error in = tovra::WrapAs(tovra::Error(kErrParse), "yaml: bad value \"secret-token\"");
  const tovra::Error out = Error(in, IsKeyName);
  EXPECT_EQ(out.Text(), "yaml: bad value \"<12 bytes, not shown>\"");
  EXPECT_EQ(out.Cause(), nullptr);
  EXPECT_FALSE(tovra::Is(out, kErrParse));
  EXPECT_FALSE(tovra::Is(out, in));
}

TEST(ErrorTest, NothingForNothing) {
  EXPECT_EQ(Error(std::optional<tovra::Error>()), std::nullopt);
  const auto got = Error(std::optional<tovra::Error>(tovra::Error("key \"policy_source\"")), IsKeyName);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text(), "key \"policy_source\"");
}

}  // namespace
}  // namespace tovra::yamlredact
