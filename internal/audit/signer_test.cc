#include "internal/audit/signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/device_key.h"

namespace tovra::audit {
namespace {

using ::testing::StartsWith;

Entry Base() {
  Entry e;
  e.timestamp = "2025-03-04T05:06:07.25Z";
  e.server_name = "srv";
  e.direction = "request";
  e.method = "tools/call";
  e.verdict = "allow";
  return e;
}

TEST(SignedRowForm, DirectTextEqualsTheGeneralCanonicaliser) {
  std::vector<Entry> rows;
  rows.push_back(Base());
  Entry full = Base();
  full.message_id = "";
  full.tool_name = "Bash";
  full.arguments_json = R"({"cmd":"a < b && c > d","u":"\u2028 é"})";
  full.response_json = "line\nbreak\t\"quoted\"\x01";
  full.risk_score = 0;
  full.risk_level = "low";
  full.agent_id = "a";
  full.agent_name = "<n>";
  full.prev_hash = std::string(64, 'f');
  full.public_key = "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----\n";
  rows.push_back(full);
  Entry negative = Base();
  negative.risk_score = -9223372036854775807LL - 1;
  rows.push_back(negative);
  for (const Entry& e : rows) {
    const SignedRow r = SignedRow::Of(e);
    EXPECT_EQ(r.Canonical().value(), CanonicalViaMap(r).value());
    EXPECT_EQ(CanonicalOf(e).value(), CanonicalViaMap(r).value());
  }
  const std::string text = SignedRow::Of(full).Canonical().value();
  EXPECT_THAT(text, StartsWith(R"({"agent_id":"a","agent_name":"<n>","arguments_json":"{\"cmd\":\"a < b && c > d\")"));
  EXPECT_NE(text.find(R"("message_id":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("risk_score":0,)"), std::string::npos);
  const std::string bare = SignedRow::Of(Base()).Canonical().value();
  EXPECT_NE(bare.find(R"("message_id":null)"), std::string::npos);
  EXPECT_NE(bare.find(R"("risk_score":null)"), std::string::npos);
  EXPECT_EQ(SignedColumns().size(), 17u);
  EXPECT_EQ(SignedColumns().front(), "timestamp");
  EXPECT_EQ(SignedColumns().back(), "agent_name");
  // The link is the SHA-256 of the signature text as stored.
  EXPECT_EQ(LinkHash("abc"), crypto::SHA256Hex("abc"));
  EXPECT_EQ(LinkHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Signer, SignsLinksAndFillsOnlyWhatTheBuilderLeftEmpty) {
  const crypto::KeyPair kp = crypto::GenerateKeyPair().value();
  Signer s;
  EXPECT_EQ(s.State(), (std::pair<std::string, std::string>{"absent", ""}));
  s.Set(kp.private_key.view(), kp.public_key, "policy");
  EXPECT_EQ(s.State().first, "installed");

  Entry first = s.SignEntry(Base(), "");
  EXPECT_EQ(first.prev_hash, "");
  EXPECT_EQ(first.policy_hash, "policy");
  EXPECT_EQ(first.nonce.size(), 36u);
  EXPECT_EQ(first.nonce[14], '4');
  EXPECT_TRUE(SignedRow::Of(first).Verify(first.signature, kp.public_key));
  // The same signature SignData makes over the canonical text.
  EXPECT_EQ(first.signature,
            crypto::SignData(SignedRow::Of(first).Canonical().value(), kp.private_key.view()).value());

  Entry b = Base();
  b.policy_hash = "builder";
  b.nonce = "fixed";
  Entry second = s.SignEntry(b, first.signature);
  EXPECT_EQ(second.prev_hash, LinkHash(first.signature));
  EXPECT_EQ(second.policy_hash, "builder");
  EXPECT_EQ(second.nonce, "fixed");
  EXPECT_TRUE(SignedRow::Of(second).Verify(second.signature, kp.public_key));

  // Any signed column changed breaks the signature; the unsigned ones do not.
  Entry tampered = second;
  tampered.response_json = "{}";
  EXPECT_FALSE(SignedRow::Of(tampered).Verify(tampered.signature, tampered.public_key));
  Entry side = second;
  side.session_id = "other";
  side.trace_id = "t";
  EXPECT_TRUE(SignedRow::Of(side).Verify(side.signature, side.public_key));
  EXPECT_FALSE(SignedRow::Of(second).Verify(second.signature, crypto::GenerateKeyPair().value().public_key));
  EXPECT_FALSE(SignedRow::Of(second).Verify("zz", kp.public_key));
  EXPECT_EQ(s.UnsignedCount(), 0);
}

TEST(Signer, StatesAndUnsignedRows) {
  const crypto::KeyPair kp = crypto::GenerateKeyPair().value();
  Signer s;
  Entry absent = s.SignEntry(Base(), "abc");
  EXPECT_TRUE(absent.signature.empty());
  EXPECT_EQ(absent.prev_hash, "");
  EXPECT_EQ(s.UnsignedCount(), 1);

  s.Set("", kp.public_key, "p");
  EXPECT_EQ(s.State(), (std::pair<std::string, std::string>{"failed", std::string(kSignerEmptyKeyReason)}));
  EXPECT_TRUE(s.SignEntry(Base(), "").signature.empty());
  EXPECT_EQ(s.UnsignedCount(), 2);

  s.Set("not a pem", kp.public_key, "p");
  EXPECT_EQ(s.State().first, "installed");
  EXPECT_TRUE(s.SignEntry(Base(), "").signature.empty());
  EXPECT_TRUE(s.SignEntry(Base(), "").signature.empty());
  EXPECT_EQ(s.UnsignedCount(), 4);
  const auto broken = s.State();
  EXPECT_EQ(broken.first, "failed");
  EXPECT_THAT(broken.second,
              StartsWith("signing failed at runtime with key material present (the key is loadable but unusable): "));
  Error other("second reason");
  s.SetBroken(&other);
  EXPECT_EQ(s.State(), broken);  // the first reason is kept

  s.SetUnavailable(nullptr);
  EXPECT_EQ(s.State().second, "install failed with no reported error");
  s.Set(kp.private_key.view(), kp.public_key, "p");
  EXPECT_EQ(s.State(), (std::pair<std::string, std::string>{"installed", ""}));
  EXPECT_FALSE(s.SignEntry(Base(), "").signature.empty());

  // A row the builder signed itself keeps its signature when no key is installed.
  Signer none;
  Entry own = Base();
  own.signature = "builder-made";
  EXPECT_EQ(none.SignEntry(own, "x").signature, "builder-made");
}

}  // namespace
}  // namespace tovra::audit
