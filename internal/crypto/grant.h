// The signed name-constraint grant: a fixed file that widens the
// interception CA's permitted DNS subtrees for one organisation. The file is
// one exact canonical text (body, then "sig-kms" and "sig-ed25519" lines),
// signed with pure Ed25519 over the body by the product's grant-signing key.
// Subtrees that would let the CA forge certificates for sensitive names, IP
// literals, loopback or public suffixes are refused, and the grant is only
// used inside its validity window.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::crypto {

inline constexpr std::string_view kGrantPath = "/etc/tovra/grant.txt";
inline constexpr std::size_t kGrantMaxFileBytes = 16384;
inline constexpr std::size_t kGrantMaxBodyBytes = 4096;
inline constexpr std::size_t kGrantMaxSubtrees = 64;

// The five kinds of refusal of a grant's content.
inline constexpr Sentinel kErrGrantNotCanonical{"grant is not in canonical form"};
inline constexpr Sentinel kErrGrantBadSignature{"grant signature does not verify"};
inline constexpr Sentinel kErrGrantCeiling{"grant names a subtree this daemon will never permit"};
inline constexpr Sentinel kErrGrantNotYetValid{"grant is not yet valid"};
inline constexpr Sentinel kErrGrantExpired{"grant has expired"};

class Grant {
 public:
  std::string org;
  std::string slug;
  std::chrono::system_clock::time_point not_before{};  // inclusive
  std::chrono::system_clock::time_point not_after{};   // exclusive
  std::vector<std::string> dns_subtrees;               // ascending
  std::string kms_key_id;

  // True only for a grant produced by ParseGrant after every check passed.
  bool Verified() const { return verified_; }

 private:
  friend Result<Grant> ParseGrant(std::string_view data, std::string_view key,
                                  std::chrono::system_clock::time_point now);
  bool verified_ = false;
};

// The grant-verification key: by default the public key this build was
// configured with (PEM "PUBLIC KEY", Ed25519; the CMake setting
// TOVRA_GRANT_VERIFY_KEY_PEM, see build_keys.h). SetGrantVerifyKeyPEM
// replaces it for the process (an empty text restores the default); it must
// be called before LoadAndApplyGrant, on the starting thread.
std::string_view DefaultGrantVerifyKeyPEM();
void SetGrantVerifyKeyPEM(std::string pem);
// The 32 raw bytes of the current key; an unusable key is
// "verifykey: embedded ... is not an ed25519 public key: ...".
Result<std::string> GrantVerifyKey();

// Receives one complete message (line feeds included).
using MessageSink = std::function<void(std::string_view text)>;
// Widens the CA's permitted names with a verified grant.
using GrantApplier = std::function<Status(const Grant& grant)>;

// Reads kGrantPath, verifies it with GrantVerifyKey and applies it through
// ApplyNameConstraintGrant of the CA. A missing file is silent; every other
// outcome is one message through print (an empty sink drops them). Never
// fails the caller. Call first, before any CA is loaded.
void LoadAndApplyGrant(std::chrono::system_clock::time_point now, const MessageSink& print);

// LoadAndApplyGrant with the file, key and CA step given.
void LoadAndApplyGrantWith(std::string_view path, std::string_view key, std::chrono::system_clock::time_point now,
                           const MessageSink& print, const GrantApplier& apply);

// The verified grant in the file at path (at most 16384 bytes), checked
// against key (32 raw bytes). A missing file keeps its not-exist error.
Result<Grant> LoadGrantFile(std::string_view path, std::chrono::system_clock::time_point now);
Result<Grant> LoadGrantFileWithKey(std::string_view path, std::string_view key,
                                   std::chrono::system_clock::time_point now);

// The grant in data: canonical body, signature, ceiling, validity window.
Result<Grant> ParseGrant(std::string_view data, std::string_view key, std::chrono::system_clock::time_point now);

// Whether subtree (".example.com" or "example.com") covers host.
bool GrantEntryPermits(std::string_view subtree, std::string_view host);

// The 18 host names no grant may cover.
const std::vector<std::string_view>& GrantCeilingNames();

}  // namespace tovra::crypto
