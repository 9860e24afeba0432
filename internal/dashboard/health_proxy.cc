// The "proxy" and "ca" blocks: the forward proxy with the state of TLS
// interception, and the interception CA on disk with the product roots in
// the machine's trust store.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "internal/crypto/ca.h"
#include "internal/dashboard/health_object.h"
#include "internal/dashboard/health_record.h"
#include "internal/safeopen/safeopen.h"
#include "internal/tamper/check.h"

namespace tovra::dashboard {
namespace {

constexpr int kDefaultProxyPort = 9090;
constexpr std::int64_t kCAFileCap = 1 << 20;

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificate of the first PEM block, when it parses as one.
X509Ptr FirstCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(cert);
}

// The CA file's certificate as last parsed, kept while the file's bytes
// stay the same: parsing it (its key through the crypto library's decoders)
// was a third of building the record, and the file changes only when the
// CA is made again.
struct ParsedCA {
  std::shared_ptr<X509> cert;  // null: the file holds no certificate
  bool name_constrained = false;
};

ParsedCA ParseCA(const std::string& path, const std::string& pem) {
  static std::mutex mu;
  static std::string cached_path;
  static std::string cached_pem;
  static ParsedCA cached;
  std::lock_guard lock(mu);
  if (cached_path == path && cached_pem == pem) return cached;
  ParsedCA out;
  if (X509Ptr cert = FirstCertificate(pem)) {
    out.name_constrained = !crypto::CertPermittedDNSDomains(cert.get()).empty();
    out.cert = std::shared_ptr<X509>(cert.release(), X509Free{});
  }
  cached_path = path;
  cached_pem = pem;
  cached = out;
  return out;
}

}  // namespace

std::string HealthRecord::ProxyBlock(std::string& status) const {
  HealthObject o;
  o.Bool("listening", true);
  o.Int("port", opts_.proxy_port == 0 ? kDefaultProxyPort : opts_.proxy_port);
  if (p_.interception) {
    const InterceptionState s = p_.interception();
    if (!s.interception_disabled_by.empty()) o.Str("interception_disabled_by", s.interception_disabled_by);
    if (s.mitm_disabled_by_ca) {
      o.Bool("mitm_disabled_by_ca", true);
      o.Str("ca_self_check_error", s.self_check_error);
      if (s.self_check_at != SysTime{}) o.Time("ca_self_check_at", s.self_check_at);
      const auto retry = std::chrono::duration_cast<std::chrono::seconds>(s.recheck_interval).count();
      if (retry > 0) o.Int("ca_self_check_retry_seconds", retry);
      if (!s.trust_install_skipped.empty()) {
        o.Str("ca_trust_install_skipped", s.trust_install_skipped);
        if (!s.trust_install_skip_detail.empty()) o.Str("ca_trust_install_skip_detail", s.trust_install_skip_detail);
      }
      if (!s.recheck_paused.empty()) o.Str("ca_self_check_paused", s.recheck_paused);
      Lower(status);
    }
    if (s.trust_installed) o.Bool("ca_trust_installed", true);
    if (s.trust_installed_at_start) o.Bool("ca_trust_installed_at_start", true);
    if (s.trust_install_failed > 0) {
      o.Uint("ca_trust_install_failed", s.trust_install_failed);
      o.Str("ca_trust_install_error", s.trust_install_error);
    }
  }
  return o.Text();
}

std::string HealthRecord::CABlock(std::string& status) const {
  const std::string& path = opts_.ca_cert_path;
  bool present = false;
  bool name_constrained = false;
  std::shared_ptr<X509> cert;
  int present_roots = 0;
  int orphan_roots = 0;
  int unconstrained_roots = 0;
  bool root_scan_ok = false;
  if (!path.empty()) {
    if (auto bytes = safeopen::ReadFileNoFollow(path, kCAFileCap)) {
      present = true;
      ParsedCA ca = ParseCA(path, *bytes);
      cert = std::move(ca.cert);
      name_constrained = ca.name_constrained;
    }
    if (auto scan = tamper::CheckStaleTrustedRoots(path)) {
      present_roots = scan->present;
      unconstrained_roots = scan->unconstrained;
      root_scan_ok = scan->current_fingerprint;
      orphan_roots = root_scan_ok ? static_cast<int>(scan->stale.size()) : 0;
    }
  }
  HealthObject o;
  o.Bool("trusted", present);
  o.Bool("present", present);
  o.Bool("name_constrained", name_constrained);
  o.Int("present_roots", present_roots);
  o.Int("orphan_roots", orphan_roots);
  o.Int("unconstrained_roots", unconstrained_roots);
  o.Bool("root_scan_ok", root_scan_ok);
  o.Str("cert_path", path);
  if (cert) {
    const SysTime now = Now();
    const SysTime not_after = crypto::CertNotAfter(cert.get());
    o.Time("not_after", not_after);
    o.Int("days_until_expiry", crypto::DaysUntil(not_after, now));
    if (!crypto::CertValidityError(cert.get(), now)) Lower(status);
  }
  return o.Text();
}

}  // namespace tovra::dashboard
