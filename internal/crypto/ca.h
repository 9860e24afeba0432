// The interception CA: a self-signed ECDSA P-256 root under which the
// forward proxy mints leaf certificates. Its files live in <data>/ca:
//
//   tovra-ca.crt          the certificate, PEM (0644)
//   tovra-ca.key.enc      the private key (PEM "EC PRIVATE KEY"), sealed under
//                         the machine seed (sealed_file.h), owner-only
//   tovra-ca.key          legacy plaintext key: migrated once, then removed
//   tovra-ca-bundle.pem   the trust bundle (trust_bundle.h)
//
// The CA is created on the first load on a machine and loaded unchanged for
// its 730-day life. It is created only where its files are truly absent (the
// reads fail with not-exist); an unreadable, linked, oversized or corrupt
// file, or a key that does not open or match, is an error and nothing is
// written, because replacing the key would orphan the root every client
// already trusts. Its name constraints are fixed at creation: the effective
// permitted names (name_constraints.h) plus the caller's extra names, every
// IP range excluded.
//
// Start-up messages ("WARNING: ...", "ERROR: ...", the bundle summary) go to
// EmitWarning; the validity messages also go to the daemon log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/crypto/leaf.h"
#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

// Wrapped by every expiry and not-yet-valid error.
inline constexpr Sentinel kErrCAOutsideValidity{"CA certificate is outside its validity window"};

inline constexpr long kCAFileReadCap = 1048576;
inline constexpr std::chrono::hours kCABackdate{1};
inline constexpr std::chrono::hours kCALifetime{730 * 24};
// A CA with less than this left loads with the expiry warning.
inline constexpr std::chrono::hours kCAExpiryWarning{90 * 24};

std::string CADir(std::string_view data_dir);            // <data>/ca
std::string CACertPath(std::string_view data_dir);       // <data>/ca/tovra-ca.crt
std::string CAKeyPath(std::string_view data_dir);        // <data>/ca/tovra-ca.key.enc
std::string LegacyCAKeyPath(std::string_view data_dir);  // <data>/ca/tovra-ca.key

// A loaded CA. Read-only once built: share it by reference (shared_ptr) with
// every thread that mints leaves.
class CA {
 public:
  CA(X509Ref cert, PKeyRef key, std::string cert_pem);

  X509* Cert() const { return cert_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  // The certificate file's bytes as read, or the PEM written at creation.
  const std::string& CertPEM() const { return cert_pem_; }
  // The permitted DNS names of the certificate's name constraints, as written.
  const std::vector<std::string>& PermittedDNSDomains() const { return permitted_; }

  // Nothing when the CA is usable at t; else CertValidityError's error, or
  // "no CA loaded" for a CA without a certificate.
  Status ValidityError(std::chrono::system_clock::time_point t) const;

  // A leaf for host minted at now (defined in leaf.cc). Errors, in order of
  // the checks: ValidityError(now) unchanged; "cannot forge certificate for
  // bare IP %s: ..."; "cannot forge certificate for invalid host name %q: ...";
  // "generate leaf key: ...", "generate serial: ...", "sign leaf cert: ...",
  // "marshal leaf key: ...", "create tls cert: ...", "parse leaf cert: ...".
  // No permitted-name check: callers test HostPermittedBy first. Safe from
  // any thread.
  Result<LeafCert> GenerateLeafCert(std::string_view host, std::chrono::system_clock::time_point now) const;
  Result<LeafCert> GenerateLeafCert(std::string_view host, clock::Clock& clock = clock::System()) const;

 private:
  X509Ref cert_;
  PKeyRef key_;
  std::string cert_pem_;
  std::vector<std::string> permitted_;
  std::chrono::system_clock::time_point not_before_{};
  std::chrono::system_clock::time_point not_after_{};
};

using CARef = std::shared_ptr<const CA>;

// Loads the CA of data_dir, creating it (and the machine seed) on first use,
// then checks it (folder mode, key mode, name constraints against the grant
// and extra_dns, validity at clock's time) and rebuilds the trust bundle. The
// checks only warn: an expired CA is returned too. The daemon, the setup
// command and the installer's trust action call this once per process, after
// LoadAndApplyGrant.
Result<CARef> EnsureCA(std::string_view data_dir, clock::Clock& clock = clock::System());
// EnsureCA for the container profile: the CA also carries
// ContainerExtraDNSDomains().
Result<CARef> EnsureCAForContainer(std::string_view data_dir, clock::Clock& clock = clock::System());
// The common step, with the extra permitted names a new CA carries.
Result<CARef> EnsureCAWith(std::string_view data_dir, const std::vector<std::string>& extra_dns,
                           clock::Clock& clock);

// The key PEM from the sealed file (or from a legacy plaintext file, which is
// sealed, verified and removed), nullopt when neither file exists, or an
// error ("decrypt ca key: ...", "read ca key: ...", "legacy CA key file is not
// valid PEM", "migrate ca key: ...").
Result<std::optional<Secret>> LoadCAKey(std::string_view sealed_path, std::string_view legacy_path,
                                        std::string_view encryption_key);

// A CA from its certificate PEM (first block, any label) and key PEM (first
// block, SEC 1). Errors: "failed to decode CA cert PEM", "parse CA cert: ...",
// "failed to decode CA key PEM", "parse CA key: ...", "unsupported CA key
// type: %T", "CA cert/key mismatch: public keys do not match".
Result<CARef> ParseCA(std::string_view cert_pem, std::string_view key_pem);

// A new CA created at now whose permitted names are the effective list
// followed by extra_dns. Nothing is written.
Result<CARef> GenerateCA(const std::vector<std::string>& extra_dns, std::chrono::system_clock::time_point now);

// Nothing when t lies inside the certificate's window (the bounds included);
// else an error wrapping kErrCAOutsideValidity: "...: CA certificate has
// expired: valid A to B, now T" or "...: CA certificate is not yet valid: ...".
Status CertValidityError(const X509* cert, std::chrono::system_clock::time_point t);

// Whole days from now to t, rounded toward minus infinity.
int64_t DaysUntil(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now);

// The certificate in the first PEM block of the file at path (no link
// following, 1 MiB). Errors start with the path: "%s: no PEM block",
// "%s: first PEM block is %q, want CERTIFICATE", "%s: parse certificate: ...".
Result<X509Ref> ReadCertificate(std::string_view path);

// Facts of a certificate.
std::vector<std::string> CertPermittedDNSDomains(const X509* cert);
std::chrono::system_clock::time_point CertNotBefore(const X509* cert);
std::chrono::system_clock::time_point CertNotAfter(const X509* cert);

// Shared with the leaves: a fresh P-256 key, a serial uniformly random in
// [0, 2^128), the certificate as one PEM "CERTIFICATE" block, the key as PEM
// "EC PRIVATE KEY" (SEC 1), and the text of OpenSSL's queued error.
Result<PKeyRef> GenerateP256Key();
Status SetRandomSerial(X509* cert);
Result<std::string> CertDER(const X509* cert);
Result<Secret> MarshalECPrivateKeyPEM(EVP_PKEY* key);
std::string OpenSSLErrorText();

}  // namespace tovra::crypto
