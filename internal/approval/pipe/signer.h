// The signer of a helper image and the rules it must meet. This build has no
// code-signing verification of its own images: the launcher's image check is
// ownership and mode (image_trust.h) and its signer reads as unsigned. The
// rules and the reader of extended key usages are kept exact for the images
// of a signed build, and tested on generated certificates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::approval::pipe {

// The organisation name the maker's code-signing certificate carries as both
// subject common name and organisation.
inline constexpr std::string_view kExpectedPublisher = "Tovra";

struct SignerIdentity {
  std::string subject_cn, subject_o, issuer_cn, root_cn;
  std::vector<std::string> ekus;
  // CN=%q O=%q issuer=%q root=%q eku=[...]
  std::string String() const;
};

inline constexpr Sentinel kErrSignerIdentity{
    "approvalpipe: helper image is not signed by the Tovra Trusted Signing identity"};
inline constexpr Sentinel kErrSignerIssuer{"approvalpipe: helper image signer was not issued by Microsoft ID Verified CS"};
inline constexpr Sentinel kErrSignerRoot{
    "approvalpipe: helper image chain does not end in the Microsoft Identity Verification root"};
inline constexpr Sentinel kErrSignerEKU{"approvalpipe: helper image leaf lacks the Tovra Trusted Signing identity EKU"};

// The four rules in order; a refusal reads "<rule> (got <String()>)".
Status CheckSigner(const SignerIdentity& s);

// The extended-key-usage identifiers of a DER certificate, in dotted form and
// extension order; empty without the extension.
Result<std::vector<std::string>> EKUsFromDER(std::string_view der);

}  // namespace tovra::approval::pipe
