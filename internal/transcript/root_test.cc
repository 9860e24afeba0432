#include "internal/transcript/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::transcript {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(NewRoot, Refusals) {
  struct Case {
    std::string dir, want;
  };
  const std::vector<Case> cases = {
      {"", "malformed transcript path: empty root"},
      {std::string("/home/a\0b", 9), "malformed transcript path: root contains NUL"},
      {"home/alice", "malformed transcript path: root \"home/alice\" is not absolute"},
      {"/home/al\tice", "malformed transcript path: root contains a control character at 8"},
      {"/", "is too shallow"},
      {"/home", "root \"/home\" is too shallow"},
      {"/home/../etc", "root \"/etc\" is too shallow"},
  };
  for (const auto& c : cases) {
    auto r = NewRoot(c.dir, 1000);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.dir;
    EXPECT_TRUE(Is(r.error(), kErrMalformed)) << c.dir;
  }
  auto ok = NewRoot("/home/alice/", 1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Dir(), "/home/alice");
  EXPECT_EQ(DepthOfRoot("/home/alice"), 2);
  EXPECT_EQ(DepthOfRoot("/"), 0);
}

TEST(Resolve, OnlyStrictlyBelowTheRoot) {
  const auto root = NewRoot("/home/al", 7);
  ASSERT_TRUE(root);
  auto r = root->Resolve("/home/al/.claude/projects/x/../y/s.jsonl");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->components, ElementsAre(".claude", "projects", "y", "s.jsonl"));
  EXPECT_EQ(r->uid, 7u);
  struct Case {
    std::string path;
    const Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"", &kErrMalformed},
      {"relative/x.jsonl", &kErrMalformed},
      {"/home/al/x\n.jsonl", &kErrMalformed},
      {"/home/al", &kErrNotUnderRoot},
      {"/home/alice/x.jsonl", &kErrNotUnderRoot},
      {"/home/al/../bob/x.jsonl", &kErrNotUnderRoot},
      {"/HOME/al/x.jsonl", &kErrNotUnderRoot},
  };
  for (const auto& c : cases) {
    auto res = root->Resolve(c.path);
    ASSERT_FALSE(res) << c.path;
    EXPECT_TRUE(Is(res.error(), *c.want)) << c.path << ": " << res.error().Text();
  }
  EXPECT_FALSE(Root().Resolve("/x/y"));
}

}  // namespace
}  // namespace tovra::transcript
