// The key files of device-key rotation: the staged successor
// (tovra.key.next, always enveloped, and tovra.pub.next), the archive of
// retired public keys (<data>/keys/retired/<UTC stamp>-tovra.pub, kept for
// ever) and the promotion that makes the successor current. Every step can be
// repeated after a crash; a staged or archived file that is not what it
// should be stops the rotation instead of being used. No lock is taken: the
// rotation driver runs one rotation at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/device_key.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

std::string NextKeyPath(std::string_view data_dir);        // keys/tovra.key.next
std::string NextPubPath(std::string_view data_dir);        // keys/tovra.pub.next
std::string RetiredKeysDir(std::string_view data_dir);     // keys/retired
std::string RotationStatePath(std::string_view data_dir);  // keys/rotation-state.json

// Stages the successor, its private half enveloped under passphrase (an
// empty passphrase is refused and nothing is created).
Status SaveNextKeyPair(std::string_view data_dir, std::string_view public_pem, std::string_view private_pem,
                       std::string_view passphrase);

// The staged pair (private half opened), nullopt when none is staged. A
// plaintext staged key is refused; a missing tovra.pub.next is derived from
// the private key without writing a file.
Result<std::optional<KeyPair>> LoadNextKeyPair(std::string_view data_dir, std::string_view passphrase);

struct NextKeyStatus {
  bool staged = false;
  std::chrono::system_clock::time_point modified{};
};
NextKeyStatus HasNextKey(std::string_view data_dir);

// Removes both staged files; missing files are no error.
Status DiscardNextKey(std::string_view data_dir);

// Writes a new archive entry named by `at` in UTC
// (20250131T235959.000000001Z-tovra.pub) and returns its path.
Result<std::string> ArchiveRetiredPub(std::string_view data_dir, std::string_view public_pem,
                                      std::chrono::system_clock::time_point at);

// Nothing, or why the (trimmed) text is not a valid archive entry.
Status ValidateArchivablePub(std::string_view public_pem);

struct ArchiveResult {
  std::string path;
  bool created = false;
};
// The entry holding an equal key (created false), or a new one (created true).
Result<ArchiveResult> EnsureRetiredPubArchived(std::string_view data_dir, std::string_view public_pem,
                                               std::chrono::system_clock::time_point at);

// The contents of every archive entry, oldest first.
Result<std::vector<std::string>> RetiredPubs(std::string_view data_dir);

// Equality after trimming white space from both ends.
bool PEMEqual(std::string_view a, std::string_view b);

// Makes the staged successor the current key when its public half equals
// expected_public_pem (the key the control plane registered). Nothing staged
// is success. Copies the envelope unchanged: no passphrase is needed.
Status PromoteNextKeyPair(std::string_view data_dir, std::string_view expected_public_pem);

}  // namespace tovra::crypto
