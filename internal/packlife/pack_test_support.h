// Pack bodies signed under a key generated per test program, with the key
// installed as the pinned pack key set.
#pragma once

#include <memory>
#include <string>

#include <openssl/sha.h>

#include "internal/cloud/client.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/packlife/active_pack.h"
#include "internal/packwire/pack_keys.h"

namespace tovra::packlife::testing {

inline std::string Sha512(std::string_view data) {
  std::string out(SHA512_DIGEST_LENGTH, '\0');
  ::SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

inline std::string DigestOf(std::string_view body) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return "sha256:" + crypto::HexEncode(out);
}

struct TestKey {
  std::string seed;
  std::unique_ptr<packwire::ScopedPackVerifyKeysForTest> pinned;

  TestKey() {
    auto s = crypto::GenerateEd25519Seed();
    seed = std::string(s->view());
    pinned = std::make_unique<packwire::ScopedPackVerifyKeysForTest>(
        std::vector<packwire::PackVerifyKey>{{"k1", *crypto::Ed25519PublicFromSeed(seed)}});
  }
  std::string Sign(std::string_view body) const {
    return crypto::Base64Encode(*crypto::Ed25519phSign(seed, Sha512(body)));
  }
  cloud::ActivePack Served(const std::string& body, bool with_signature = true) const {
    return {body, DigestOf(body), with_signature ? Sign(body) : "", with_signature ? "k1" : "", false};
  }
};

// A pack body; extra is inserted as further top-level members.
inline std::string PackBody(std::string tenant, std::int64_t serial, std::string mode = "shadow",
                            std::string rules = R"([{"id":"r1","title":"t","disposition":"would_block","match":{"command_contains":["rm -rf"]}}])",
                            std::string extra = "") {
  std::string s = R"({"schema":"tovra.pack.v1","tenant_id":")" + tenant + R"(","serial":)" + std::to_string(serial) +
                  R"(,"mode":")" + mode + R"(","rules":)" + rules;
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

class FakeFetcher final : public PackFetcher {
 public:
  Result<cloud::ActivePack> FetchActivePack(std::string_view d) override {
    last_digest = std::string(d);
    ++fetches;
    return next;
  }
  Result<cloud::ActivePack> FetchActivePackTier1(std::string_view d) override {
    tier1_digest = std::string(d);
    ++tier1_fetches;
    return tier1;
  }
  std::string OrgID() override { return org; }

  Result<cloud::ActivePack> next = cloud::ActivePack{};
  Result<cloud::ActivePack> tier1 = cloud::ActivePack{.not_modified = true};
  std::string org;
  std::string last_digest;
  std::string tier1_digest;
  int fetches = 0;
  int tier1_fetches = 0;
};

}  // namespace tovra::packlife::testing
