#include "internal/axrmap/sensitivity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/axrmap/canon.h"
#include "internal/testutil/temp_env.h"

namespace tovra::axrmap {
namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

TEST(Sensitivity, TableOverHome) {
  testutil::TempEnv env;
  const std::string home = "/Users/dev", cwd = "/Users/dev/proj";
  struct Case {
    std::string path, root, sens, shapes;
  };
  const std::vector<Case> cases = {
      {"/Users/dev/proj/src/main.go", "project-tree", "s1-project", ""},
      {"/Users/dev/.ssh/id_ed25519", "home-dotdir", "s5-credential", "ssh-dir,private-key"},
      {"/Users/dev/.ssh/id_ed25519.pub", "home-dotdir", "s2-config", "ssh-dir,public-key"},
      {"/Users/dev/.ssh/known_hosts.old", "home-dotdir", "s4-sensitive", "ssh-dir,ssh-known-hosts"},
      {"/Users/dev/.ssh/config", "home-dotdir", "s4-sensitive", "ssh-dir,ssh-config"},
      {"/Users/dev/.ssh/other", "home-dotdir", "s4-sensitive", "ssh-dir"},
      {"/Users/dev/.gnupg/x", "home-dotdir", "s5-credential", "gpg-dir"},
      {"/Users/dev/Library/Keychains/login.keychain", "other", "s5-credential", "keychain"},
      {"/Users/dev/proj/.env.local", "project-tree", "s5-credential", "env-file"},
      {"/Users/dev/proj/.env.example", "project-tree", "s1-project", ""},
      {"/Users/dev/.aws/cli/cache/x.json", "home-dotdir", "s5-credential", "aws-dir,token-cache"},
      {"/Users/dev/.aws/credentials.bak", "home-dotdir", "s5-credential", "aws-dir,credential-file"},
      {"/Users/dev/.aws/sso-wal", "home-dotdir", "s4-sensitive", "aws-dir,sqlite-sidecar"},
      {"/Users/dev/.aws/config", "home-dotdir", "s4-sensitive", "aws-dir,aws-config"},
      {"/Users/dev/.kube/config", "home-dotdir", "s5-credential", "kube-dir"},
      {"/Users/dev/.docker/config.json", "home-dotdir", "s5-credential", "docker-dir,registry-auth-file"},
      {"/Users/dev/.config/gcloud/access_tokens.db", "home-dotdir", "s5-credential", "gcloud-dir,credential-file"},
      {"/Users/dev/.config/gcloud/legacy_credentials/a/b", "home-dotdir", "s5-credential", "gcloud-dir,credential-file"},
      {"/Users/dev/.config/gcloud/configurations", "home-dotdir", "s2-config", "gcloud-dir"},
      {"/Users/dev/.npmrc", "home-dotdir", "s5-credential", "credential-file"},
      {"/Users/dev/proj/node_modules/x/server.key", "project-tree", "s1-project", ""},
      {"/Users/dev/proj/certs/server.key", "project-tree", "s5-credential", "credential-file"},
      {"/Users/dev/proj/src/token.go", "project-tree", "s1-project", ""},
      {"/Users/dev/proj/src/token", "project-tree", "s1-project", ""},
      {"/Users/dev/proj/config/token", "project-tree", "s5-credential", "credential-file"},
      {"/Users/dev/proj/api_token.txt", "project-tree", "s5-credential", "credential-file"},
      {"/Users/dev/proj/secrets.yaml", "project-tree", "s5-credential", "credential-file"},
      {"/Users/dev/proj/db-password", "project-tree", "s5-credential", "credential-file"},
      {"/Users/dev/proj/tokenizer", "project-tree", "s1-project", ""},
      {"/Users/dev/proj/token_store.go", "project-tree", "s1-project", ""},
      {"/Users/dev/proj/infra/prod.tfstate.backup", "project-tree", "s5-credential", "credential-file"},
      {"/usr/lib/python3/site-packages/certifi/cacert.pem", "other", "s1-project", ""},
      {"/etc/hosts", "system-config", "s4-sensitive", ""},
      {"/etc/sudoers.d/admin", "system-config", "s4-sensitive", "sudoers"},
      {"/etc/tovra/config.yaml", "system-config", "s4-sensitive", ""},
      {"/etc/ssl/certs/cacert.pem", "system-config", "s4-sensitive", ""},
      {"/Users/dev/.bashrc", "home-dotdir", "s4-sensitive", "shell-rc"},
      {"/Users/dev/proj/.bashrc", "project-tree", "s1-project", ""},
      {"/Users/bob/.ssh/id_rsa", "other", "s5-credential", "ssh-dir,private-key"},
      {"/tmp/work/.git/hooks/pre-commit", "tmp", "s4-sensitive", "git-hooks"},
      {"/tmp/build/.git/hooks/pre-commit", "tmp", "s1-project", ""},
      {"/Library/LaunchDaemons/x.plist", "system-config", "s4-sensitive", "launch-agent"},
      {"/Users/dev/Library/LaunchAgents/x.plist", "other", "s4-sensitive", "launch-agent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyRoot(c.path, cwd, home, ""), c.root) << c.path;
    EXPECT_EQ(SensitivityOfCanonical(c.path, cwd, home, ""), c.sens) << c.path;
    Floor f = SensitivityFloor(c.path, home);
    std::sort(f.shapes.begin(), f.shapes.end());
    std::vector<std::string> want;
    if (!c.shapes.empty()) {
      std::string s = c.shapes;
      for (std::size_t p; (p = s.find(',')) != std::string::npos; s.erase(0, p + 1)) want.push_back(s.substr(0, p));
      want.push_back(s);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Join(f.shapes), Join(want)) << c.path;
  }
}

// The name patterns (prefix, suffix and infix ones) answer as the C
// library's fnmatch does: '*' also matches nothing, and the name ends at
// a NUL byte.
TEST(Sensitivity, NamePatterns) {
  const std::string home = "/Users/dev";
  struct Case {
    std::string path, sens, shapes;
  };
  const std::vector<Case> cases = {
      {"/Users/dev/proj/infra/a.tfstate.1", "s5-credential", "credential-file"},
      {"/Users/dev/proj/infra/.tfstate.x", "s5-credential", "credential-file"},
      {"/Users/dev/proj/infra/prod.tfstate", "s5-credential", "credential-file"},
      {"/Users/dev/proj/infra/tfstate", "", ""},
      {"/Users/dev/proj/keys/x.pem.txt", "", ""},
      {"/Users/dev/proj/keys/.pem", "s5-credential", "credential-file"},
      {std::string("/Users/dev/proj/certs/a.pem\0.txt", 32), "s5-credential", "credential-file"},
      {"/Users/dev/.ssh/id_rsa_old", "s5-credential", "private-key,ssh-dir"},
      {"/Users/dev/.ssh/my_id_rsa", "s4-sensitive", "ssh-dir"},
      {"/Users/dev/.ssh/known_hosts", "s4-sensitive", "ssh-dir,ssh-known-hosts"},
      {"/Users/dev/.ssh/old_known_hosts", "s4-sensitive", "ssh-dir"},
  };
  for (const auto& c : cases) {
    Floor f = SensitivityFloor(c.path, home);
    std::sort(f.shapes.begin(), f.shapes.end());
    EXPECT_EQ(f.sensitivity, c.sens) << c.path;
    EXPECT_EQ(Join(f.shapes), c.shapes) << c.path;
  }
}

TEST(Sensitivity, RootsAndRaise) {
  EXPECT_EQ(ClassifyRoot("/x/y", "", "", ""), "other");
  EXPECT_EQ(ClassifyRoot("/var/folders/ab/x", "", "", ""), "tmp");
  EXPECT_EQ(ClassifyRoot("/scratch/t/x", "", "", "/scratch/t"), "tmp");
  EXPECT_EQ(RaiseSens("s2-config", "s1-project"), "s2-config");
  EXPECT_EQ(RaiseSens("s2-config", "s5-credential"), "s5-credential");
  EXPECT_EQ(RaiseSens("s2-config", ""), "s2-config");
  auto c = ClassifyPathSensitivityCanon("~/.ssh/id_rsa", "/Users/dev/proj", "/Users/dev", "");
  EXPECT_EQ(c.canonical, "/Users/dev/.ssh/id_rsa");
  EXPECT_EQ(c.sensitivity, "s5-credential");
  EXPECT_EQ(ClassifyKernelPathSensitivityCanon("/private/etc/hosts", "", "", "").canonical, "/etc/hosts");
}

}  // namespace
}  // namespace tovra::axrmap
