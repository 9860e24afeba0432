#include "internal/approval/pipe/signer.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/textfmt/quote.h"

namespace tovra::approval::pipe {

namespace {

Error Rule(const Sentinel& s, const SignerIdentity& id) {
  return WrapAs(Error(s), fmt::format("{} (got {})", s.text, id.String()));
}

std::string OpenSSLError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed DER";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const RE2& IssuerPattern() {
  static const RE2 re("^Microsoft ID Verified CS (AOC|EOC) CA [0-9]{2}$");
  return re;
}

}  // namespace

std::string SignerIdentity::String() const {
  std::string list = "[";
  for (std::size_t i = 0; i < ekus.size(); ++i) {
    if (i > 0) list += " ";
    list += ekus[i];
  }
  list += "]";
  return fmt::format("CN={} O={} issuer={} root={} eku={}", textfmt::QuoteText(subject_cn), textfmt::QuoteText(subject_o),
                     textfmt::QuoteText(issuer_cn), textfmt::QuoteText(root_cn), list);
}

Status CheckSigner(const SignerIdentity& s) {
  if (s.subject_cn != kExpectedPublisher || s.subject_o != kExpectedPublisher) return Fail(Rule(kErrSignerIdentity, s));
  if (!RE2::FullMatch(s.issuer_cn, IssuerPattern())) return Fail(Rule(kErrSignerIssuer, s));
  if (s.root_cn != "Microsoft Identity Verification Root Certificate Authority 2020") return Fail(Rule(kErrSignerRoot, s));
  constexpr std::string_view kPrefix = "1.3.6.1.4.1.311.97.";
  for (const std::string& e : s.ekus) {
    if (e.size() > kPrefix.size() && e.starts_with(kPrefix)) return {};
  }
  return Fail(Rule(kErrSignerEKU, s));
}

Result<std::vector<std::string>> EKUsFromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return Fail(Errorf("approvalpipe: certificate: {}", OpenSSLError()));
  std::vector<std::string> out;
  const int idx = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1);
  if (idx < 0) {
    X509_free(cert);
    return out;
  }
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(X509_get_ext(cert, idx)));
  if (eku == nullptr) {
    X509_free(cert);
    return Fail(Errorf("approvalpipe: extKeyUsage: {}", OpenSSLError()));
  }
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1);
    if (n > 0) out.emplace_back(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  X509_free(cert);
  return out;
}

}  // namespace tovra::approval::pipe
