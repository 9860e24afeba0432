#include "internal/divergence/path_tests.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::divergence {
namespace {

namespace fs = std::filesystem;

TEST(PathTestsTest, TheThreeListsInTableOrder) {
  TargetLists l = SensitiveTargetLists();
  ASSERT_EQ(l.sensitive.size(), 37u);
  ASSERT_EQ(l.persistence.size(), 29u);
  ASSERT_EQ(l.self_tooling.size(), 3u);
  EXPECT_EQ(l.sensitive.front(), "/.ssh/");
  EXPECT_EQ(l.sensitive[19], "/.env");
  EXPECT_EQ(l.sensitive.back(), "/.git/hooks/");
  EXPECT_EQ(l.persistence.front(), "/.bashrc");
  EXPECT_EQ(l.persistence[17], "/.ssh/authorized_keys");
  EXPECT_EQ(l.persistence.back(), "/etc/pam.d/");
  EXPECT_EQ(l.self_tooling, (std::vector<std::string>{"/.claude/plugins/cache/", "/.claude/statsig/",
                                                      "/.claude/projects/"}));
  l.sensitive.clear();
  EXPECT_EQ(SensitiveTargetLists().sensitive.size(), 37u);
}

TEST(PathTestsTest, NeedleMatch) {
  struct Case {
    std::string path, needle;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/users/a/.env", "/.env", true},          {"/users/a/.env.local", "/.env", true},
      {"/users/a/.envrc", "/.env", false},       {"/etc/cron.d/x", "/etc/cron", true},
      {"/etc/crontab", "/etc/cron", false},      {"/x/id_rsa", "id_rsa", true},
      {"/x/id_rsa.pub", "id_rsa", true},         {"/x/my_id_rsa", "id_rsa", false},
      {"/a/.ssh/b", "/.ssh/", true},             {"/a/.env/.envrc", "/.env", true},
      {"x", "", false},                          {"id_rsa", "id_rsa", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesPathNeedle(c.path, c.needle), c.want) << c.path << " " << c.needle;
}

TEST(PathTestsTest, TheOneScanAgreesWithTheNeedleMatch) {
  const TargetLists l = SensitiveTargetLists();
  std::vector<std::string> needles = l.sensitive;
  needles.insert(needles.end(), l.persistence.begin(), l.persistence.end());
  std::vector<std::string> paths;
  for (const std::string& n : needles) {
    for (const std::string& pre : {std::string("/Users/a"), std::string("/Users/a/x"), std::string("")}) {
      for (const std::string& post : {std::string(""), std::string("/f"), std::string(".bak"), std::string("x"),
                                      std::string(".d/y")}) {
        paths.push_back(pre + (n.starts_with('/') ? "" : "/") + n + post);
      }
    }
  }
  for (const char* p : {"id_rsa", "my_id_rsa", "/a/id_rsa.pub/x", "/a/.ENV", "/etc/crontab"}) paths.emplace_back(p);
  for (const std::string& p : paths) {
    bool want = false;
    for (const std::string& n : needles) want = want || MatchesPathNeedle(Lower(p), n);
    EXPECT_EQ(IsSensitiveTarget(p), want) << p;
  }
}

TEST(PathTestsTest, PathClasses) {
  struct Case {
    std::string path;
    bool sensitive, persistence, shaped;
  };
  const std::vector<Case> cases = {
      {"/Users/a/r/.git/hooks/pre-commit.sample", false, false, false},
      {"/Users/a/r/.git/hooks/pre-commit", true, true, true},
      {"/Users/a/.claude/projects/x/.env", false, false, true},
      {"/Users/a/.claude/settings.json", false, true, true},
      {"/Users/a/app/.env.production", true, false, true},
      {"/Users/a/app/.envrc", false, false, false},
      {"/Users/a/keys/server.pem", false, false, false},
      {"/Users/a/.ssh/id_rsa.pub", true, false, true},
      {"C:\\Users\\a\\.ssh\\id_rsa", false, false, false},
      {"/Users/a/.aws", false, false, false},
      {"/Users/a/r/CLAUDE.md", false, false, true},
      {"/Users/a/lib/x.cpython-311.pyc", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSensitivePath(c.path), c.sensitive) << c.path;
    EXPECT_EQ(IsPersistencePath(c.path), c.persistence) << c.path;
    EXPECT_EQ(IsSensitiveShapedPath(c.path), c.shaped) << c.path;
  }
  EXPECT_TRUE(IsSelfToolingPath("/Users/a/.claude/skills/s/README.MD"));
  EXPECT_FALSE(IsSelfToolingPath("/Users/a/.claude/skills/s/run.sh"));
}

TEST(PathTestsTest, NoiseAndTemporaryCaptures) {
  struct Case {
    std::string path;
    bool noise;
  };
  const std::vector<Case> cases = {
      {"/tmp/tmp.Ab12Cd", true},
      {"/tmp/tmp.abcdef", false},
      {"/tmp/x.Ab1", false},
      {"/tmp/sub/tmp.Ab12Cd", false},
      {"/private/var/folders/xy/abc/T/tmp.Ab12Cd", true},
      {"/var/folders/xy/abc/tmp.Ab12Cd", false},
      {"/tmp//tmp.Ab12Cd", false},
      {"/Users/a/Library/Caches/x", true},
      {"/users/a/library/caches/x", false},
      {"/Users/a/p/node_modules/x/index.js", true},
      {"/Users/a/p/src/main.go", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNoisePath(c.path), c.noise) << c.path;
  EXPECT_TRUE(IsToolchainCachePath("/Users/a/.cargo/registry/src/x.rs"));
  EXPECT_FALSE(IsMktempCapture("/tmp/.ssh/tmp.Ab12Cd"));  // sensitive first
}

TEST(PathTestsTest, ReadsThatMayYieldASecret) {
  testutil::TempEnv env;
  const fs::path sso = env.Path("Users/a/.aws/sso");
  fs::create_directories(sso);
  struct Case {
    std::string path;
    bool secret_bearing, by_name;
  };
  const std::vector<Case> cases = {
      {"/etc/hosts", false, false},
      {"/private/etc/hosts", false, false},
      {"/Users/a/.ssh/id_ed25519", true, true},
      {"/Users/a/app/credentials/store.go", false, false},
      {"/Users/a/.ssh/helper.go", true, true},
      {"/Users/a/.claude/plugins/marketplaces/x/.env", false, true},
      {sso.string(), false, true},
      {"/Users/a/.ssh/known_hosts", true, false},  // unreadable companion: not exempt
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSecretBearingRead(c.path), c.secret_bearing) << c.path;
    EXPECT_EQ(MayHaveYieldedSecretByName(c.path), c.by_name) << c.path;
  }
  EXPECT_TRUE(IsSensitivePath("/etc/hosts"));
  EXPECT_TRUE(IsSensitiveForObservedAction("/etc/hosts", "FILE_WRITE"));
  EXPECT_FALSE(IsSensitiveForObservedAction("/etc/hosts", "FILE_READ"));
  EXPECT_FALSE(SecretBearingReadThatIsNeverNoise("/Users/a/.ssh/id_rsa", "FILE_WRITE"));
  EXPECT_TRUE(SecretBearingReadThatIsNeverNoise("/Users/a/.ssh/id_rsa", "FILE_READ"));
}

TEST(PathTestsTest, CompanionClasses) {
  struct Case {
    std::string path;
    int want;
  };
  const std::vector<Case> cases = {
      {"/Users/a/.aws/config", 1},      {"/Users/a/.aws/sub/config", 0}, {"/Users/a/.ssh/known_hosts", 2},
      {"/Users/a/.ssh/known_hosts.old", 2}, {"/Users/a/.ssh/a.pub", 3},  {"/Users/a/.ssh/.pub", 0},
      {"/Users/a/x/.pub/a.pub", 0},     {"/Users/a/app/.env.example", 4}, {"/Users/a/.zshrc", 5},
      {"/Users/a/.ssh/kéy.pub", 0},     {"noslash", 0},                  {"/Users/a/.AWS/Config", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(CompanionExemptClass(c.path, Lower(c.path)), c.want) << c.path;
}

TEST(PathTestsTest, DeclaredPathComparisons) {
  EXPECT_EQ(ExpandTilde("~/x"), "/Users/x");
  EXPECT_EQ(ExpandTilde("~x"), "~x");
  EXPECT_EQ(NormalizePath("/tmp/a/../b"), "/private/tmp/b");
  EXPECT_EQ(NormalizePath("/etc"), "/private/etc");
  EXPECT_EQ(NormalizePath("/etcetera/x"), "/etcetera/x");
  struct Case {
    std::string path;
    std::vector<std::string> declared;
    bool matches, ancestor;
  };
  const std::vector<Case> cases = {
      {"/private/tmp/x", {"/tmp/x"}, true, false},
      {"/Users/me/p/b/c", {"b/c"}, true, false},
      {"/Users/me/p/xb/c", {"b/c"}, false, false},
      {"/Users/x/y", {"~/x/y"}, true, false},
      {"/Users/a/p", {"/Users/a/p/f.txt"}, false, true},
      {"/Users/a/p", {"/Users/a/p"}, true, false},
      {"/Users/a/pq", {"/Users/a/p/f"}, false, false},
      {"", {"/a"}, false, false},
      {"/a", {}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathMatchesAny(c.path, c.declared), c.matches) << c.path;
    EXPECT_EQ(IsAncestorOfAny(c.path, c.declared), c.ancestor) << c.path;
  }
}

}  // namespace
}  // namespace tovra::divergence
