#include "internal/platformops/trust_store.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platformops/certs_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::platformops {
namespace {

namespace fs = std::filesystem;
using testcerts::MakeCA;
using testcerts::MakeCertificate;
using testcerts::MakeLeaf;
using testutil::TempEnv;
using testutil::WriteFile;

int CountEntries(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(RootStore, AddsACAOnceUnderItsFingerprintAndDeletesItByName) {
  TempEnv env;
  RootStore store(env.Path("store").string());
  auto ca = MakeCA();
  WriteFile(env.Path("ca.pem"), "some text before the block\n" + ca.pem);

  auto added = store.Add(env.Path("ca.pem").string());
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ(added->front().common_name, "Tovra Proxy CA");
  EXPECT_EQ(added->front().subject, "CN=Tovra Proxy CA,O=Tovra Tests");
  EXPECT_EQ(added->front().sha256.size(), 64u);
  EXPECT_EQ(added->front().file, env.Path("store/" + added->front().sha256 + ".pem").string());
  // The entry is the certificate alone, in PEM.
  EXPECT_EQ(testutil::ReadFile(added->front().file), ca.pem);

  // Twice is one entry.
  ASSERT_TRUE(store.Add(env.Path("ca.pem").string()).has_value());
  auto listed = store.List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().sha256, added->front().sha256);

  auto deleted = store.DeleteByName("Tovra Proxy CA");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(CountEntries(env.Path("store")), 0);
  // Deleting what is absent is no error.
  deleted = store.DeleteByName("Tovra Proxy CA");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 0);
}

TEST(RootStore, AcceptsDERAndEveryCAOfAPEMBundle) {
  TempEnv env;
  RootStore store(env.Path("store").string());
  auto a = MakeCA("Tovra Proxy CA", 1);
  auto b = MakeCA("Other Root", 2);
  WriteFile(env.Path("a.der"), a.der);
  WriteFile(env.Path("bundle.pem"), a.pem + b.pem);

  auto der = store.Add(env.Path("a.der").string());
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  auto bundle = store.Add(env.Path("bundle.pem").string());
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
  EXPECT_EQ(bundle->size(), 2u);
  EXPECT_EQ(CountEntries(env.Path("store")), 2);

  // Only the certificates of that name go.
  auto deleted = store.DeleteByName("Tovra Proxy CA");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 1);
  auto listed = store.List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().common_name, "Other Root");
}

TEST(RootStore, RefusesWhatIsNotACACertificateAndStaysUnchanged) {
  TempEnv env;
  RootStore store(env.Path("store").string());
  struct Case {
    std::string name;
    std::string bytes;
    const Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"leaf", MakeLeaf().pem, &kErrNotCACertificate},
      {"leaf in DER", MakeLeaf().der, &kErrNotCACertificate},
      {"no basic constraints", MakeCertificate("bare", "").pem, &kErrNotCACertificate},
      {"a CA bundled with a leaf", MakeCA().pem + MakeLeaf().pem, &kErrNotCACertificate},
      {"empty file", "", &kErrNotCertificate},
      {"text", "hello, not a certificate\n", &kErrNotCertificate},
      {"a private key", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n",
       &kErrNotCertificate},
      {"broken PEM", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", &kErrNotCertificate},
      {"DER with trailing bytes", MakeCA().der + "x", &kErrNotCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(env.Path("in"), c.bytes);
    auto added = store.Add(env.Path("in").string());
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(Is(added.error(), *c.want)) << added.error().Text();
    EXPECT_EQ(CountEntries(env.Path("store")), 0);
  }
  WriteFile(env.Path("leaf.pem"), MakeLeaf("leaf.example").pem);
  auto leaf = store.Add(env.Path("leaf.pem").string());
  ASSERT_FALSE(leaf.has_value());
  EXPECT_EQ(leaf.error().Text(),
            "certificate \"CN=leaf.example,O=Tovra Tests\" is not a CA certificate (basicConstraints CA:TRUE is "
            "missing)");
}

TEST(RootStore, ReadsTheCertificateLinkSafely) {
  TempEnv env;
  RootStore store(env.Path("store").string());
  WriteFile(env.Path("ca.pem"), MakeCA().pem);
  fs::create_symlink(env.Path("ca.pem"), env.Path("link.pem"));

  auto missing = store.Add(env.Path("absent.pem").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto linked = store.Add(env.Path("link.pem").string());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(CountEntries(env.Path("store")), 0);
}

TEST(RootStore, RefusesAStoreFolderThatIsALink) {
  TempEnv env;
  fs::create_directories(env.Path("elsewhere"));
  fs::create_symlink(env.Path("elsewhere"), env.Path("store"));
  RootStore store(env.Path("store").string());
  WriteFile(env.Path("ca.pem"), MakeCA().pem);

  EXPECT_FALSE(store.Add(env.Path("ca.pem").string()).has_value());
  EXPECT_EQ(CountEntries(env.Path("elsewhere")), 0);
  EXPECT_FALSE(store.List().has_value());
  EXPECT_FALSE(store.DeleteByName("Tovra Proxy CA").has_value());
}

TEST(RootStore, ListPassesOverForeignFiles) {
  TempEnv env;
  RootStore store(env.Path("store").string());
  WriteFile(env.Path("ca.pem"), MakeCA().pem);
  ASSERT_TRUE(store.Add(env.Path("ca.pem").string()).has_value());
  WriteFile(env.Path("store/README"), "not an entry");
  WriteFile(env.Path("store/" + std::string(64, 'a') + ".pem"), "garbage");

  auto listed = store.List();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  auto deleted = store.DeleteByName("Tovra Proxy CA");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(CountEntries(env.Path("store")), 2);
}

}  // namespace
}  // namespace tovra::platformops
