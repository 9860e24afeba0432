// The pinned pack key set: the keys under which the control plane signs
// policy packs, each with its key-management key id. This build pins one,
// the embedded PEM "keys/pack_verify.pub.pem" and its id (the CMake settings
// TOVRA_PACK_VERIFY_KEY_PEM and TOVRA_PACK_VERIFY_KEY_ID).
#pragma once

#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::packwire {

struct PackVerifyKey {
  std::string id;
  std::string public_key;  // 32 raw Ed25519 bytes
};

// The build's file name of the pinned key, as messages name it.
inline constexpr std::string_view kPackVerifyKeyFile = "keys/pack_verify.pub.pem";

// The set to verify against: the embedded keys, each parsed again through
// verifykey::Load, or the set a test installed. An empty set or a key that
// does not load is a fault of the build, reported with its text.
Result<std::vector<PackVerifyKey>> PackVerifyKeySet();

// The program's start-up check of the set: its error stops the program
// (exit status 1) before any command runs.
Status InitPackVerifyKeys();

// Installs a key set for the life of the object (tests only: production
// keys are compiled in). Not for use while other threads verify.
class ScopedPackVerifyKeysForTest {
 public:
  explicit ScopedPackVerifyKeysForTest(std::vector<PackVerifyKey> keys);
  ~ScopedPackVerifyKeysForTest();
  ScopedPackVerifyKeysForTest(const ScopedPackVerifyKeysForTest&) = delete;
  ScopedPackVerifyKeysForTest& operator=(const ScopedPackVerifyKeysForTest&) = delete;

 private:
  const std::vector<PackVerifyKey>* previous_;
};

}  // namespace tovra::packwire
