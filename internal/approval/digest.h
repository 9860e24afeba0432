// The identity of an approval request: the canonical form of a tool call, the
// request digest and grant key, the presence challenge, the random hold id
// and nonce, the one time text form of held records and the clean-up of a
// reviewer's guidance. Pure functions; only the secure random source is
// outside state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "internal/errors/error.h"

namespace tovra::approval {

// Everything a request digest binds. The approval runtime fills it.
struct DigestInput {
  std::string machine;
  std::string console_user;
  std::string session;
  std::string harness;
  std::string tool;
  std::string tool_input;  // bytes exactly as received
  std::string cwd;
  std::string rule_id;
  std::string policy_hash;
};

// A running SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Write(std::string_view bytes);
  // The 32 raw bytes; the hash cannot be written afterwards.
  std::string Sum();

 private:
  EVP_MD_CTX* ctx_;
};

// One length-framed field: the 8-byte big-endian length, then the bytes.
void WriteLP(Sha256& h, std::string_view bytes);

// The 32-byte canonical action of one tool call ("cmd", "file" or "raw" form).
std::string CanonicalAction(std::string_view tool, std::string_view tool_input, std::string_view cwd);

// The path (made absolute against cwd and cleaned) and the digest of the other
// keys of a file tool's input; nullopt when the input names no usable path.
struct FileAction {
  std::string path;
  std::string rest;  // 32 raw bytes
};
std::optional<FileAction> CanonicalFileAction(std::string_view tool_input, std::string_view key,
                                              std::string_view cwd);

// The input key of the path of a file tool, or nullopt for other tools.
std::optional<std::string_view> FileToolKey(std::string_view tool);

// 64 lowercase hexadecimal digits of the request hash under label; an absent
// nonce writes nothing, an empty one writes an empty field.
std::string HashRequest(std::string_view label, const std::optional<std::string>& nonce, const DigestInput& in);
// The grant key (grant label, no nonce) and the digest (digest label, nonce).
std::string GrantKey(const DigestInput& in);
std::string RequestDigest(const DigestInput& in, std::string_view nonce);
// Both at once, the canonical action computed a single time.
struct RequestHashes {
  std::string grant_key, digest;
};
RequestHashes HashRequestBoth(const DigestInput& in, std::string_view nonce);

// The 32-byte user-presence challenge over the digest, the nonce and the
// expiry in FormatTime's form.
std::string Challenge(std::string_view digest, std::string_view nonce, std::string_view expiry);

// Errors of the secure random source: the caller refuses what it was issuing.
inline constexpr Sentinel kErrRandomFailed{"approval: crypto/rand failed"};
// n bytes of a secure random source; empty means the system's.
using RandomSource = std::function<Result<std::string>(std::size_t n)>;
// 26 characters of the lowercase base32 alphabet (16 random bytes).
Result<std::string> NewHoldID(const RandomSource& random = {});
// 32 lowercase hexadecimal characters (16 random bytes).
Result<std::string> NewNonce(const RandomSource& random = {});
// A random version-4 UUID, 36 lowercase characters.
Result<std::string> NewUUID(const RandomSource& random = {});
// n bytes of the source (the system's when empty); kErrRandomFailed on failure.
Result<std::string> RandomBytes(const RandomSource& random, std::size_t n);
// The text forms of 16 random bytes.
std::string FormatHoldID(std::string_view b16);
std::string FormatNonce(std::string_view b16);
std::string FormatUUID(std::string_view b16);

// YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ in UTC: fixed width, so text order is time order.
std::string FormatTime(std::chrono::system_clock::time_point t);
// The inverse of FormatTime; nullopt for any other text.
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// One safe line of at most 500 characters.
std::string SanitizeGuidance(std::string_view text);

// U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069.
bool IsBidiControl(char32_t r);

}  // namespace tovra::approval
