#include "internal/crypto/trust_bundle.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include "internal/crypto/ca.h"
#include "internal/crypto/pem.h"
#include "internal/paths/paths.h"
#include "internal/platformops/store_files.h"
#include "internal/platformops/trust_store.h"
#include "internal/testutil/temp_env.h"

namespace tovra::crypto {
namespace {

using ::testing::HasSubstr;

std::string NewCertPEM() {
  auto ca = GenerateCA({}, std::chrono::system_clock::now());
  return ca ? (*ca)->CertPEM() : std::string();
}

std::string DER(const std::string& pem) { return DecodePem(pem)->bytes; }

TEST(LooksLikeDERCertificate, Shapes) {
  struct Case {
    std::string bytes;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::string("\x30\x05\x01\x02\x03\x04\x05", 7), false},
      {std::string("\x30\x06", 2) + std::string(6, 'x'), true},
      {std::string("\x30\x07", 2) + std::string(6, 'x'), false},
      {std::string("\x30\x82\x01\x00", 4) + std::string(256, 'x'), true},
      {std::string("\x30\x82\x01\x01", 4) + std::string(256, 'x'), false},
      {std::string("\x30\x81\x06", 3) + std::string(6, 'x'), true},
      {std::string("\x30\x80", 2) + std::string(6, 'x'), false},
      {std::string("\x30\x85", 2) + std::string(6, 'x'), false},
      {std::string("\x30\xff", 2) + std::string(6, 'x'), false},
      {std::string("\x31\x06", 2) + std::string(6, 'x'), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(LooksLikeDERCertificate(cases[i].bytes), cases[i].want) << i;
}

TEST(CollectPEMCerts, LabelsMalformedAndCarriedBlocks) {
  const std::string a = NewCertPEM();
  const std::string carried = EncodePem("CERTIFICATE", std::string("\x30\x06", 2) + std::string(6, 'x'));
  const std::string text = "junk before\n" + a + EncodePem("PUBLIC KEY", "abc") + "text between\n" + carried +
                           EncodePem("CERTIFICATE", "") + EncodePem("CERTIFICATE", "shapeless");
  CollectedCerts got = CollectPEMCerts(text);
  ASSERT_EQ(got.roots.size(), 2u);
  EXPECT_EQ(got.malformed, 2);
  EXPECT_EQ(got.roots[0].subject, "CN=Tovra Proxy CA,O=Tovra Security");
  EXPECT_EQ(got.roots[0].pem_block, a);
  EXPECT_EQ(got.roots[0].fingerprint, CertFingerprint(DER(a)));
  EXPECT_EQ(got.roots[0].fingerprint.size(), 64u);
  EXPECT_TRUE(got.roots[0].parse_err.empty());
  EXPECT_FALSE(got.roots[1].parse_err.empty());
  EXPECT_EQ(got.roots[1].subject, "UNPARSEABLE sha256:" + got.roots[1].fingerprint.substr(0, 16));
}

class FakeAdmin : public AdminRootSource {
 public:
  std::string pem;
  std::map<std::string, bool> trusted;     // by PEM block
  std::map<std::string, bool> distrusted;  // by PEM block
  bool fail_trust = false;
  Result<std::string> ReadPEM() override { return pem; }
  Result<bool> IsTrusted(std::string_view block) override {
    if (fail_trust) return Fail("keychain locked");
    return trusted[std::string(block)];
  }
  Result<bool> IsDistrusted(std::string_view block) override { return distrusted[std::string(block)]; }
};

TEST(BuildTrustBundle, OrderDeduplicationAndCounts) {
  const std::string r1 = NewCertPEM(), r2 = NewCertPEM(), ca = NewCertPEM(), ca2 = NewCertPEM();
  const std::string carried = EncodePem("CERTIFICATE", std::string("\x30\x06", 2) + std::string(6, 'x'));

  // The same root twice, an unparseable DER-shaped root, and the CA already
  // in the system store.
  auto built = BuildTrustBundle("label", r1 + r1 + carried + r2 + ca, ca, nullptr);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->bundle, r1 + carried + r2 + ca);
  EXPECT_EQ(built->stats.system_certs, 5);
  EXPECT_EQ(built->stats.carried_unparseable, 1);
  EXPECT_EQ(built->stats.total_certs, 4);
  EXPECT_TRUE(built->stats.tovra_ca_added);
  EXPECT_EQ(built->stats.String(),
            "bundle=4 certs (system=5 from label, admin_trusted=0 added=0 dup=0 untrusted_skipped=0 denied=0 "
            "carried_unparseable_by_openssl=1, tovra_ca=true)");

  // Two CA certificates come after the system roots, in their order.
  auto two = BuildTrustBundle("label", r1, ca + ca2, nullptr);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->bundle, r1 + ca + ca2);

  // Administrator candidates: trusted ones added by ascending fingerprint.
  const std::string a1 = NewCertPEM(), a2 = NewCertPEM(), a3 = NewCertPEM(), a4 = NewCertPEM();
  FakeAdmin admin;
  admin.pem = a1 + a2 + a3 + a4 + r1;
  admin.trusted = {{a1, true}, {a2, true}, {r1, true}};
  admin.distrusted = {{a3, true}};
  auto with_admin = BuildTrustBundle("label", r1, ca, &admin);
  ASSERT_TRUE(with_admin) << with_admin.error().Text();
  const bool a1_first = CertFingerprint(DER(a1)) < CertFingerprint(DER(a2));
  EXPECT_EQ(with_admin->bundle, r1 + (a1_first ? a1 + a2 : a2 + a1) + ca);
  EXPECT_EQ(with_admin->stats.admin_candidates, 5);
  EXPECT_EQ(with_admin->stats.admin_trusted, 3);
  EXPECT_EQ(with_admin->stats.admin_added, 2);
  EXPECT_EQ(with_admin->stats.admin_skipped_duplicate, 1);
  EXPECT_EQ(with_admin->stats.admin_denied, 1);
  EXPECT_EQ(with_admin->stats.admin_skipped_untrusted, 1);

  admin.fail_trust = true;
  TrustBundleStats partial;
  auto failed = BuildTrustBundle("label", r1, ca, &admin, &partial);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(),
              HasSubstr("build trust bundle: could not determine trust for admin candidate \"CN=Tovra Proxy CA,"
                        "O=Tovra Security\": keychain locked"));
  EXPECT_EQ(partial.system_certs, 1);
  EXPECT_EQ(partial.admin_candidates, 5);
}

TEST(BuildTrustBundle, Refusals) {
  const std::string r1 = NewCertPEM(), ca = NewCertPEM();
  struct Case {
    std::string system;
    std::string ca;
    std::string want;
  };
  const std::vector<Case> cases = {
      {r1, "", "build trust bundle: empty Tovra CA PEM"},
      {r1, ca + EncodePem("CERTIFICATE", ""), "build trust bundle: Tovra CA PEM yielded 1 usable certs and 1 malformed blocks"},
      {r1, "no pem", "build trust bundle: Tovra CA PEM yielded 0 usable certs and 0 malformed blocks"},
      {r1, EncodePem("CERTIFICATE", std::string("\x30\x06", 2) + std::string(6, 'x')),
       "build trust bundle: our own CA certificate does not parse: "},
      {EncodePem("CERTIFICATE", "zz"), ca,
       "build trust bundle: system bundle label yielded 0 usable certificates (1 unparseable blocks)"},
  };
  for (const Case& c : cases) {
    auto r = BuildTrustBundle("label", c.system, c.ca, nullptr);
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want));
  }
  FakeAdmin admin;
  admin.pem = EncodePem("CERTIFICATE", "");
  auto r = BuildTrustBundle("label", r1, ca, &admin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "build trust bundle: admin trust store had 1 malformed certificate blocks; refusing to build a bundle "
            "from a store we cannot fully read");
}

TEST(EnsureBundle, WritesFromTheStandInStoreAndKeepsAnUnchangedFile) {
  testutil::TempEnv env;
  paths::ResetCacheForTest();
  const platformops::StoreLayout layout{env.Path("platform").string()};
  const std::string data = env.Path("data").string();
  const std::string ca = NewCertPEM();

  auto empty = EnsureBundleWithSource(data, ca, nullptr, layout);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "LocalMachine ROOT store enumeration returned no certificates");

  const std::string root_file = env.Path("root.pem").string();
  const std::string root = NewCertPEM();
  testutil::WriteFile(root_file, root);
  ASSERT_TRUE(platformops::RootStore(layout.RootStoreDir()).Add(root_file));
  auto roots = SystemCARootsPEM(layout);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->label, "windows:LocalMachine/ROOT");
  EXPECT_EQ(roots->pem, root);

  auto stats = EnsureBundleWithSource(data, ca, nullptr, layout);
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_EQ(stats->total_certs, 2);
  const std::string path = BundlePath(data);
  EXPECT_EQ(testutil::ReadFile(path), root + ca);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0644u);

  ASSERT_TRUE(EnsureBundleWithSource(data, ca, nullptr, layout));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A failed assembly keeps the previous bundle.
  TrustBundleStats partial;
  ASSERT_FALSE(EnsureBundleWithSource(data, "", nullptr, layout, &partial));
  EXPECT_EQ(partial.system_bundle_path, "windows:LocalMachine/ROOT");
  EXPECT_EQ(testutil::ReadFile(path), root + ca);

  // A new CA certificate replaces the bundle.
  const std::string ca2 = NewCertPEM();
  ASSERT_TRUE(EnsureBundleWithSource(data, ca2, nullptr, layout));
  EXPECT_EQ(testutil::ReadFile(path), root + ca2);
  EXPECT_EQ(NewAdminRootSource(), nullptr);
  paths::ResetCacheForTest();
}

TEST(SystemCARootsPEM, HostBundleFirstThenTheStandInStore) {
  const std::string host1 = NewCertPEM();
  const std::string host2 = NewCertPEM();
  const std::string stored = NewCertPEM();
  enum class Bundle { kNone, kFile, kLink, kDirectory, kUnset };
  struct Case {
    std::string name;
    Bundle bundle;
    std::string bundle_text;
    std::vector<std::string> store;
    std::string want_pem;
    std::string want_error;  // prefix; empty: success
  };
  const std::vector<Case> cases = {
      {"bundle only", Bundle::kFile, host1 + "junk between blocks\n" + host2, {}, host1 + host2, ""},
      {"bundle then store", Bundle::kFile, host1, {stored}, host1 + stored, ""},
      // Deduplication is the assembly's job: both copies are yielded.
      {"root in both", Bundle::kFile, host1, {host1}, host1 + host1, ""},
      {"other labels ignored", Bundle::kFile, EncodePem("TRUSTED CERTIFICATE", "x") + host2, {}, host2, ""},
      {"missing bundle, store only", Bundle::kNone, "", {stored}, stored, ""},
      {"no bundle configured", Bundle::kUnset, "", {stored}, stored, ""},
      {"missing bundle, empty store", Bundle::kNone, "", {}, "",
       "LocalMachine ROOT store enumeration returned no certificates"},
      {"empty bundle, empty store", Bundle::kFile, "", {}, "",
       "LocalMachine ROOT store enumeration returned no certificates"},
      {"bundle is a link", Bundle::kLink, host1, {stored}, "",
       "open LocalMachine ROOT store: read system CA bundle "},
      {"bundle is a folder", Bundle::kDirectory, "", {stored}, "",
       "open LocalMachine ROOT store: read system CA bundle "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempEnv env;
    platformops::StoreLayout layout{env.Path("platform").string()};
    const std::string bundle = env.Path("host/ca-certificates.crt").string();
    if (c.bundle != Bundle::kUnset) layout.system_ca_bundle = bundle;
    std::filesystem::create_directories(env.Path("host"));
    switch (c.bundle) {
      case Bundle::kFile:
        testutil::WriteFile(bundle, c.bundle_text);
        break;
      case Bundle::kLink:
        testutil::WriteFile(env.Path("real.crt"), c.bundle_text);
        std::filesystem::create_symlink(env.Path("real.crt"), bundle);
        break;
      case Bundle::kDirectory:
        std::filesystem::create_directories(bundle);
        break;
      case Bundle::kNone:
      case Bundle::kUnset:
        break;
    }
    for (size_t i = 0; i < c.store.size(); ++i) {
      const std::string file = env.Path("add" + std::to_string(i) + ".pem").string();
      testutil::WriteFile(file, c.store[i]);
      ASSERT_TRUE(platformops::RootStore(layout.RootStoreDir()).Add(file));
    }
    auto roots = SystemCARootsPEM(layout);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(roots);
      EXPECT_THAT(roots.error().Text(), ::testing::StartsWith(c.want_error));
      if (c.bundle == Bundle::kLink || c.bundle == Bundle::kDirectory) {
        EXPECT_THAT(roots.error().Text(), HasSubstr(bundle));
      }
      continue;
    }
    ASSERT_TRUE(roots) << roots.error().Text();
    EXPECT_EQ(roots->label, "windows:LocalMachine/ROOT");
    EXPECT_EQ(roots->pem, c.want_pem);
  }
}

TEST(SystemCARootsPEM, DefaultLayoutReadsTheEnvironmentOverrideOrTheHostPath) {
  testutil::TempEnv env;
  env.UnsetEnv("TOVRA_SYSTEM_CA_BUNDLE");
  EXPECT_EQ(platformops::StoreLayout::Default().system_ca_bundle, "/etc/ssl/certs/ca-certificates.crt");
  env.SetEnv("TOVRA_SYSTEM_CA_BUNDLE", "");
  EXPECT_EQ(platformops::StoreLayout::Default().system_ca_bundle, "/etc/ssl/certs/ca-certificates.crt");
  env.SetEnv("TOVRA_SYSTEM_CA_BUNDLE", env.Path("bundle.crt").string());
  EXPECT_EQ(platformops::StoreLayout::Default().system_ca_bundle, env.Path("bundle.crt").string());
}

// Whether the bundle file alone lets OpenSSL build a chain for leaf_pem as a
// TLS server certificate of host; the reason when it does not.
std::string VerifyAgainstBundle(const std::string& bundle_path, const std::string& leaf_pem, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  if (X509_STORE_load_file(store, bundle_path.c_str()) != 1) {
    X509_STORE_free(store);
    return "bundle does not load";
  }
  BIO* bio = BIO_new_mem_buf(leaf_pem.data(), static_cast<int>(leaf_pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), host.size());
  const int ok = X509_verify_cert(ctx);
  std::string why = ok == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  X509_STORE_free(store);
  return why;
}

TEST(EnsureBundle, FreshMachineGetsTheHostRootsAndTheCAAndItsLeavesVerify) {
  testutil::TempEnv env;
  paths::ResetCacheForTest();
  const std::string host_root = NewCertPEM();
  const std::string host_bundle = env.Path("host/ca-certificates.crt").string();
  testutil::WriteFile(host_bundle, host_root);
  env.SetEnv("TOVRA_SYSTEM_CA_BUNDLE", host_bundle);
  const std::string data = env.Path("data").string();

  auto ca = EnsureCA(data);
  ASSERT_TRUE(ca) << ca.error().Text();
  const std::string bundle = testutil::ReadFile(BundlePath(data));
  EXPECT_EQ(bundle, host_root + (*ca)->CertPEM());

  auto leaf = (*ca)->GenerateLeafCert("api.anthropic.com");
  ASSERT_TRUE(leaf) << leaf.error().Text();
  const std::string leaf_pem = leaf->chain_pem.substr(0, leaf->chain_pem.find((*ca)->CertPEM()));
  EXPECT_EQ(VerifyAgainstBundle(BundlePath(data), leaf_pem, "api.anthropic.com"), "");
  // The CA's name constraints still hold through the bundle.
  auto outside = (*ca)->GenerateLeafCert("www.wikipedia.org");
  ASSERT_TRUE(outside);
  const std::string outside_pem = outside->chain_pem.substr(0, outside->chain_pem.find((*ca)->CertPEM()));
  EXPECT_NE(VerifyAgainstBundle(BundlePath(data), outside_pem, "www.wikipedia.org"), "");
  paths::ResetCacheForTest();
}

}  // namespace
}  // namespace tovra::crypto
