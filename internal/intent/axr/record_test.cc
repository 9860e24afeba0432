#include "internal/intent/axr/record.h"

#include <gtest/gtest.h>

namespace tovra::axr {
namespace {

using V = std::vector<std::string>;

TEST(AxrNew, TokenRules) {
  struct Case {
    std::string cap, sens, root;
    V shapes;
    std::string tool;
    V flags;
    std::string want;  // Serialize() on success, else the error text
  };
  const std::vector<Case> cases = {
      {"FS:READ", "s1-project", "project-tree", {}, "read", {"unmapped"},
       "axr1 cap=fs:read sens=s1-project root=project-tree tool=read flag=unmapped"},
      {" fs:read", "s1-project", "r", {}, "t", {}, "invalid AXR: invalid capability token: \" fs:read\""},
      {"fs_read", "s1-project", "r", {}, "t", {}, "invalid AXR: invalid capability token: \"fs_read\""},
      {"fs:exec", "s1-project", "r", {}, "t", {}, "invalid AXR: unknown capability class: \"fs:exec\""},
      {"net:fetch", "S3-EXTERNAL", "r", {}, "t", {}, "axr1 cap=net:fetch sens=s3-external root=r tool=t"},
      {"other", "s9", "r", {}, "t", {}, "invalid AXR: unknown sensitivity class: \"s9\""},
      {"other", "s0-public", "r", {}, "caf\xc3\xa9", {}, "invalid AXR: invalid tool token: \"café\""},
      {"other", "s0-public", "r", {}, "my tool", {}, "invalid AXR: invalid tool token: \"my tool\""},
      {"other", "s0-public", "r", {"b", "A", "a"}, "t", {}, "axr1 cap=other sens=s0-public root=r shape=a shape=b tool=t"},
      {"other", "s0-public", "r", {"ok", "bad/x"}, "t", {}, "invalid AXR: invalid resource_shape token: \"bad/x\""},
      {"other", "s0-public", "", {}, "t", {}, "invalid AXR: invalid resource_root token: \"\""},
      {"other", "s0-public", "r", {}, "t", {"z", "a", "z"}, "axr1 cap=other sens=s0-public root=r tool=t flag=a flag=z"},
      {"other", "s0-public", "r", {}, "t", {"-x"}, "invalid AXR: invalid flag token: \"-x\""},
  };
  for (const auto& c : cases) {
    auto r = New(c.cap, c.sens, c.root, c.shapes, c.tool, c.flags);
    if (r) {
      EXPECT_EQ(r->Serialize(), c.want) << c.cap << "/" << c.tool;
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.cap << "/" << c.tool;
      EXPECT_TRUE(Is(r.error(), kErrInvalid));
    }
  }
}

// Tokens of every length, the lowered form handed out only for a token.
TEST(AxrToken, NormalizeToken) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  const std::string long_token = "Cmd-" + std::string(96, 'X') + ".v2";
  const std::vector<Case> cases = {
      {"Fs:Read", true, "fs:read"},
      {"9lives+more.x-y", true, "9lives+more.x-y"},
      {long_token, true, "cmd-" + std::string(96, 'x') + ".v2"},
      {std::string(64, 'A'), true, std::string(64, 'a')},
      {std::string(65, 'B'), true, std::string(65, 'b')},
      {"", false, ""},
      {"-lead", false, ""},
      {"a b", false, ""},
      {long_token + "/", false, ""},
      {"caf\xc3\xa9", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "before";
    EXPECT_EQ(NormalizeToken(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.want : "before") << c.text;
    EXPECT_EQ(NormalizeToken(c.text, nullptr), c.ok) << c.text;
  }
}

TEST(AxrRecord, SerializedFormAndHash) {
  const Record zero;
  EXPECT_EQ(zero.Serialize(), "axr1 cap= sens= root= tool=");
  EXPECT_EQ(zero.RecordHash().size(), 16u);
  EXPECT_EQ(FNV1a64(""), "cbf29ce484222325");
  EXPECT_EQ(FNV1a64("a"), "af63dc4c8601ec8c");
  auto a = New("fs:read", "s1-project", "project-tree", V{"b", "a"}, "read", {});
  auto b = New("FS:READ", "s1-project", "project-tree", V{"a", "b", "a"}, "READ", V{});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->RecordHash(), b->RecordHash());
  EXPECT_EQ(a->EmbedText(), "capability fs:read; sensitivity s1-project; resource project-tree a b; tool read; flags none");
  auto shapes = a->ResourceShape();
  shapes.push_back("zzz");
  EXPECT_EQ(a->ResourceShape().size(), 2u);
  EXPECT_TRUE(a->Flags().empty());
  EXPECT_EQ(a->Key(), (PolicyKey{"fs:read", "s1-project"}));
  // A leading zero nibble keeps 16 digits.
  for (int i = 0; i < 4096; ++i) {
    const std::string h = FNV1a64(std::to_string(i));
    ASSERT_EQ(h.size(), 16u);
  }
}

}  // namespace
}  // namespace tovra::axr
