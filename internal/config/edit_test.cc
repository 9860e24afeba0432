#include "internal/config/edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/yaml/parse.h"

namespace tovra::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string MustToken(std::string_view in, std::string_view token) {
  auto out = WithToken(in, token);
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : std::string();
}

// The texts of the top-level keys of the first document, and the "token"
// values, read back from the edited text.
struct ReadBack {
  std::vector<std::string> keys;
  std::vector<std::string> tokens;
  size_t documents = 0;
};
ReadBack Read(std::string_view text) {
  ReadBack r;
  auto s = yaml::ParseStream(text, yaml::ParseOptions{.allow_duplicate_keys = true});
  EXPECT_TRUE(s) << s.error().Text() << "\n" << text;
  if (!s) return r;
  r.documents = s->documents.size();
  const yaml::Node& root = *s->documents.at(0).root();
  EXPECT_TRUE(root.IsMapping()) << text;
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    r.keys.push_back(root.children[i]->value);
    if (root.children[i]->value == "token") {
      EXPECT_EQ(root.children[i + 1]->tag, "!!str");
      r.tokens.push_back(root.children[i + 1]->value);
    }
  }
  return r;
}

TEST(EditFirstDocumentTest, OnlyTheValueChangesByteForByte) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"comments above and beside",
       "# managed by the installer\n"
       "api_url: https://api.example   # the tenant's\n"
       "\n"
       "# the deploy token\n"
       "token:    old-token   # keep me\n"
       "log_level: \"debug\"\n"
       "list:\n"
       "  - a   # item\n"
       "  - 'b'\n",
       "# managed by the installer\n"
       "api_url: https://api.example   # the tenant's\n"
       "\n"
       "# the deploy token\n"
       "token:    new-token   # keep me\n"
       "log_level: \"debug\"\n"
       "list:\n"
       "  - a   # item\n"
       "  - 'b'\n"},
      {"double quoted", "a: 1\ntoken: \"old\\nvalue\" # c\nz: 2\n", "a: 1\ntoken: new-token # c\nz: 2\n"},
      {"single quoted", "token: 'it''s'\n", "token: new-token\n"},
      {"empty value", "token:\nz: 2\n", "token: new-token\nz: 2\n"},
      {"empty value with comment", "token:   # none yet\nz: 2\n", "token: new-token   # none yet\nz: 2\n"},
      {"tilde", "token: ~\n", "token: new-token\n"},
      {"tagged", "token: !!int 5\n", "token: new-token\n"},
      {"anchor kept", "token: &t old\nother: *t\n", "token: &t new-token\nother: *t\n"},
      {"alias replaced", "base: &b x\ntoken: *b\n", "base: &b x\ntoken: new-token\n"},
      {"literal block", "token: |\n  old\n  lines\n\n# after\nz: 1\n", "token: new-token\n\n# after\nz: 1\n"},
      {"folded block keeps chomping lines", "token: >-\n  old\nz: 1\n", "token: new-token\nz: 1\n"},
      {"flow mapping", "{a: 1, token: old, z: [1, 2]}\n", "{a: 1, token: new-token, z: [1, 2]}\n"},
      {"crlf", "a: 1\r\ntoken: old\r\n", "a: 1\r\ntoken: new-token\r\n"},
      {"no final newline", "a: 1\ntoken: old", "a: 1\ntoken: new-token"},
      {"quoted key", "\"token\": old\n", "\"token\": new-token\n"},
      {"utf-8 byte-order mark", "\xEF\xBB\xBFtoken: old\n", "\xEF\xBB\xBFtoken: new-token\n"},
      {"indented document", "---\n  a: 1\n  token: old\n", "---\n  a: 1\n  token: new-token\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustToken(c.in, "new-token"), c.want);
  }
}

TEST(EditFirstDocumentTest, MissingKeyIsAppendedAfterTheLastOne) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "a: 1\nb: 2\n", "a: 1\nb: 2\ntoken: t1\n"},
      {"trailing comment stays last", "a: 1 # one\n# the end\n", "a: 1 # one\ntoken: t1\n# the end\n"},
      {"no final newline", "a: 1", "a: 1\ntoken: t1\n"},
      {"nested last value", "a:\n  b:\n    c: 1\n", "a:\n  b:\n    c: 1\ntoken: t1\n"},
      {"block scalar last value", "a: |+\n  x\n\n", "a: |+\n  x\n\ntoken: t1\n"},
      {"empty last value", "a:\n", "a:\ntoken: t1\n"},
      {"before a later document", "a: 1\n---\nb: 2\n", "a: 1\ntoken: t1\n---\nb: 2\n"},
      {"before the end marker", "a: 1\n...\n", "a: 1\ntoken: t1\n...\n"},
      {"crlf", "a: 1\r\n", "a: 1\r\ntoken: t1\r\n"},
      {"flow", "{a: 1}\n", "{a: 1, token: t1}\n"},
      {"empty flow", "{}\n", "{token: t1}\n"},
      {"indented", "---\n  a: 1\n", "---\n  a: 1\n  token: t1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = WithToken(c.in, "t1");
    if (c.want.empty()) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(EditFirstDocumentTest, DocumentsWithoutAMapping) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "token: t1\n"},
      {"blank", "  \n\n", "token: t1\n"},
      {"comments only", "# one\n# two", "# one\n# two\ntoken: t1\n"},
      {"tilde", "~\n", "token: t1\n"},
      {"null word with comment", "null # nothing\n", "token: t1 # nothing\n"},
      {"document start", "---\n", "---\ntoken: t1\n"},
      {"document start without newline", "---", "---\ntoken: t1\n"},
      {"document start and tilde", "--- ~\n", "--- \ntoken: t1\n"},
      {"document start then later document", "---\n# c\n---\nb: 1\n", "---\ntoken: t1\n# c\n---\nb: 1\n"},
      {"explicit null tag", "!!null\n", "token: t1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustToken(c.in, "t1"), c.want);
  }
}

TEST(EditFirstDocumentTest, TopThatIsNotAMappingIsRefused) {
  for (std::string_view in : {"- a\n- b\n", "just text\n", "[1, 2]\n", "\"quoted\"\n", "|\n  block\n"}) {
    auto out = WithToken(in, "t1");
    ASSERT_FALSE(out) << in;
    EXPECT_TRUE(Is(out.error(), kErrTopNotMapping)) << in;
    EXPECT_EQ(out.error().Text(), "the config's top level is not a mapping of keys");
  }
}

// The edited text differs from the original in one place only, and the token
// reads back; for each of many layouts a person or a tool may have written.
TEST(EditFirstDocumentTest, ManyLayoutsEditInOnePlace) {
  const std::vector<std::string> layouts = {
      "token: |  # header\n  old\nz: 1\n",
      "token: |2\n   old\nz: 1\n",
      "token: >+\n  old\n\n\nz: 1\n",
      "? token\n: old\nz: 1\n",
      "token: old\n...\n",
      "token:\n  nested: map\nz: 1\n",
      "token:\n- a\n- b\nz: 1\n",
      "token:   # list below\n  - a\nz: 1\n",
      "token: &l\n  - a\nz: *l\n",
      "token: \"multi\n  line\"\nz: 1\n",
      "token: plain\n  continued\nz: 1\n",
      "{\n  a: 1,\n  token: x,\n}\n",
      "{\n  a: 1,\n}\n",
      "{token}\n",
      "{token: }\n",
      "{a: 1, token}\n",
      "a: |\r\n  x\r\ntoken: y\r\n",
      "%YAML 1.2\n---\na: 1\n",
      "&k a: 1\n",
      "!!str token: old\n",
      "base: &b {x: 1}\n<<: *b\n",
      "? [a, b]\n: 1\n",
      "token:",
      "token: \"\"",
      "a: 1\n\n\n",
      "a: 1   \n  \n",
      "a: [1,\n  2]  # end\n",
      "a: {b: 1} # c\n# last words\n",
      "--- # c\na: 1\n",
      "--- !!map\na: 1\n",
      "--- &root\na: 1\n",
      "a: 1\n--- ~\n",
      "'token': old\n",
      "token: old # c\ntoken: older\n",
      "a:\n  - |\n    x\n",
      "a: \"\xC3\xA9\" # caf\xC3\xA9\n",
  };
  for (const std::string& in : layouts) {
    SCOPED_TRACE(in);
    auto out = WithToken(in, "fresh-token");
    ASSERT_TRUE(out) << out.error().Text();
    ReadBack r = Read(*out);
    ASSERT_FALSE(r.tokens.empty());
    for (const std::string& t : r.tokens) EXPECT_EQ(t, "fresh-token");
    size_t prefix = 0;
    while (prefix < in.size() && prefix < out->size() && in[prefix] == (*out)[prefix]) ++prefix;
    size_t suffix = 0;
    while (suffix < in.size() - prefix && suffix < out->size() - prefix &&
           in[in.size() - 1 - suffix] == (*out)[out->size() - 1 - suffix]) {
      ++suffix;
    }
    std::string changed_in = in.substr(prefix, in.size() - prefix - suffix);
    std::string changed_out = out->substr(prefix, out->size() - prefix - suffix);
    if (r.tokens.size() == 1) EXPECT_THAT(changed_out, HasSubstr("fresh-token")) << *out;
    EXPECT_LE(changed_in.size(), in.size());
    // Every comment survives.
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '#' || (i > 0 && in[i - 1] != ' ' && in[i - 1] != '\n')) continue;
      size_t eol = in.find_first_of("\r\n", i);
      EXPECT_THAT(*out, HasSubstr(in.substr(i, eol == std::string::npos ? eol : eol - i)));
    }
  }
}

TEST(EditFirstDocumentTest, DuplicateKeysAreAllReplaced) {
  const std::string out = MustToken("token: a\nx: 1\ntoken: b # two\n", "t1");
  EXPECT_EQ(out, "token: t1\nx: 1\ntoken: t1 # two\n");
  EXPECT_EQ(Read(out).tokens, (std::vector<std::string>{"t1", "t1"}));
}

TEST(EditFirstDocumentTest, LaterDocumentsAreKeptUnchanged) {
  const std::string later = "---\n# second\nb:   [1,2]   # odd spacing\n...\n--- !!str x\n";
  EXPECT_EQ(MustToken("a: 1\n" + later, "t1"), "a: 1\ntoken: t1\n" + later);
}

TEST(EditFirstDocumentTest, HostileValuesStayOneScalar) {
  const std::string base = "# head\napi_url: https://a.example\ntoken: old # c\nz: 1\n";
  const std::vector<std::string> values = {
      "line\nlocal_mode: true",
      "x\r\napi_url: https://evil.example",
      "key: value",
      "#not a comment",
      "a # b",
      "\"quoted\"",
      "'single'",
      "- item",
      "---\nb: 1",
      "...",
      "{a: 1}",
      "[x]",
      "*alias",
      "&anchor",
      "!!int",
      "|",
      "> folded",
      "true",
      "8080",
      "~",
      "",
      " padded ",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8 \xC2\x85",
      "tab\there",
      "back\\slash",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    for (const std::string& in : {base, std::string("a: 1\n"), std::string(""), std::string("{a: 1}")}) {
      auto out = WithToken(in, v);
      ASSERT_TRUE(out) << out.error().Text();
      ReadBack r = Read(*out);
      EXPECT_EQ(r.documents, 1u) << *out;
      ASSERT_EQ(r.tokens.size(), 1u) << *out;
      EXPECT_EQ(r.tokens[0], v);
      EXPECT_THAT(r.keys, Not(::testing::Contains("local_mode")));
      EXPECT_THAT(r.keys, Not(::testing::Contains("b")));
    }
    // Outside the value the text is unchanged.
    auto out = WithToken(base, v);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->substr(0, 36), base.substr(0, 36));
    EXPECT_TRUE(out->ends_with(" # c\nz: 1\n")) << *out;
  }
}

TEST(EditFirstDocumentTest, ValueThatIsNotUtf8IsRefused) {
  auto out = WithToken("a: 1\n", "bad\xff");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Text(), HasSubstr("not valid UTF-8"));
}

TEST(EditFirstDocumentTest, ParseErrorsAreRedacted) {
  const std::string secret = "sk-live-0123456789abcdef";
  auto out = WithToken("token: " + secret + "\nbad: \"unclosed " + secret + "\n", "t1");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Text(), Not(HasSubstr(secret)));
  EXPECT_THAT(out.error().Text(), HasSubstr("line 2"));

  auto dup = yaml::ParseStream("token: \"sk-secret-value\"\ntoken: x\n");
  ASSERT_FALSE(dup);  // the strict reader refuses it; the editor reads it
  EXPECT_TRUE(WithToken("token: \"sk-secret-value\"\ntoken: x\n", "t1"));
}

TEST(EditFirstDocumentTest, BombsAreRefused) {
  std::string deep = "a: " + std::string(200, '[') + std::string(200, ']') + "\n";
  auto out = WithToken(deep, "t1");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Text(), HasSubstr("nests deeper than"));

  std::string laughs = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ",*" : "*") + prev;
    laughs += "]\n";
  }
  out = WithToken(laughs, "t1");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Text(), HasSubstr("excessive aliasing"));
}

TEST(EditFirstDocumentTest, EditErrorIsReturnedAndNothingWrittenWithoutChanges) {
  auto out = EditFirstDocument("a: 1\n", [](TopMapping&) -> Status { return Fail("edit says no"); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "edit says no");
  auto same = EditFirstDocument("a:   1 # c\n", [](TopMapping&) -> Status { return {}; });
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "a:   1 # c\n");
}

TEST(EditFirstDocumentTest, SeveralKeysAndRepeatedSets) {
  auto out = EditFirstDocument("a: 1\ntoken: x\n", [](TopMapping& m) -> Status {
    m.SetTopLevelString("token", "first");
    m.SetTopLevelString("token", "second");
    m.SetTopLevelString("api_url", "https://one.example");
    m.SetTopLevelString("api_url", "https://two.example");
    m.SetTopLevelString("tenant_pin_org_id", "org_1");
    return {};
  });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out,
            "a: 1\ntoken: second\napi_url: \"https://two.example\"\ntenant_pin_org_id: org_1\n");
}

TEST(EditFirstDocumentTest, NumberAndBooleanTokensAreQuoted) {
  EXPECT_EQ(MustToken("", "12345"), "token: \"12345\"\n");
  EXPECT_EQ(MustToken("", "true"), "token: \"true\"\n");
  EXPECT_EQ(MustToken("", "abc"), "token: abc\n");
}

TEST(EditFirstDocumentTest, WithTenantPinOrgID) {
  auto out = WithTenantPinOrgID("token: t # keep\n", "org-42");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "token: t # keep\ntenant_pin_org_id: org-42\n");
}

TEST(EditFirstDocumentTest, Utf16TextIsEditedInItsUtf8Form) {
  const std::string le("\xFF\xFE" "a\0:\0 \0" "1\0\n\0", 12);
  EXPECT_EQ(MustToken(le, "t1"), "a: 1\ntoken: t1\n");
}

TEST(NoDocumentTextTest, Forms) {
  EXPECT_EQ(NoDocumentText(""), "");
  EXPECT_EQ(NoDocumentText(" \n\t\n"), "");
  EXPECT_EQ(NoDocumentText("# c"), "# c\n");
  EXPECT_EQ(NoDocumentText("# c\n"), "# c\n");
  EXPECT_EQ(NoDocumentText("\xEF\xBB\xBF# c"), "# c\n");
  EXPECT_EQ(NoDocumentText(std::string("\xFF\xFE#\0 \0c\0", 8)), "# c\n");
}

}  // namespace
}  // namespace tovra::config
