#include "internal/approval/remotedecision/decision.h"

#include <gtest/gtest.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::approval::remotedecision {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1800000000));

struct Signer {
  std::string seed, pub;
  Signer() {
    seed = std::string(crypto::GenerateEd25519Seed()->view());
    pub = *crypto::Ed25519PublicFromSeed(seed);
  }
};

Decision Base() {
  Decision d;
  d.v = 1;
  d.org_id = "org";
  d.workload_id = "wl";
  d.run_id = "run";
  d.request_id = "req";
  d.hold_id = "hold";
  d.challenge = crypto::Base64Encode(std::string(32, '\x07'));
  d.binding_digest = std::string(64, 'a');
  d.pack_hash = "pack:1";
  d.verdict = "allow";
  d.approver = "ops@example";
  d.expires_at = textfmt::FormatRFC3339Fixed(kNow + 60s, 9);
  return d;
}

Binding BindingOf(const Decision& d) {
  return Binding{d.org_id, d.workload_id, d.run_id, d.request_id, d.hold_id, d.binding_digest, d.pack_hash,
                 d.expires_at, std::string(32, '\x07')};
}

std::string Encode(const Decision& d, const Signer& s) {
  Decision x = d;
  x.sig = crypto::Base64Encode(*crypto::Ed25519Sign(s.seed, SigningBytes(x)));
  json::Writer w;
  w.BeginObject();
  w.IntField("v", x.v);
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const std::string*>>{
           {"org_id", &x.org_id}, {"workload_id", &x.workload_id}, {"run_id", &x.run_id},
           {"request_id", &x.request_id}, {"hold_id", &x.hold_id}, {"challenge", &x.challenge},
           {"binding_digest", &x.binding_digest}, {"pack_hash", &x.pack_hash}, {"verdict", &x.verdict},
           {"approver", &x.approver}, {"guidance", &x.guidance}, {"expires_at", &x.expires_at}, {"sig", &x.sig}}) {
    w.StringField(k, *v);
  }
  w.EndObject();
  return *w.Finish();
}

TEST(DecodeDecision, StrictRefusals) {
  Signer s;
  const std::string good = Encode(Base(), s);
  struct Case {
    std::string name, raw, want;
  };
  std::string dup = good;
  dup.insert(1, R"("verdict":"allow",)");
  std::string upper = good;
  upper.replace(upper.find("\"verdict\""), 9, "\"Verdict\"");
  std::string vstr = good;
  vstr.replace(vstr.find("\"v\":1"), 5, "\"v\":\"1\"");
  std::string v2 = good;
  v2.replace(v2.find("\"v\":1"), 5, "\"v\":2");
  const std::vector<Case> cases = {
      {"empty", "", "0 bytes"},
      {"too large", std::string(4097, ' '), "4097 bytes"},
      {"not utf8", "{\"v\":\"\xff\"}", "not valid UTF-8"},
      {"array", "[1]", "not a JSON object"},
      {"not json", "hello", "not a JSON object"},
      {"duplicate", dup, "duplicate key \"verdict\""},
      {"case variant", upper, "key \"Verdict\" is a case variant of \"verdict\""},
      {"non-ascii key", R"({"vé":1})", "non-ASCII key \"vé\""},
      {"unknown key", R"({"extra":1})", "json: unknown field \"extra\""},
      {"nested value", R"({"v":{}})", "value of \"v\" is not a string or number"},
      {"bool value", R"({"v":true})", "value of \"v\" is not a string or number"},
      {"trailing", good + "x", "trailing data after the object"},
      {"v as string", vstr, "json: cannot decode string into the field Decision.v of type integer"},
      {"v 2", v2, "v=2"},
  };
  for (const Case& c : cases) {
    auto d = DecodeDecision(c.raw);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(Is(d.error(), kErrMalformed)) << c.name;
    EXPECT_EQ(d.error().Text(), "remotedecision: malformed decision: " + c.want) << c.name;
  }
  EXPECT_TRUE(DecodeDecision(good + " \n"));
  Decision deny = Base();
  deny.verdict = "deny";
  deny.approver = "";
  EXPECT_TRUE(DecodeDecision(Encode(deny, s)));
  Decision anon = Base();
  anon.approver = "";
  EXPECT_EQ(DecodeDecision(Encode(anon, s)).error().Text(),
            "remotedecision: malformed decision: allow without an approver");
  Decision loud = Base();
  loud.verdict = "ALLOW";
  EXPECT_FALSE(PeekRouting(Encode(loud, s)));
  Decision g = Base();
  g.guidance = "";
  for (int i = 0; i < 500; ++i) g.guidance += "é";
  EXPECT_TRUE(DecodeDecision(Encode(g, s)));
  g.guidance += "e";
  EXPECT_EQ(DecodeDecision(Encode(g, s)).error().Text(), "remotedecision: malformed decision: guidance is 501 runes");
}

TEST(Verifier, KeyBindingExpiryAndReplay) {
  Signer s, other;
  const std::string pub = s.pub;
  Verifier v([&pub]() -> std::optional<std::string> { return pub; }, 4096);
  const Decision d = Base();
  const Binding b = BindingOf(d);

  EXPECT_TRUE(Is(v.Verify(Encode(d, other), kNow, b).error(), kErrSignature));
  Verifier nokey([]() -> std::optional<std::string> { return std::string(31, 'k'); }, 4096);
  EXPECT_TRUE(Is(nokey.Verify(Encode(d, s), kNow, b).error(), kErrNoKey));

  struct Mismatch {
    std::string key;
    std::function<void(Binding&)> edit;
  };
  const std::vector<Mismatch> mismatches = {
      {"org_id", [](Binding& x) { x.org_id = "other"; }},
      {"hold_id", [](Binding& x) { x.hold_id.clear(); }},
      {"binding_digest", [](Binding& x) { x.digest[0] = 'b'; }},
      {"pack_hash", [](Binding& x) { x.pack_hash = "pack:2"; }},
      {"challenge", [](Binding& x) { x.challenge.clear(); }},
  };
  for (const Mismatch& m : mismatches) {
    Binding x = b;
    m.edit(x);
    auto r = v.Verify(Encode(d, s), kNow, x);
    ASSERT_FALSE(r) << m.key;
    EXPECT_TRUE(Is(r.error(), kErrBinding));
    EXPECT_EQ(r.error().Text(), std::string(kErrBinding.text) + ": " + m.key);
  }
  Decision six = d;
  six.expires_at = textfmt::FormatRFC3339Fixed(kNow + 60s, 6);
  EXPECT_EQ(v.Verify(Encode(six, s), kNow, b).error().Text(), std::string(kErrBinding.text) + ": expires_at");
  Binding six_b = b;
  six_b.expires_at = six.expires_at;
  EXPECT_TRUE(Is(v.Verify(Encode(six, s), kNow, six_b).error(), kErrMalformed));
  EXPECT_TRUE(Is(v.Verify(Encode(d, s), kNow + 60s, b).error(), kErrExpired));

  auto ok = v.Verify(Encode(d, s), kNow, b);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->verdict, "allow");
  EXPECT_EQ(ok->sig.size(), 64u);
  EXPECT_TRUE(Is(v.Verify(Encode(d, s), kNow, b).error(), kErrReplay));
}

TEST(Verifier, FullReplaySet) {
  Signer s;
  Verifier v([&s]() -> std::optional<std::string> { return s.pub; }, 3);
  for (int i = 0; i < 4; ++i) {
    Decision d = Base();
    d.hold_id = "h" + std::to_string(i);
    auto r = v.Verify(Encode(d, s), kNow, BindingOf(d));
    if (i < 3) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), kErrReplay));
      EXPECT_EQ(r.error().Text(), "remotedecision: hold_id already used: replay set full (3 live holds)");
    }
  }
}

}  // namespace
}  // namespace tovra::approval::remotedecision
