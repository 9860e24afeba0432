#include "internal/crypto/leaf.h"

#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/ca.h"
#include "internal/crypto/name_constraints.h"
#include "internal/crypto/pem.h"
#include "internal/crypto/warnings.h"
#include "internal/paths/paths.h"
#include "internal/platformops/store_files.h"
#include "internal/platformops/trust_store.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/quote.h"

namespace tovra::crypto {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

int Shell(const std::string& cmd, std::string* output = nullptr) {
  const std::string full = cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::vector<std::string> SanDNS(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     ASN1_STRING_length(gn->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  return out;
}

class LeafTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = GenerateCA({}, system_clock::now());
    ASSERT_TRUE(ca);
    ca_ = new CARef(*ca);
  }
  static void TearDownTestSuite() { delete ca_; }
  const CA& ca() { return **ca_; }
  static CARef* ca_;
};
CARef* LeafTest::ca_ = nullptr;

TEST_F(LeafTest, ProfileOfALeaf) {
  const auto now = system_clock::now();
  auto leaf = ca().GenerateLeafCert("api.openai.com", now);
  ASSERT_TRUE(leaf) << leaf.error().Text();
  X509* cert = leaf->leaf.get();
  EXPECT_THAT(SanDNS(cert), ElementsAre("api.openai.com"));
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "api.openai.com");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca().Cert())), 0);
  EXPECT_EQ(CertNotBefore(cert), std::chrono::floor<seconds>(now) - hours(1));
  EXPECT_EQ(CertNotAfter(cert), std::chrono::floor<seconds>(now) + hours(90 * 24));
  EXPECT_EQ(leaf->not_after, CertNotAfter(cert));
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_check_private_key(cert, leaf->key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(leaf->key.get()), EVP_PKEY_EC);
  EXPECT_THAT(leaf->key_pem.view(), HasSubstr("-----BEGIN EC PRIVATE KEY-----"));
  ASSERT_EQ(leaf->chain_der.size(), 2u);
  EXPECT_EQ(leaf->chain_pem, EncodePem("CERTIFICATE", leaf->chain_der[0]) + ca().CertPEM());
  EXPECT_EQ(leaf->chain_der[1], DecodePem(ca().CertPEM())->bytes);

  auto again = ca().GenerateLeafCert("api.openai.com", now);
  ASSERT_TRUE(again);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(again->leaf.get())), 0);
  EXPECT_NE(EVP_PKEY_eq(leaf->key.get(), again->key.get()), 1);
}

TEST_F(LeafTest, CoalescedFamilySharesOneLeaf) {
  auto leaf = ca().GenerateLeafCert("api.anthropic.com", system_clock::now());
  ASSERT_TRUE(leaf);
  std::vector<std::string> dns = SanDNS(leaf->leaf.get());
  ASSERT_EQ(dns.size(), 3u);
  EXPECT_EQ(dns[0], "api.anthropic.com");
  EXPECT_THAT(dns, ::testing::UnorderedElementsAreArray(CoalescedHosts()));
  // The family test is exact.
  auto upper = ca().GenerateLeafCert("API.anthropic.com", system_clock::now());
  ASSERT_TRUE(upper);
  EXPECT_THAT(SanDNS(upper->leaf.get()), ElementsAre("API.anthropic.com"));
}

TEST_F(LeafTest, HostsFromOutsideAreChecked) {
  struct Case {
    std::string host;
    std::string want;  // empty: accepted
  };
  const std::string bare_ip = "cannot forge certificate for bare IP ";
  const std::string invalid = "cannot forge certificate for invalid host name ";
  const std::vector<Case> cases = {
      {"127.0.0.1", bare_ip + "127.0.0.1: the Tovra CA is name-constrained to LLM provider DNS names and excludes all "
                              "IP ranges"},
      {"::1", bare_ip + "::1"},
      {"2001:db8::7", bare_ip + "2001:db8::7"},
      {"", invalid + "\"\": empty host name"},
      {std::string("api.openai.com\0.evil.net", 24), invalid + "\"api.openai.com\\x00.evil.net\": byte 0x00"},
      {"a b.com", invalid + "\"a b.com\": byte 0x20 is not allowed"},
      {"evil.com\r\nX: y", invalid},
      {"*.openai.com", invalid + "\"*.openai.com\": byte 0x2a"},
      {"api.openai.com.", invalid + "\"api.openai.com.\": empty label"},
      {"a..com", invalid + "\"a..com\": empty label"},
      {"-a.com", invalid + "\"-a.com\": label begins or ends with a hyphen"},
      {"a-.com", invalid},
      {std::string(64, 'a') + ".com", invalid + "\"" + std::string(64, 'a') + ".com\": label of 64 bytes, maximum 63"},
      {std::string(254, 'a'), invalid},
      {"1.2.3", invalid + "\"1.2.3\": all-numeric last label"},
      {"0x7f.1", invalid},
      {"b\xc3\xbcro.de", invalid},
      {"a/b.com", invalid},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), ""},
      {"api.openai.com", ""},
      {"my_host.openai.azure.com", ""},
      {"localhost", ""},
      {"x1.example", ""},
  };
  for (const Case& c : cases) {
    auto leaf = ca().GenerateLeafCert(c.host, system_clock::now());
    if (c.want.empty()) {
      EXPECT_TRUE(leaf) << textfmt::QuoteText(c.host) << ": " << leaf.error().Text();
    } else {
      ASSERT_FALSE(leaf) << c.host;
      EXPECT_THAT(leaf.error().Text(), ::testing::StartsWith(c.want)) << c.host;
    }
  }
}

// openssl verify, run against files in the test's folder, is the verifier
// that proves the name constraints bind: a leaf inside them verifies against
// the bundle, one outside is refused.
class LeafVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    previous_ = SetWarningSink([](std::string_view) {});
    const std::string root = env_.Path("machine-root.pem").string();
    ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Machine Root' "
                    "-days 30 -keyout " +
                    env_.Path("machine-root.key").string() + " -out " + root),
              0);
    ASSERT_TRUE(platformops::RootStore(platformops::StoreLayout::Default().RootStoreDir()).Add(root));
    auto ca = EnsureCA(env_.Path("data").string());
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    bundle_ = env_.Path("data/ca/tovra-ca-bundle.pem").string();
  }
  void TearDown() override {
    SetWarningSink(std::move(previous_));
    paths::ResetCacheForTest();
  }

  // The exit status of openssl verify for a leaf minted for host, and its output.
  int Verify(const std::string& host, std::string* out) {
    auto leaf = ca_->GenerateLeafCert(host);
    EXPECT_TRUE(leaf) << leaf.error().Text();
    if (!leaf) return -1;
    const std::string path = env_.Path("leaf-" + host + ".pem").string();
    testutil::WriteFile(path, EncodePem("CERTIFICATE", leaf->chain_der[0]));
    return Shell("openssl verify -purpose sslserver -CAfile " + bundle_ + " " + path, out);
  }

  testutil::TempEnv env_;
  WarningSink previous_;
  CARef ca_;
  std::string bundle_;
};

TEST_F(LeafVerifyTest, OpenSSLVerifyHonoursTheNameConstraints) {
  if (Shell("openssl version") != 0) GTEST_SKIP() << "no openssl program";
  struct Case {
    std::string host;
    bool permitted;
  };
  const std::vector<Case> cases = {
      {"api.openai.com", true},
      {"api.anthropic.com", true},
      {"eu.api.openai.com", true},
      {"myres.openai.azure.com", true},
      {"bedrock-runtime.us-east-1.amazonaws.com", true},
      {"evil.example.org", false},
      {"notapi.openai.com.evil.net", false},
      {"xapi.openai.com", false},
      // A leading-dot constraint covers only names below it.
      {"openai.azure.com", false},
      {"amazonaws.com", false},
  };
  for (const Case& c : cases) {
    std::string out;
    const int rc = Verify(c.host, &out);
    EXPECT_EQ(rc == 0, c.permitted) << c.host << ": " << out;
    if (!c.permitted) EXPECT_THAT(out, HasSubstr("permitted subtree violation")) << c.host;
    // The proxy's own test agrees with the verifier.
    EXPECT_EQ(HostPermittedBy(ca_->PermittedDNSDomains(), c.host), c.permitted) << c.host;
  }
}

}  // namespace
}  // namespace tovra::crypto
