// The CA self-check: a leaf minted under the interception CA must verify
// against this machine's roots the way an agent's TLS client would verify
// it. A failure is latched process-wide (the latch of domains.h); while it is
// set nothing is intercepted. The machine's roots are the system bundle and
// the stand-in root store (crypto::SystemCARootsPEM).
#pragma once

#include <string>
#include <string_view>

#include "internal/crypto/ca.h"
#include "internal/errors/error.h"

namespace tovra::forwardproxy {

// Wrapped by a verification failure whose chain did not reach a trusted root.
inline constexpr Sentinel kErrUnknownAuthority{"x509: certificate signed by unknown authority"};

inline constexpr std::string_view kSelfCheckHost = "api.anthropic.com";

// Stores err's text, sets the latch; the first failure books one
// "ca_self_check_failed" drop and logs two error lines, later ones count
// (every 12th logs at error, others at debug). Returns err.
Error LatchCASelfCheckFailure(const Error& err);
// The text of the last failure; empty when none or after a passing check.
std::string CASelfCheckError();
// Whether err's chain holds the untrusted-authority error.
bool IsCAUntrustedError(const Error& err);

// Mints a leaf for the probe host and verifies it for server authentication
// with the CA as intermediate against roots_pem (the machine's roots when
// empty). Passing clears the latch; failing latches.
Status RunCASelfCheck(const crypto::CARef& ca, std::string_view roots_pem = "");
// The machine's roots as PEM (an unreadable system bundle gives the store's
// roots alone).
std::string MachineRootsPEM();

// Nothing when the certificate file at path is, byte for byte in DER, the
// loaded CA; else an error naming the difference. Changes nothing.
Status CACertOnDiskIsTheLoadedCA(const crypto::CARef& ca, std::string_view path);

// Tests: the re-check counter.
std::uint64_t CASelfCheckRechecksForTest();

}  // namespace tovra::forwardproxy
