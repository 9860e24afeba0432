#include "internal/approval/presence/key_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/approval/presence/test_signer.h"
#include "internal/approval/presence/verify.h"
#include "internal/crypto/hex.h"
#include "internal/testutil/temp_env.h"

namespace tovra::approval::presence {
namespace {

using namespace std::chrono_literals;
using testing::TestKey;
using std::chrono::system_clock;

class KeyStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return env_.Path("ProgramData/Tovra/approval/presence-keys.json").string(); }
  std::unique_ptr<KeyStore> Open(bool attested = false) {
    KeyStoreOptions o;
    o.require_attested = attested;
    o.clock = &clk_;
    o.on_event = [this](const KeyEvent& e) { events_.push_back(e); };
    auto ks = KeyStore::Open(Path(), o);
    EXPECT_TRUE(ks) << ks.error().Text();
    return ks ? std::move(*ks) : nullptr;
  }
  Result<std::unique_ptr<KeyStore>> TryOpen() { return KeyStore::Open(Path(), KeyStoreOptions{}); }
  void Write(const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
    std::ofstream(Path(), std::ios::binary) << bytes;
  }

  testutil::TempEnv env_;
  clock::Fake clk_{system_clock::time_point(std::chrono::seconds(1800000000))};
  std::vector<KeyEvent> events_;
};

TEST_F(KeyStoreTest, EnrollResetAndReopen) {
  TestKey es = TestKey::Generate("ES256");
  TestKey other = TestKey::Generate("ES256");
  auto ks = Open();
  EXPECT_EQ(ks->Enroll("", "ES256", es.SPKI(), false).error().Text(), "presence: empty console user");
  ASSERT_TRUE(ks->Enroll("alice", "ES256", es.SPKI(), false));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].type, "APPROVAL_KEY_ENROLLED");
  EXPECT_EQ(events_[0].fingerprint.size(), 64u);
  const std::string first = testutil::ReadFile(Path());
  ASSERT_TRUE(ks->Enroll("alice", "ES256", es.SPKI(), false));  // the same key: no save, no event
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(ks->Enroll("alice", "ES256", other.SPKI(), false).error().Text(),
            "presence: a different key is already pinned for this user; reset it first");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first.back(), '}');
  EXPECT_NE(first.find("\n  \"version\": 1,\n  \"keys\": {\n    \"alice\": {\n      \"alg\": \"ES256\""),
            std::string::npos);

  auto again = Open();
  ASSERT_TRUE(again->Get("alice"));
  EXPECT_EQ(again->Get("alice")->pub, es.SPKI());

  auto removed = ks->Reset("bob");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(events_.back().type, "APPROVAL_KEY_RESET");
  EXPECT_EQ(events_.back().fingerprint, "");
  EXPECT_TRUE(*ks->Reset("alice"));
  EXPECT_EQ(events_.back().alg, "ES256");
  EXPECT_FALSE(ks->Get("alice"));

  auto strict = Open(true);
  EXPECT_EQ(strict->Enroll("carol", "ES256", es.SPKI(), false).error().Text(),
            "presence: this store requires an attested (or UAC-elevated) enrollment");
}

TEST_F(KeyStoreTest, UnusableFilesAndKeys) {
  TestKey weak = TestKey::Generate("RS256", 1024);
  auto ks = Open();
  auto st = ks->Enroll("a", "RS256", weak.SPKI(), false);
  EXPECT_EQ(st.error().Text(), "presence: unusable public key: RSA key is 1024 bits, need \u2265 2048");
  EXPECT_EQ(ks->Enroll("a", "EdDSA", "k", false).error().Text(), "presence: unknown algorithm: \"EdDSA\"");
  TestKey es = TestKey::Generate("ES256");
  EXPECT_EQ(ks->Enroll("a", "RS256", es.SPKI(), false).error().Text(), "presence: unusable public key: not an RSA key");
  ks.reset();

  struct Case {
    std::string name, content, want_prefix;
  };
  const std::vector<Case> cases = {
      {"version 2", R"({"version":2,"keys":{}})", "presence: key store version 2, want 1"},
      {"not json", "{", "presence: parse key store: "},
      {"weak key", R"({"version":1,"keys":{"a":{"alg":"RS256","public":")" + crypto::Base64Encode(weak.SPKI()) +
                       R"(","attested":false,"enrolled_at":"2026-01-01T00:00:00Z"}}})",
       "presence: pinned key for \"a\" is unusable: presence: unusable public key: RSA key is 1024 bits"},
      {"too large", std::string(4 * 1024 * 1024 + 1, ' '), "presence: read key store: "},
  };
  for (const Case& c : cases) {
    Write(c.content);
    auto r = TryOpen();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << c.name << ": " << r.error().Text();
  }
  Write(R"({"version":1,"keys":{}})");
  const std::string link = env_.Path("link.json").string();
  ASSERT_EQ(::symlink(Path().c_str(), link.c_str()), 0);
  EXPECT_FALSE(KeyStore::Open(link, {}));
  EXPECT_TRUE(KeyStore::Open(env_.Path("missing.json").string(), {}));
}

TEST_F(KeyStoreTest, VerifyAllow) {
  TestKey es = TestKey::Generate("ES256");
  TestKey rs = TestKey::Generate("RS256");
  auto ks = Open();
  ASSERT_TRUE(ks->Enroll("alice", "ES256", es.RawPoint(), false));
  ASSERT_TRUE(ks->Enroll("bob", "RS256", rs.SPKI(), false));
  const std::string ch(32, '\x01');
  const auto now = clk_.Now().wall, exp = now + 60s;
  const std::string msg = Message("req-1", ch);
  EXPECT_EQ(*ks->VerifyAllow("alice", "req-1", ch, exp, now, {"ES256", es.Sign(msg)}), "se_user_presence");
  EXPECT_EQ(*ks->VerifyAllow("bob", "req-1", ch, exp, now, {"RS256", rs.Sign(msg)}), "windows_hello");
  struct Case {
    std::string name, user, challenge;
    system_clock::time_point at;
    Proof proof;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"31 bytes", "alice", std::string(31, 'x'), exp + 1h, {"ES256", "s"}, "presence: challenge must be 32 bytes"},
      {"33 bytes", "alice", std::string(33, 'x'), now, {"ES256", "s"}, "presence: challenge must be 32 bytes"},
      {"at expiry", "alice", ch, exp, {"ES256", es.Sign(msg)}, "presence: challenge expired"},
      {"no key", "carol", ch, now, {"ES256", es.Sign(msg)}, "presence: no key pinned for this console user"},
      {"alg differs", "alice", ch, now, {"RS256", rs.Sign(msg)}, "presence: proof algorithm differs from the pinned key"},
      {"1025 bytes", "alice", ch, now, {"ES256", std::string(1025, 'x')}, "presence: signature larger than 1 KiB"},
      {"empty", "alice", ch, now, {"ES256", ""}, "presence: empty signature"},
      {"other request", "alice", ch, now, {"ES256", es.Sign(Message("req-2", ch))}, "presence: signature does not verify"},
  };
  for (const Case& c : cases) {
    auto r = ks->VerifyAllow(c.user, "req-1", c.challenge, exp, c.at, c.proof);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  PinnedKey a{"ES256", es.SPKI()}, b{"ES256", es.RawPoint()};
  EXPECT_NE(a.Fingerprint(), b.Fingerprint());
}

}  // namespace
}  // namespace tovra::approval::presence
