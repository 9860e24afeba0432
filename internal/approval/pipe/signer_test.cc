#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "internal/approval/pipe/signer.h"

namespace tovra::approval::pipe {
namespace {

// A self-signed certificate with the given extended key usages ("" for no
// extension).
std::string Cert(const std::string& ekus) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tovra"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_set_pubkey(x, key);
  if (!ekus.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, ekus.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(EKUsFromDERTest, GeneratedCertificates) {
  auto two = EKUsFromDER(Cert("codeSigning,1.3.6.1.4.1.311.97.1.0"));
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, (std::vector<std::string>{"1.3.6.1.5.5.7.3.3", "1.3.6.1.4.1.311.97.1.0"}));
  auto none = EKUsFromDER(Cert(""));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = EKUsFromDER("not a certificate");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("approvalpipe: certificate: ")) << bad.error().Text();
}

TEST(CheckSignerTest, RulesInOrder) {
  const SignerIdentity good{"Tovra", "Tovra", "Microsoft ID Verified CS EOC CA 02",
                            "Microsoft Identity Verification Root Certificate Authority 2020",
                            {"1.3.6.1.5.5.7.3.3", "1.3.6.1.4.1.311.97.1.0"}};
  EXPECT_TRUE(CheckSigner(good));
  struct Case {
    std::string name;
    SignerIdentity s;
    const Sentinel* want;
  };
  auto with = [&](auto change) {
    SignerIdentity s = good;
    change(s);
    return s;
  };
  std::vector<Case> cases = {
      {"unsigned", SignerIdentity{}, &kErrSignerIdentity},
      {"other organisation", with([](SignerIdentity& s) { s.subject_o = "Other"; }), &kErrSignerIdentity},
      {"other intermediate", with([](SignerIdentity& s) { s.issuer_cn = "Microsoft ID Verified CS AOC CA 2"; }),
       &kErrSignerIssuer},
      {"other root", with([](SignerIdentity& s) { s.root_cn = "Some Root"; }), &kErrSignerRoot},
      {"no identity EKU", with([](SignerIdentity& s) { s.ekus = {"1.3.6.1.5.5.7.3.3"}; }), &kErrSignerEKU},
      {"bare prefix", with([](SignerIdentity& s) { s.ekus = {"1.3.6.1.4.1.311.97."}; }), &kErrSignerEKU},
  };
  for (const Case& c : cases) {
    auto st = CheckSigner(c.s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), *c.want)) << c.name;
    EXPECT_EQ(st.error().Text(), std::string(c.want->text) + " (got " + c.s.String() + ")") << c.name;
  }
  EXPECT_EQ(SignerIdentity{}.String(), R"(CN="" O="" issuer="" root="" eku=[])");
}

}  // namespace
}  // namespace tovra::approval::pipe
