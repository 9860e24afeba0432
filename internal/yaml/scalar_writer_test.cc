#include "internal/yaml/scalar_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/yaml/parse.h"

namespace tovra::yaml {
namespace {

// Writes the value under a key, between two other keys, in block and in flow
// context, and checks that it reads back as exactly one string value.
void ExpectRoundTrip(const std::string& value) {
  auto written = WriteScalar(value);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(written->find('\n'), std::string::npos) << *written;
  for (const std::string& text : {"a: 1\nkey: " + *written + "\nz: 2\n",
                                  "{a: 1, key: " + *written + ", z: 2}",
                                  "- " + *written + "\n- end\n", *written + ": v\n"}) {
    SCOPED_TRACE(text);
    auto s = ParseStream(text);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(s->documents.size(), 1u);
    const Node& root = *s->documents[0].root();
    const Node* node = nullptr;
    if (root.IsSequence()) {
      ASSERT_EQ(root.children.size(), 2u);
      node = root.children[0];
    } else if (root.children.size() == 2) {
      node = root.children[0];  // the value written as a key
    } else {
      ASSERT_EQ(root.children.size(), 6u);
      EXPECT_EQ(root.children[2]->value, "key");
      node = root.children[3];
    }
    ASSERT_TRUE(node->IsScalar());
    EXPECT_EQ(node->tag, "!!str");
    EXPECT_EQ(node->value, value);
  }
}

TEST(ScalarWriterTest, HostileValuesStayOneString) {
  const std::vector<std::string> values = {
      "",
      "plain-token_123",
      "line1\nlocal_mode: true",
      "x\r\napi_url: https://evil",
      "key: value",
      "a #comment",
      "#all comment",
      "\"leading double",
      "'leading single",
      "trailing quote'",
      "back\\slash \\n",
      "- item",
      "---",
      "...",
      "--- x",
      "[1, 2]",
      "{a: b}",
      "&anchor",
      "*alias",
      "!tag",
      "%YAML",
      "@at",
      "`tick",
      "|",
      ">",
      "? q",
      ": colon",
      "a,b",
      "true",
      "yes",
      "off",
      "~",
      "null",
      "123",
      "0x1F",
      "1e5",
      ".inf",
      "2001-12-14",
      "<<",
      "=",
      " leading space",
      "trailing space ",
      "\ttab",
      "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
      "nel\xC2\x85" "after",
      "ls\xE2\x80\xA8ps\xE2\x80\xA9",
      "nbsp\xC2\xA0",
      "bom\xEF\xBB\xBF",
      std::string("nul\0byte", 8),
      "bell\a esc\x1b del\x7f c1\xC2\x90",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig+/=",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    ExpectRoundTrip(v);
  }
}

TEST(ScalarWriterTest, PlainOnlyWhenItReadsBackAsText) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"abc123", "abc123"},
      {"https_host.example/p", "https_host.example/p"},
      {"tok-en=", "tok-en="},
      {"true", "\"true\""},
      {"Yes", "\"Yes\""},
      {"8080", "\"8080\""},
      {"1_000", "\"1_000\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\nb", "\"a\\nb\""},
      {"https://x", "\"https://x\""},
  };
  for (const Case& c : cases) {
    auto w = WriteScalar(c.value);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, c.written) << c.value;
  }
}

TEST(ScalarWriterTest, InvalidUtf8IsRefused) {
  auto w = WriteScalar("bad\xff");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "yaml: a value that is not valid UTF-8 cannot be written");
}

}  // namespace
}  // namespace tovra::yaml
