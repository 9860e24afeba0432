#include "internal/packwire/pack_keys.h"

#include <atomic>

#include "internal/crypto/build_keys.h"
#include "internal/crypto/verify_key.h"

namespace tovra::packwire {
namespace {

std::atomic<const std::vector<PackVerifyKey>*> g_test_keys{nullptr};

}  // namespace

Result<std::vector<PackVerifyKey>> PackVerifyKeySet() {
  if (const auto* keys = g_test_keys.load(std::memory_order_acquire)) return *keys;
  auto raw = crypto::verifykey::Load(crypto::buildkeys::PackVerifyKeyPEM(), kPackVerifyKeyFile);
  if (!raw) return Fail(raw.error());
  return std::vector<PackVerifyKey>{{std::string(crypto::buildkeys::PackVerifyKeyID()), std::move(*raw)}};
}

Status InitPackVerifyKeys() {
  auto keys = PackVerifyKeySet();
  if (!keys) return Fail(keys.error());
  if (keys->empty()) return Fail("packwire: the embedded pack verify key set is empty");
  return {};
}

ScopedPackVerifyKeysForTest::ScopedPackVerifyKeysForTest(std::vector<PackVerifyKey> keys)
    : previous_(g_test_keys.exchange(new std::vector<PackVerifyKey>(std::move(keys)))) {}

ScopedPackVerifyKeysForTest::~ScopedPackVerifyKeysForTest() { delete g_test_keys.exchange(previous_); }

}  // namespace tovra::packwire
