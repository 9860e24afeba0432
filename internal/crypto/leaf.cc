#include "internal/crypto/leaf.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/crypto/ca.h"
#include "internal/crypto/name_constraints.h"
#include "internal/crypto/pem.h"
#include "internal/textfmt/quote.h"

namespace tovra::crypto {
namespace {

using std::chrono::system_clock;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
}

Status HostError(std::string_view why) { return Fail(Error(std::string(why))); }

Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Fail(Error(OpenSSLErrorText()));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(Error(OpenSSLErrorText()));
  return {};
}

Status AddSAN(X509* cert, const std::vector<std::string>& dns_names) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return Fail(Error(OpenSSLErrorText()));
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> owner(names, GENERAL_NAMES_free);
  for (const std::string& dns : dns_names) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (ia5 == nullptr || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(ia5);
      return Fail(Error(OpenSSLErrorText()));
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_IA5STRING_free(ia5);
      return Fail(Error(OpenSSLErrorText()));
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(names, gn) == 0) {
      GENERAL_NAME_free(gn);
      return Fail(Error(OpenSSLErrorText()));
    }
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail(Error(OpenSSLErrorText()));
  }
  return {};
}

Status SetTime(ASN1_TIME* field, system_clock::time_point t) {
  if (ASN1_TIME_set(field, system_clock::to_time_t(t)) == nullptr) return Fail(Error(OpenSSLErrorText()));
  return {};
}

}  // namespace

bool IsIPLiteral(std::string_view host) {
  if (host.empty() || host.size() > 64 || host.find('\0') != std::string_view::npos) return false;
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Status ValidateLeafHost(std::string_view host) {
  if (host.empty()) return HostError("empty host name");
  if (host.size() > kMaxHostNameBytes) {
    return HostError(fmt::format("{} bytes, maximum {}", host.size(), kMaxHostNameBytes));
  }
  for (char c : host) {
    if (c != '.' && !IsLabelChar(c)) return HostError(fmt::format("byte 0x{:02x} is not allowed", static_cast<unsigned char>(c)));
  }
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return HostError("empty label");
    if (label.size() > kMaxHostLabelBytes) {
      return HostError(fmt::format("label of {} bytes, maximum {}", label.size(), kMaxHostLabelBytes));
    }
    if (label.front() == '-' || label.back() == '-') return HostError("label begins or ends with a hyphen");
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (std::all_of(last.begin(), last.end(), IsDigit)) {
    return HostError("all-numeric last label (an IP address in some spelling)");
  }
  return {};
}

Result<LeafCert> CA::GenerateLeafCert(std::string_view host, system_clock::time_point now) const {
  if (auto s = ValidityError(now); !s) return Fail(s.error());
  if (IsIPLiteral(host)) {
    return Fail(Errorf(
        "cannot forge certificate for bare IP {}: the Tovra CA is name-constrained to LLM provider DNS names and "
        "excludes all IP ranges",
        host));
  }
  if (auto s = ValidateLeafHost(host); !s) {
    return Fail(WrapAs(s.error(), fmt::format("cannot forge certificate for invalid host name {}: {}",
                                              textfmt::QuoteText(host), s.error())));
  }

  auto key = GenerateP256Key();
  if (!key) return Fail(Wrap(key.error(), "generate leaf key"));
  X509Ref cert = AdoptX509(X509_new());
  if (!cert) return Fail(Wrap(Error(OpenSSLErrorText()), "sign leaf cert"));
  if (auto s = SetRandomSerial(cert.get()); !s) return Fail(Wrap(s.error(), "generate serial"));

  std::vector<std::string> dns{std::string(host)};
  const std::vector<std::string>& family = CoalescedHosts();
  if (std::find(family.begin(), family.end(), host) != family.end()) {
    for (const std::string& member : family) {
      if (member != host) dns.push_back(member);
    }
  }

  auto build = [&]() -> Status {
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail(Error(OpenSSLErrorText()));
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const std::string cn(host);
    // Written as a plain UTF8String: the MBSTRING path would refuse names
    // past X.520's 64-character bound, and DNS names reach 253 bytes.
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), static_cast<int>(cn.size()), -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(Cert())) != 1) {
      return Fail(Error(OpenSSLErrorText()));
    }
    if (auto s = SetTime(X509_getm_notBefore(cert.get()), now - kLeafBackdate); !s) return s;
    if (auto s = SetTime(X509_getm_notAfter(cert.get()), now + kLeafLifetime); !s) return s;
    if (X509_set_pubkey(cert.get(), key->get()) != 1) return Fail(Error(OpenSSLErrorText()));
    if (auto s = AddExt(cert.get(), Cert(), NID_key_usage, "critical,digitalSignature"); !s) return s;
    if (auto s = AddExt(cert.get(), Cert(), NID_ext_key_usage, "serverAuth"); !s) return s;
    if (X509_get_ext_by_NID(Cert(), NID_subject_key_identifier, -1) >= 0) {
      if (auto s = AddExt(cert.get(), Cert(), NID_authority_key_identifier, "keyid:always"); !s) return s;
    }
    if (auto s = AddSAN(cert.get(), dns); !s) return s;
    if (X509_sign(cert.get(), Key(), EVP_sha256()) <= 0) return Fail(Error(OpenSSLErrorText()));
    return {};
  };
  if (auto s = build(); !s) return Fail(Wrap(s.error(), "sign leaf cert"));

  auto der = CertDER(cert.get());
  if (!der) return Fail(Wrap(der.error(), "sign leaf cert"));
  auto key_pem = MarshalECPrivateKeyPEM(key->get());
  if (!key_pem) return Fail(Wrap(key_pem.error(), "marshal leaf key"));

  LeafCert out;
  auto ca_block = DecodePem(CertPEM());
  if (!ca_block) return Fail(Error("create tls cert: failed to find any PEM data in certificate input"));
  if (X509_check_private_key(cert.get(), key->get()) != 1) {
    ERR_clear_error();
    return Fail(Error("create tls cert: private key does not match public key"));
  }
  out.chain_der = {*der, std::move(ca_block->bytes)};
  out.chain_pem = EncodePem("CERTIFICATE", *der) + CertPEM();
  out.key_pem = std::move(*key_pem);
  out.key = std::move(*key);

  // The signed object is the parsed leaf: decoding its DER again would only
  // repeat OpenSSL's costly public-key decoding.
  out.not_after = CertNotAfter(cert.get());
  out.leaf = std::move(cert);
  return out;
}

}  // namespace tovra::crypto
