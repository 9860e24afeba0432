// Leaf certificates minted under the interception CA for intercepted hosts,
// and the X.509 handles shared by the CA and its leaves.
//
// A leaf is a TLS server certificate for one host (CN and the DNS name of
// that host; the coalesced family of CoalescedHosts() shares one leaf), valid
// from one hour before minting for 90 days, with a fresh P-256 key. The host
// comes from outside (a CONNECT target), so it is checked before it reaches a
// certificate: see ValidateLeafHost.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

// Owning handles of OpenSSL objects; copies share one object. The objects are
// never changed after they are built, so any thread may read them.
using X509Ref = std::shared_ptr<X509>;
using PKeyRef = std::shared_ptr<EVP_PKEY>;
X509Ref AdoptX509(X509* cert);
PKeyRef AdoptPKey(EVP_PKEY* key);

inline constexpr std::chrono::hours kLeafBackdate{1};
inline constexpr std::chrono::hours kLeafLifetime{90 * 24};
// A DNS name: at most 253 bytes, labels of 1 to 63 bytes.
inline constexpr std::size_t kMaxHostNameBytes = 253;
inline constexpr std::size_t kMaxHostLabelBytes = 63;

// A TLS server certificate ready for a TLS context.
struct LeafCert {
  std::vector<std::string> chain_der;  // the leaf, then the CA certificate
  std::string chain_pem;               // the leaf's PEM followed by the CA's CertPEM()
  Secret key_pem;                      // the leaf key, PEM "EC PRIVATE KEY"
  X509Ref leaf;                        // the parsed leaf
  PKeyRef key;                         // the leaf key
  std::chrono::system_clock::time_point not_after{};
};

// Nothing when host may name a leaf: 1 to 253 bytes, dot-separated labels of
// 1 to 63 letters, digits, hyphens or underscores that neither begin nor end
// with a hyphen, and a last label that is not all digits (which some
// resolvers read as an IP address). No NUL, no control or non-ASCII byte, no
// wildcard, no trailing dot. IP literals are refused by GenerateLeafCert
// itself with its own message.
Status ValidateLeafHost(std::string_view host);

// Whether host parses as an IPv4 (dotted quad) or IPv6 address.
bool IsIPLiteral(std::string_view host);

}  // namespace tovra::crypto
