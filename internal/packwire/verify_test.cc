#include "internal/packwire/verify.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "internal/crypto/build_keys.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/packwire/pack_keys.h"

namespace tovra::packwire {
namespace {

std::string Unhex(std::string_view h) { return *crypto::HexDecode(h); }

std::string Sha512(std::string_view data) {
  std::string out(SHA512_DIGEST_LENGTH, '\0');
  ::SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return crypto::HexEncode(out);
}

// RFC 8032 section 7.3, the Ed25519ph test vector over "abc".
const std::string kVectorSeed = "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42";
const std::string kVectorPublic = "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf";
const std::string kVectorSignature =
    "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c61e636062a"
    "aad11c2a26083406";

struct KeyPair {
  std::string seed;
  PackVerifyKey key;
};

KeyPair NewKey(std::string id) {
  auto seed = crypto::GenerateEd25519Seed();
  std::string s(seed->view());
  return {s, {std::move(id), *crypto::Ed25519PublicFromSeed(s)}};
}

// A signature in this system's convention: Ed25519ph over SHA-512(body).
std::string SignPack(const std::string& seed, std::string_view body) {
  return crypto::Base64Encode(*crypto::Ed25519phSign(seed, Sha512(body)));
}

const std::string kBody = R"({"schema":"tovra.pack.v1","serial":7})";

TEST(VerifyDigest, ComparesTheWholePointer) {
  const std::string good = "sha256:" + Sha256Hex(kBody);
  struct Case {
    std::string pointer;
    std::string want;  // "" accepts; else the error's start
  };
  std::string upper = good;
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::vector<Case> cases = {
      {good, ""},
      {upper, "packwire: digest mismatch — served bytes hash to " + good + ", pointer claims " + upper +
                  "; refusing a pack whose bytes do not match its identity"},
      {good.substr(0, good.size() - 1), "packwire: digest mismatch"},
      {good + "0", "packwire: digest mismatch"},
      {"sha256:" + Sha256Hex("other"), "packwire: digest mismatch"},
      {"sha512:" + Sha256Hex(kBody), "packwire: digest \"sha512:" + Sha256Hex(kBody) +
                                         "\" lacks the \"sha256:\" algorithm prefix"},
      {Sha256Hex(kBody), "packwire: digest \"" + Sha256Hex(kBody) + "\" lacks the \"sha256:\" algorithm prefix"},
      {"sha256", "packwire: digest \"sha256\" lacks"},
      {"", "packwire: digest \"\" lacks"},
  };
  for (const Case& c : cases) {
    auto st = VerifyDigest(kBody, c.pointer);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.pointer;
    } else {
      ASSERT_FALSE(st.has_value()) << c.pointer;
      EXPECT_TRUE(st.error().Text().starts_with(c.want)) << st.error().Text();
    }
  }
}

TEST(VerifySignature, TheRfc8032PrehashVectorAndTheSigningConvention) {
  // The primitive: the vector verifies with "abc" as the pre-hashed message.
  EXPECT_TRUE(crypto::Ed25519phVerify(Unhex(kVectorPublic), "abc", Unhex(kVectorSignature)));
  // A pack signed under the vector's key: the message is SHA-512 of the body.
  ScopedPackVerifyKeysForTest keys({{"vector", Unhex(kVectorPublic)}});
  const std::string seed = Unhex(kVectorSeed);
  auto kid = VerifySignatureKID(kBody, SignPack(seed, kBody), "vector");
  ASSERT_TRUE(kid.has_value()) << kid.error().Text();
  EXPECT_EQ(*kid, "vector");

  const std::string kRefused =
      "packwire: pack signature does not verify against the pinned pack key (Ed25519ph over "
      "SHA-512(SHA-512(body))): ";
  const std::vector<std::pair<std::string, std::string>> wrong = {
      {"plain Ed25519 over the body", crypto::Base64Encode(*crypto::Ed25519Sign(seed, kBody))},
      {"Ed25519ph over the body itself", crypto::Base64Encode(*crypto::Ed25519phSign(seed, kBody))},
      {"a signature of another body", SignPack(seed, kBody + " ")},
  };
  for (const auto& [name, sig] : wrong) {
    auto st = VerifySignature(kBody, sig, "vector");
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(st.error().Text().starts_with(kRefused)) << name << ": " << st.error().Text();
    EXPECT_TRUE(st.error().Text().ends_with("or a signature over different bytes; refusing")) << name;
  }
}

TEST(VerifySignature, DecodingTheSignature) {
  const KeyPair k = NewKey("only");
  ScopedPackVerifyKeysForTest keys({k.key});
  auto st = VerifySignature(kBody, "", "only");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrNoSignature));
  EXPECT_EQ(st.error().Text(), "packwire: no pack signature supplied");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {crypto::Base64Encode(std::string(63, 'x')), "packwire: pack signature is 63 bytes, want 64"},
      {crypto::Base64Encode(std::string(65, 'x')), "packwire: pack signature is 65 bytes, want 64"},
      {"not base64!", "packwire: pack signature is not valid base64: illegal base64 data at input byte 3"},
  };
  for (const auto& [sig, want] : cases) {
    auto got = VerifySignature(kBody, sig, "only");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
    EXPECT_FALSE(Is(got.error(), kErrNoSignature));
  }
  // An undecodable signature is reported before an unknown key id.
  const KeyPair other = NewKey("other");
  ScopedPackVerifyKeysForTest two({k.key, other.key});
  auto both = VerifySignature(kBody, "!!", "nobody");
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().Text().starts_with("packwire: pack signature is not valid base64"));
}

TEST(VerifySignature, OnePinnedKeyVerifiesUnderAnyKeyIdAndNamesItself) {
  const KeyPair k = NewKey("projects/p/keys/pack/1");
  ScopedPackVerifyKeysForTest keys({k.key});
  for (const std::string served : {"projects/p/keys/pack/1", "a-foreign-key", ""}) {
    auto kid = VerifySignatureKID(kBody, SignPack(k.seed, kBody), served);
    ASSERT_TRUE(kid.has_value()) << served << ": " << kid.error().Text();
    EXPECT_EQ(*kid, "projects/p/keys/pack/1");
  }
  // The key verifies nothing signed by another.
  const KeyPair stranger = NewKey("x");
  EXPECT_FALSE(VerifySignature(kBody, SignPack(stranger.seed, kBody), "x").has_value());
}

TEST(VerifySignature, SeveralKeysAreSelectedByKeyId) {
  const KeyPair a = NewKey("kid-a");
  const KeyPair b = NewKey("kid-b");
  ScopedPackVerifyKeysForTest keys({a.key, b.key});
  const std::string sig_b = SignPack(b.seed, kBody);

  auto kid = VerifySignatureKID(kBody, sig_b, "kid-b");
  ASSERT_TRUE(kid.has_value());
  EXPECT_EQ(*kid, "kid-b");
  EXPECT_FALSE(VerifySignatureKID(kBody, sig_b, "kid-a").has_value());  // the wrong key is chosen, not tried

  auto empty = VerifySignatureKID(kBody, sig_b, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(empty.error(), kErrNoSigningKeyID));
  EXPECT_EQ(empty.error().Text(),
            "packwire: pack signature carries no signing key id (X-Tovra-Pack-Signing-Key-Id) and this build pins "
            "more than one pack key; refusing");

  auto unknown = VerifySignatureKID(kBody, sig_b, "kid-c");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), kErrUnknownSigningKeyID));
  EXPECT_EQ(unknown.error().Text(),
            "packwire: pack signing key id is not in this build's embedded pack key set; refusing (kid \"kid-c\")");
}

TEST(VerifyPersistedSignature, WithoutARecordedKeyIdEveryKeyIsTried) {
  const KeyPair a = NewKey("kid-a");
  const KeyPair b = NewKey("kid-b");
  ScopedPackVerifyKeysForTest keys({a.key, b.key});
  auto kid = VerifyPersistedSignature(kBody, SignPack(b.seed, kBody), "");
  ASSERT_TRUE(kid.has_value());
  EXPECT_EQ(*kid, "kid-b");
  // A recorded id selects as a served one does.
  EXPECT_FALSE(VerifyPersistedSignature(kBody, SignPack(b.seed, kBody), "kid-a").has_value());
  const KeyPair stranger = NewKey("x");
  auto none = VerifyPersistedSignature(kBody, SignPack(stranger.seed, kBody), "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "packwire: persisted pack signature (no recorded kid) verifies against none of the 2 embedded pack "
            "keys; refusing");
  auto unsigned_pack = VerifyPersistedSignature(kBody, "", "");
  ASSERT_FALSE(unsigned_pack.has_value());
  EXPECT_TRUE(Is(unsigned_pack.error(), kErrNoSignature));
}

TEST(PackVerifyKeys, TheBuildsKeyLoadsUnderItsSetting) {
  ASSERT_TRUE(InitPackVerifyKeys().has_value());
  auto keys = PackVerifyKeySet();
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].id, crypto::buildkeys::PackVerifyKeyID());
  EXPECT_EQ((*keys)[0].public_key.size(), 32u);
  // A seam set replaces it for its life only.
  {
    ScopedPackVerifyKeysForTest seam({{"t", std::string(32, 'k')}});
    EXPECT_EQ((*PackVerifyKeySet())[0].id, "t");
  }
  EXPECT_EQ((*PackVerifyKeySet())[0].id, crypto::buildkeys::PackVerifyKeyID());
}

}  // namespace
}  // namespace tovra::packwire
