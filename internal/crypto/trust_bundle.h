// The trust bundle <data>/ca/tovra-ca-bundle.pem: the machine's trusted
// roots followed by the interception CA, each certificate (by SHA-256 of its
// DER) once, for agents that read their roots from a PEM file. It is derived
// data, rebuilt after every CA load and replaced atomically; the file is left
// untouched when the new bundle is byte-for-byte the one already there.
//
// The machine's roots stand in for the LocalMachine ROOT store: the host's
// system CA bundle (read only, no link followed) followed by the entries of
// the stand-in store (platformops::RootStore). There is no administrator root source
// on this build; the interface exists so the counting rules can be tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platformops/store_files.h"

namespace tovra::crypto {

inline constexpr std::string_view kSystemRootsLabel = "windows:LocalMachine/ROOT";

// The outcome of one assembly.
struct TrustBundleStats {
  std::string system_bundle_path;  // label of the system root source
  int64_t system_certs = 0;
  int64_t admin_candidates = 0;
  int64_t admin_trusted = 0;
  int64_t admin_added = 0;
  int64_t admin_skipped_untrusted = 0;
  int64_t admin_denied = 0;
  int64_t admin_skipped_duplicate = 0;
  bool tovra_ca_added = false;
  int64_t total_certs = 0;
  int64_t carried_unparseable = 0;

  // "bundle=%d certs (system=%d from %s, admin_trusted=%d added=%d dup=%d
  // untrusted_skipped=%d denied=%d carried_unparseable_by_openssl=%d,
  // tovra_ca=%v)".
  std::string String() const;
};

// One certificate block of an input.
struct ParsedRoot {
  std::string fingerprint;  // certFingerprint of the DER
  std::string subject;      // RFC 2253, or "UNPARSEABLE sha256:<16 hex>"
  std::string pem_block;    // re-encoded as one "CERTIFICATE" block
  std::string parse_err;    // empty when the certificate parsed
};

// Extra roots an administrator manages; each operation may fail.
class AdminRootSource {
 public:
  virtual ~AdminRootSource() = default;
  virtual Result<std::string> ReadPEM() = 0;
  virtual Result<bool> IsTrusted(std::string_view pem_block) = 0;
  virtual Result<bool> IsDistrusted(std::string_view pem_block) = 0;
};

// Always null on this build.
AdminRootSource* NewAdminRootSource();

std::string BundlePath(std::string_view data_dir);

// Builds and writes the bundle without an administrator source.
Result<TrustBundleStats> EnsureBundle(std::string_view data_dir, std::string_view ca_pem,
                                      TrustBundleStats* partial = nullptr);

// Reads the system roots of layout (SystemCARootsPEM), assembles the
// bundle and writes it with mode 0644 when it differs from the file present.
// On failure the previous bundle stays and *partial (when given) receives the
// counts gathered so far. Errors: the store's ("open LocalMachine ROOT store:
// ...", "enumerate LocalMachine ROOT store: ...", "LocalMachine ROOT store
// enumeration returned no certificates"), BuildTrustBundle's, "write CA
// bundle %s: ...".
Result<TrustBundleStats> EnsureBundleWithSource(std::string_view data_dir, std::string_view ca_pem,
                                                AdminRootSource* admin, const platformops::StoreLayout& layout,
                                                TrustBundleStats* partial = nullptr);

struct BundleResult {
  std::string bundle;
  TrustBundleStats stats;
};
// Assembles the bundle: the system roots in order, then the trusted
// administrator roots by ascending fingerprint, then each CA certificate not
// already present. On failure *partial receives the counts so far.
Result<BundleResult> BuildTrustBundle(std::string_view label, std::string_view system_pem, std::string_view ca_pem,
                                      AdminRootSource* admin, TrustBundleStats* partial = nullptr);

struct SystemRoots {
  std::string label;
  std::string pem;
};
// The machine's roots, as PEM: the "CERTIFICATE" blocks of the host's system
// CA bundle (layout.system_ca_bundle; a missing file holds none), then the
// stand-in store's entries in its order. A bundle that exists but cannot be
// read without following a link fails with "open LocalMachine ROOT store:
// read system CA bundle %s: ..."; a store entry that cannot be read after
// others were read ends the walk with an error-level log line and the roots
// read so far are returned.
Result<SystemRoots> SystemCARootsPEM(const platformops::StoreLayout& layout);

struct CollectedCerts {
  std::vector<ParsedRoot> roots;
  int64_t malformed = 0;
};
// Every "CERTIFICATE" block of text (other labels ignored). A block that
// does not parse is kept only when LooksLikeDERCertificate holds; empty or
// shapeless blocks count as malformed.
CollectedCerts CollectPEMCerts(std::string_view text);

// 64 lowercase hex digits of the SHA-256 of der.
std::string CertFingerprint(std::string_view der);

// At least 8 bytes, a DER SEQUENCE whose length field (short form, or 1 to 4
// length bytes) accounts for exactly the whole input.
bool LooksLikeDERCertificate(std::string_view der);

}  // namespace tovra::crypto
