#include "internal/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "internal/crypto/hex.h"

namespace tovra::crypto {
namespace {

std::string H(std::string_view hex) { return HexDecode(hex).value(); }

struct Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kPure[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};

TEST(Ed25519, Rfc8032PureVectors) {
  for (const Vector& v : kPure) {
    SCOPED_TRACE(v.name);
    std::string seed = H(v.secret);
    EXPECT_EQ(HexEncode(Ed25519PublicFromSeed(seed).value()), v.public_key);
    std::string sig = Ed25519Sign(seed, H(v.message)).value();
    EXPECT_EQ(HexEncode(sig), v.signature);
    EXPECT_TRUE(Ed25519Verify(H(v.public_key), H(v.message), sig));
    std::string altered = sig;
    altered[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(H(v.public_key), H(v.message), altered));
  }
}

// RFC 8032 section 7.3, the "abc" vector of Ed25519ph.
TEST(Ed25519, Rfc8032PrehashAbc) {
  std::string seed = H("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  std::string pub = H("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  const char* want =
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c61e636062a"
      "aad11c2a26083406";
  EXPECT_EQ(HexEncode(Ed25519PublicFromSeed(seed).value()), HexEncode(pub));
  std::string sig = Ed25519phSign(seed, "abc").value();
  EXPECT_EQ(HexEncode(sig), want);
  EXPECT_TRUE(Ed25519phVerify(pub, "abc", sig));
  EXPECT_FALSE(Ed25519phVerify(pub, "abd", sig));
  // The pre-hashed and pure signatures are different schemes.
  EXPECT_FALSE(Ed25519Verify(pub, "abc", sig));
}

TEST(Ed25519, WrongSizesAreRefused) {
  EXPECT_FALSE(Ed25519Sign(std::string(31, 'x'), "m").has_value());
  EXPECT_FALSE(Ed25519Verify(std::string(31, 'x'), "m", std::string(64, 's')));
  EXPECT_FALSE(Ed25519Verify(std::string(32, 'x'), "m", std::string(63, 's')));
}

}  // namespace
}  // namespace tovra::crypto
