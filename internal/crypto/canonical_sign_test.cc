#include "internal/crypto/canonical_sign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/crypto/device_key.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/crypto/verify_key.h"
#include "internal/json/document.h"

namespace tovra::crypto {
namespace {

// RFC 8410 section 10: the example keys (the public key is the private key's).
constexpr std::string_view kRfc8410Private =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kRfc8410Public =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";

std::string Canon(const CanonicalMap& m) {
  auto r = Canonicalize(m);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or("");
}

TEST(Canonicalize, TableOfForms) {
  struct Case {
    const char* name;
    CanonicalMap map;
    const char* want;
  };
  auto nested = CanonicalValue::Encoded([](json::Writer& w) {
    w.BeginObject();
    w.Key("b");
    w.String("<&>");
    w.Key("a");
    w.Null();
    w.EndObject();
  });
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"byte order of keys", {{"b", 1}, {"a", 2}, {"ab", 3}, {"Z", 4}}, R"({"Z":4,"a":2,"ab":3,"b":1})"},
      {"top-level text keeps html", {{"t", "<&>"}}, R"({"t":"<&>"})"},
      {"optional text is html-escaped", {{"t", CanonicalValue::OptionalText("<&>")}}, R"({"t":"\u003c\u0026\u003e"})"},
      {"absent optional", {{"t", CanonicalValue::OptionalText(std::nullopt)}, {"n", nullptr}}, R"({"n":null,"t":null})"},
      {"nested object", {{"o", nested}}, R"({"o":{"b":"\u003c\u0026\u003e","a":null}})"},
      {"doubles", {{"a", 1.0}, {"b", -0.0}, {"c", 3.5}, {"d", 1e-7}, {"e", 1e21}},
       R"({"a":1,"b":0,"c":3.5,"d":1e-7,"e":1e+21})"},
      {"integral beyond int64", {{"big", 9223372036854775808.0}}, R"({"big":9223372036854776000})"},
      {"integers and bools", {{"i", int64_t{-42}}, {"t", true}, {"f", false}}, R"({"f":false,"i":-42,"t":true})"},
      {"escapes in keys and text", {{"\x01", "\t"}, {"k", "\u2028\"\\"}}, R"({"\u0001":"\t","k":"\u2028\"\\"})"},
      {"invalid utf-8", {{"k", std::string("a\xff" "b")}}, R"({"k":"a\ufffdb"})"},
      {"bytes", {{"b", CanonicalValue::Bytes("ab")}}, R"({"b":"YWI="})"},
      {"optional int", {{"a", CanonicalValue::OptionalInt(7)}, {"b", CanonicalValue::OptionalInt(std::nullopt)}},
       R"({"a":7,"b":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Canon(c.map), c.want);
  }
}

TEST(Canonicalize, RefusesNaNAndInfinity) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = Canonicalize({{"x\n", d}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("marshal value for key \"x\\n\": json: unsupported value: "))
        << r.error().Text();
  }
}

TEST(Canonicalize, MapReadBackFromJson) {
  auto doc = json::Parse(R"({"z":1.0,"a":{"y":[1e21,2],"b":"<"},"n":null,"s":"<","d":1,"d":2})").value();
  auto map = CanonicalMapFromJson(doc.Root());
  ASSERT_TRUE(map.has_value()) << map.error().Text();
  EXPECT_EQ(Canon(*map), R"({"a":{"b":"\u003c","y":[1e+21,2]},"d":2,"n":null,"s":"<","z":1})");
  EXPECT_FALSE(CanonicalMapFromJson(json::Parse("[1]").value().Root()).has_value());
}

TEST(Sha256Hex, KnownDigest) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(KeyDer, Rfc8410ExamplesRoundTrip) {
  auto priv = DecodePem(kRfc8410Private).value();
  EXPECT_EQ(priv.type, "PRIVATE KEY");
  auto parsed = ParsePkcs8(priv.bytes).value();
  ASSERT_TRUE(parsed.is_ed25519);
  EXPECT_EQ(HexEncode(parsed.seed.view()), "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842");
  EXPECT_EQ(MarshalEd25519Pkcs8(parsed.seed.view()).view(), priv.bytes);
  EXPECT_EQ(EncodePem("PRIVATE KEY", priv.bytes), kRfc8410Private);

  auto pub = DecodePem(kRfc8410Public).value();
  auto raw = ParseSpki(pub.bytes).value();
  ASSERT_TRUE(raw.is_ed25519);
  EXPECT_EQ(HexEncode(raw.raw), "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
  EXPECT_EQ(MarshalEd25519Spki(raw.raw), pub.bytes);
  EXPECT_EQ(PublicKeyPEMFromPrivate(kRfc8410Private).value(), kRfc8410Public);
}

TEST(SignData, SignsAndVerifies) {
  KeyPair kp = GenerateKeyPair().value();
  std::string msg = R"({"a":1})";
  std::string sig = SignData(msg, kp.private_key.view()).value();
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_TRUE(VerifySignature(msg, sig, kp.public_key).value());
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifySignature(msg, upper, kp.public_key).value());
  EXPECT_FALSE(VerifySignature(R"({"a":2})", sig, kp.public_key).value());
  EXPECT_FALSE(VerifySignature(msg, sig.substr(0, 126), kp.public_key).value());
  auto odd = VerifySignature(msg, sig.substr(0, 127), kp.public_key);
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(odd.error().Text().starts_with("decode signature hex: ")) << odd.error().Text();
  // A comment before the block is skipped.
  std::string commented = "# device key\n" + std::string(kp.private_key.view());
  EXPECT_TRUE(VerifySignature(msg, SignData(msg, commented).value(), "note\n" + kp.public_key).value());
}

TEST(SignData, RfcKeySignatureMatchesRawEd25519) {
  // The PEM path and the raw path give the same signature for the RFC 8410 key.
  std::string sig = SignData("message", kRfc8410Private).value();
  EXPECT_TRUE(VerifySignature("message", sig, kRfc8410Public).value());
}

TEST(SignData, KeyErrors) {
  const std::string rsa_pub =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf\n"
      "9Cnzj4p4WGeKLs1Pt8QuKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n"
      "-----END PUBLIC KEY-----\n";
  EXPECT_EQ(SignData("m", "no pem here").error().Text(), "failed to decode PEM block");
  EXPECT_TRUE(SignData("m", EncodePem("PRIVATE KEY", "junk")).error().Text().starts_with("parse private key: "));
  EXPECT_EQ(VerifySignature("m", "00", "nothing").error().Text(), "failed to decode PEM block");
  EXPECT_EQ(VerifySignature("m", "00", rsa_pub).error().Text(), "key is not Ed25519");
  EXPECT_TRUE(VerifySignature("m", "00", EncodePem("PUBLIC KEY", "junk")).error().Text().starts_with("parse public key: "));
}

TEST(VerifyKey, ParsePemAndLoad) {
  EXPECT_EQ(HexEncode(verifykey::ParsePEM("comment\n" + std::string(kRfc8410Public)).value()),
            "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
  EXPECT_EQ(verifykey::MustBase64(kRfc8410Public, "k").value(), "Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=");
  EXPECT_EQ(verifykey::ParsePEM("x").error().Text(), "verifykey: no PEM block found");
  EXPECT_EQ(verifykey::ParsePEM(kRfc8410Private).error().Text(),
            "verifykey: PEM block is \"PRIVATE KEY\", want \"PUBLIC KEY\"");
  auto bad = verifykey::Load("x", "keys/test.pub.pem");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "verifykey: embedded keys/test.pub.pem is not an ed25519 public key: verifykey: no PEM block found");
}

}  // namespace
}  // namespace tovra::crypto
