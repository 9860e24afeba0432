#include "internal/approval/digest.h"

#include <gtest/gtest.h>

#include "internal/approval/labels.h"

namespace tovra::approval {
namespace {

using std::chrono::system_clock;

TEST(CanonicalAction, FormsAndFallbacks) {
  struct Case {
    std::string name, tool_a, input_a, cwd_a, tool_b, input_b, cwd_b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"bash ignores other keys", "Bash", R"({"command":"ls"})", "", "Bash", R"({"command":"ls","description":"x"})",
       "", true},
      {"bash null command is raw", "Bash", R"({"command":null})", "", "Bash", R"({"command": null})", "", false},
      {"bash array is raw", "Bash", R"(["ls"])", "", "Bash", R"([ "ls"])", "", false},
      {"bash case-folded key counts", "Bash", R"({"Command":"ls"})", "", "Bash", R"({"command":"ls"})", "", true},
      {"file keys reordered", "Write", R"({"file_path":"/a","content":"x"})", "", "Write",
       R"({ "content" : "x", "file_path":"/a"})", "", true},
      {"other tool is byte exact", "Grep", R"({"a":1,"b":2})", "", "Grep", R"({"b":2,"a":1})", "", false},
      {"relative joined with cwd", "Read", R"({"file_path":"x/../b"})", "/w", "Read", R"({"file_path":"/w/b"})", "",
       true},
      {"relative without cwd stays relative", "Read", R"({"file_path":"a/../b"})", "", "Read",
       R"({"file_path":"b"})", "", true},
      {"empty path is raw", "Read", R"({"file_path":""})", "", "Read", R"({"file_path": ""})", "", false},
      {"numeric path is raw", "Read", R"({"file_path":1})", "", "Read", R"({"file_path": 1})", "", false},
  };
  for (const Case& c : cases) {
    const bool same = CanonicalAction(c.tool_a, c.input_a, c.cwd_a) == CanonicalAction(c.tool_b, c.input_b, c.cwd_b);
    EXPECT_EQ(same, c.same) << c.name;
  }
}

TEST(HashRequest, NonceAndEveryFieldCount) {
  DigestInput in{"m", "u", "s", "h", "Bash", R"({"command":"ls"})", "/w", "r", "p"};
  EXPECT_NE(HashRequest(kDigestLabel, std::string(), in), HashRequest(kDigestLabel, std::nullopt, in));
  EXPECT_NE(HashRequest(kDigestLabel, std::nullopt, in), HashRequest(kGrantLabel, std::nullopt, in));
  const std::string base = GrantKey(in);
  EXPECT_EQ(base.size(), 64u);
  std::vector<std::string DigestInput::*> fields = {&DigestInput::machine, &DigestInput::console_user,
                                                     &DigestInput::session, &DigestInput::harness,
                                                     &DigestInput::tool,    &DigestInput::tool_input,
                                                     &DigestInput::cwd,     &DigestInput::rule_id,
                                                     &DigestInput::policy_hash};
  for (auto f : fields) {
    DigestInput changed = in;
    changed.*f += "x";
    EXPECT_NE(GrantKey(changed), base);
  }
}

TEST(Identifiers, ShapesAndFailingSource) {
  for (int i = 0; i < 50; ++i) {
    auto h = NewHoldID();
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 26u);
    EXPECT_EQ(h->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    auto n = NewNonce();
    ASSERT_TRUE(n);
    ASSERT_EQ(n->size(), 32u);
    EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  RandomSource broken = [](std::size_t) -> Result<std::string> { return Fail(Error("entropy gone")); };
  auto h = NewHoldID(broken);
  ASSERT_FALSE(h);
  EXPECT_TRUE(Is(h.error(), kErrRandomFailed));
  EXPECT_EQ(h.error().Text(), "approval: crypto/rand failed: entropy gone");
}

TEST(FormatTime, FixedWidthUTC) {
  const auto t = system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(FormatTime(t), "2023-11-14T22:13:20.000000000Z");
  EXPECT_EQ(FormatTime(t).size(), 30u);
  EXPECT_EQ(ParseTime(FormatTime(t)), t);
  EXPECT_FALSE(ParseTime("2023-11-14T22:13:20Z"));
}

TEST(SanitizeGuidance, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  a\n\tb  ", "a b"},
      {std::string(600, 'x'), std::string(500, 'x')},
      {"\x01\x02\x7f", ""},
      {"a\u202Eb", "ab"},
      {"a\u00A0\u2028b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeGuidance(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovra::approval
