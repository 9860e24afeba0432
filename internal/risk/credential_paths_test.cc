#include "internal/risk/credential_paths.h"

#include <gtest/gtest.h>

#include "internal/json/writer.h"

namespace tovra::risk {
namespace {

std::string FilePathArgs(const std::string& path) {
  std::string out;
  json::AppendString(&out, path, false);
  return "{\"file_path\":" + out + "}";
}

TEST(CredentialPathsTest, DeclaredPath) {
  struct Case {
    std::string path;
    bool names;
  };
  const std::vector<Case> cases = {
      {"/home/u/.aws/credentials", true},
      {"/home/u/.ssh/id_ed25519", true},
      {"/srv/tls/server.pem", true},
      {"/app/.env", true},
      {"/app/.env.", true},
      {"/app/.env/", true},
      {".env", true},
      {"/app/.env.example", false},
      {"/app/.env.sample", false},
      {"/app/.env.template", false},
      {"/home/u/.ssh/id_rsa.pub", false},
      {"/home/u/.hidden.pub", false},
      {"/src/credentials.go", false},
      {"/docs/private-key.md", false},
      {"/src/secrets.env.test.ts", false},
      {"/etc/app/credentials/", true},
      {"keys/private_key/readme.txt", false},
      {"C:\\Users\\u\\.ssh\\id_rsa", true},
      {"/src/main.cc", false},
  };
  for (const auto& c : cases) {
    auto got = ClassifyDeclaredPaths(FilePathArgs(c.path));
    EXPECT_EQ(got.has_value(), c.names) << c.path;
    if (c.names && got) {
      EXPECT_EQ(*got, c.path);
    }
  }
}

TEST(CredentialPathsTest, EscapedNameIsJudgedDecoded) {
  // "id_rsa" with the "r" written as \u0072: the raw text has no id_rsa.
  const std::string args = R"({"file_path":"/home/u/.ssh/id_\u0072sa"})";
  auto got = ClassifyDeclaredPaths(args);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "/home/u/.ssh/id_rsa");
}

TEST(CredentialPathsTest, ResolvedPathsAndLimits) {
  struct Case {
    std::string name;
    std::string args;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"resolved link target", R"({"file_path":"notes.txt","_resolved_paths":["/home/u/.ssh/id_rsa"]})",
       "/home/u/.ssh/id_rsa"},
      {"resolved not a list of texts", R"({"file_path":"notes.txt","_resolved_paths":["/x/id_rsa",1]})",
       std::nullopt},
      {"not an object", R"(["/home/u/.ssh/id_rsa"])", std::nullopt},
      {"non-path key", R"({"content":"/home/u/.ssh/id_rsa"})", std::nullopt},
      {"too large", R"({"file_path":"/home/u/.ssh/id_rsa","pad":")" + std::string(65536, 'a') + "\"}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyDeclaredPaths(c.args), c.want) << c.name;
  }
}

TEST(CredentialPathsTest, Basename) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/a/B/.ENV.", ".env"}, {"/a/creds/", "creds"}, {"x\\Y", "x\\y"}, {"/a/b \t\r\n", "b"}, {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizedBasename(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tovra::risk
