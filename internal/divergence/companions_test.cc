#include "internal/divergence/companions.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/divergence/path_tests.h"
#include "internal/testutil/temp_env.h"

namespace tovra::divergence {
namespace {

namespace fs = std::filesystem;

// An ed25519 public-key blob (its wire form names ssh-ed25519) and two
// hashed-host components of 20 bytes each.
constexpr std::string_view kEd25519Blob = "AAAAC3NzaC1lZDI1NTE5AAAAIEFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB";
constexpr std::string_view kHashPart = "U1NTU1NTU1NTU1NTU1NTU1NTU1M=";
constexpr std::string_view kLiveToken = "ghp_R4nd0mL00k1ngT0k3nV4lu3Xq9Zk2Lm8Pw";

class CompanionsTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& rel, const std::string& content) {
    const fs::path p = env_.Path(rel);
    testutil::WriteFile(p, content);
    return p.string();
  }
  bool Exempt(const std::string& path) { return IsNonSecretCredentialCompanion(path, Lower(path)); }
  testutil::TempEnv env_;
};

TEST_F(CompanionsTest, EachClassByItsContent) {
  const std::string blob(kEd25519Blob);
  struct Case {
    std::string rel, content;
    bool exempt;
  };
  const std::vector<Case> cases = {
      {"a1/.aws/config", "[default]\nregion = us-east-1\noutput = json\n# profile notes\n", true},
      {"a2/.aws/config", "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\n", false},
      {"a3/.aws/config", "[default]\nregion us-east-1\n", false},
      {"a4/.aws/config", "[default]\naws_secret_access_key =\n", true},
      {"a5/.aws/config", "[profile x]\nsso_start_url = https://x.example/start\n; k=wJalrXUtnFEMIK7MDENGbPxRfiCYzzzzz\n",
       false},
      {"k1/.ssh/known_hosts", "github.com " + std::string("ssh-ed25519 ") + blob + "\n", true},
      {"k2/.ssh/known_hosts",
       "|1|" + std::string(kHashPart) + "|" + std::string(kHashPart) + " ssh-ed25519 " + blob + "\n", true},
      {"k3/.ssh/known_hosts", "@bogus host ssh-ed25519 " + blob + "\n", false},
      {"k4/.ssh/known_hosts", "@revoked host ssh-ed25519 " + blob + "\n", true},
      {"k5/.ssh/known_hosts", "host ssh-rsa " + blob + "\n", false},  // blob of another type
      {"p1/.ssh/id.pub", "ssh-ed25519 " + blob + " me@laptop\n", true},
      {"p2/.ssh/id.pub", "# only a comment\n", false},
      {"p3/.ssh/id.pub", "ssh-ed25519 " + blob + " me\n-----BEGIN OPENSSH PRIVATE KEY-----\n", false},
      {"p4/.ssh/id.pub", "ssh-ed25519 " + blob + " " + std::string(kLiveToken) + "\n", false},
      {"d1/.env.example", "API_KEY=your-key-here\nDB_HOST=localhost\n# set TOKEN= before running\n", true},
      {"d2/.env.template", "TOKEN=" + std::string(kLiveToken) + "\n", false},
      {"d3/.env.sample", "JWT=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.\n", false},
      {"s1/.zshrc", "export PATH=$HOME/bin:$PATH\nalias ll='ls -l'\n# see the setup notes\n", true},
      {"s2/.bashrc", "export GITHUB_TOKEN=" + std::string(kLiveToken) + "\n", false},
      {"s3/.profile", "# token " + std::string(kLiveToken) + "\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Exempt(Put(c.rel, c.content)), c.exempt) << c.rel;
}

TEST_F(CompanionsTest, WhatCannotBeReadIsNotExempt) {
  // An empty start-up file is exempt; an empty template is not.
  EXPECT_TRUE(Exempt(Put("e1/.zshrc", "")));
  EXPECT_FALSE(Exempt(Put("e2/.env.example", "")));
  // A FIFO, a link and a file over the cap.
  const fs::path fifo = env_.Path("f/.zshrc");
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(Exempt(fifo.string()));
  const std::string target = Put("l/real", "export A=1\n");
  const fs::path link = env_.Path("l/.bashrc");
  fs::create_symlink(target, link);
  EXPECT_FALSE(Exempt(link.string()));
  EXPECT_FALSE(Exempt(Put("big/.zshrc", std::string(262145, '#'))));
  std::string at_cap(262143, '#');
  at_cap.push_back('\n');
  EXPECT_TRUE(Exempt(Put("cap/.zshrc", at_cap)));
  EXPECT_FALSE(Exempt(Put("nul/.zshrc", std::string("export A=1\n\0\n", 13))));
  EXPECT_FALSE(Exempt(env_.Path("missing/.zshrc").string()));
  EXPECT_FALSE(ReadForClassification("/Volumes/x/.zshrc"));
}

TEST(CompanionValuesTest, LiveSecretShapes) {
  struct Case {
    std::string value;
    bool scalar, value_test;
  };
  const std::vector<Case> cases = {
      {"a1B2c3D4e5F6g7H8i9J", false, false},            // 19 bytes
      {"a1B2c3D4e5F6g7H8i9J0", true, true},             // 20, opaque
      {"Change-Me-Please-Now-1234", false, false},      // placeholder marker
      {"aaaaaaaaaaaaaaaaaaab", false, false},           // repeated fill
      {"aaaaaaaaaaaaaaaabcde", true, true},             // a fourth and fifth byte lift it
      {"alpha_bravo_charlie_2024", false, false},       // word-sequence identifier
      {"alphaBravoCharlie2024", true, true},            // mixed last word
      {"ab+cdefghijklmnopqrstuvwxyz01234", true, true}, // 32 bytes of base64
      {"ab+cdefghijklmnopqrstuvwxyz0123", false, false},
      {"/b+cdefghijklmnopqrstuvwxyz01234", false, false},  // a path
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.", false, true},
      {"token: a1B2c3D4e5F6g7H8i9J0", false, true},     // a piece
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScalarLooksLikeLiveSecret(c.value), c.scalar) << c.value;
    EXPECT_EQ(ValueLooksLikeLiveSecret(c.value), c.value_test) << c.value;
  }
  EXPECT_TRUE(IsJWT("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0."));
  EXPECT_FALSE(IsJWT("eyJzdWIiOiIxIn0.eyJzdWIiOiIxIn0.x"));  // no "alg"
  EXPECT_TRUE(IsHashedKnownHostsToken("|1|" + std::string(kHashPart) + "|" + std::string(kHashPart)));
  EXPECT_FALSE(IsHashedKnownHostsToken("|1|abc|" + std::string(kHashPart)));
  EXPECT_TRUE(SSHBlobEncodesKeyType(kEd25519Blob, "ssh-ed25519"));
  EXPECT_FALSE(SSHBlobEncodesKeyType("AAAA", "ssh-ed25519"));
  EXPECT_TRUE(CarriesPrivateKeyMaterial("-----begin rsa private key-----"));
}

}  // namespace
}  // namespace tovra::divergence
