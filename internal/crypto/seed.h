// The machine seed: 32 random bytes in the data folder from which every
// at-rest secret of this machine hangs (the CA key's sealing key and the
// derived signing-key passphrase). It is created once, never replaced: a seed
// file of the wrong size is an error, not a reason to make a new one, so keys
// sealed under the old seed stay recoverable from a backup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

inline constexpr std::size_t kMachineSeedSize = 32;
inline constexpr long kMachineSeedReadCap = 65536;

// <data>/.machine-seed and the legacy <data>/ca/.machine-seed (read for
// migration and recovery, never written or removed).
std::string MachineSeedPath(std::string_view data_dir);
std::string LegacyMachineSeedPath(std::string_view data_dir);

// The seed, migrating a legacy-only seed to the active location. A machine
// with neither file fails with "read machine seed: <cause>" where IsNotExist
// holds. Warnings (migration, recovery from the legacy copy, two different
// seeds) go to EmitWarning.
Result<Secret> ReadMachineSeed(std::string_view data_dir);

// ReadMachineSeed, creating the data folder (0711, then its protected list)
// and a new seed when none exists anywhere. Any other read failure is
// returned and nothing is overwritten.
Result<Secret> EnsureMachineSeed(std::string_view data_dir);

// The bytes unchanged when there are exactly 32, else "machine seed at %s is
// %d bytes, want 32: refusing to derive a key from a truncated seed ...".
Result<Secret> ValidateSeed(Secret seed, std::string_view path);

// The 32-byte key that seals the CA's private key: HKDF-SHA256 of the seed
// (created when missing) with fixed labels of this purpose.
Result<Secret> DeriveEncryptionKey(std::string_view data_dir);

// Creates the data folder (0711) and gives it the protected access list;
// "create data dir: <cause>" when it cannot be created, a warning only when
// the list cannot be set.
Status PrepareDataDir(std::string_view data_dir);

}  // namespace tovra::crypto
