#include "internal/approval/remotedecision/command.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/json/writer.h"
#include "internal/testutil/temp_env.h"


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

CommandEnvelope Env(std::string id = "cmd-1", int64_t seq = 5) {
  CommandEnvelope e;
  e.v = 1;
  e.type = "terminate_session";
  e.command_id = std::move(id);
  e.payload_sha256 = TerminateSessionPayloadSHA256("sess-9");
  e.org_id = "org";
  e.machine_id = "m-1";
  e.seq = seq;
  e.nonce = "n";
  e.expires_at = "2027-02-01T00:00:00Z";
  return e;
}

std::string Json(const CommandEnvelope& e) {
  json::Writer w;
  w.BeginObject();
  w.IntField("v", e.v);
  w.StringField("type", e.type);
  w.StringField("command_id", e.command_id);
  w.StringField("payload_sha256", e.payload_sha256);
  w.StringField("org_id", e.org_id);
  w.StringField("machine_id", e.machine_id);
  w.IntField("seq", e.seq);
  w.StringField("nonce", e.nonce);
  w.StringField("expires_at", e.expires_at);
  w.EndObject();
  return *w.Finish();
}

std::string Sig(const CommandEnvelope& e, const Signer& s) {
  return crypto::Base64Encode(*crypto::Ed25519Sign(s.seed, CommandSigningBytes(e)));
}

CommandBinding Bind(std::string id = "cmd-1") {
  return CommandBinding{std::move(id), "terminate_session", "sess-9", "m-1", {"org", "", "org"}};
}

class CommandTest : public ::testing::Test {
 protected:
  std::string State() const { return env_.Path("ProgramData/Tovra/command-replay-state.json").string(); }
  testutil::TempEnv env_;
  Signer s_;
};

TEST_F(CommandTest, Outcomes) {
  Signer second;
  CommandVerifier v({std::string(5, 'x'), second.pub, s_.pub}, State(), kNow);
  EXPECT_EQ(v.KeyCount(), 2u);
  struct Case {
    std::string name, env, sig;
    CommandBinding b;
    std::string want;
  };
  CommandEnvelope other_type = Env("c2");
  other_type.type = "collect_logs";
  CommandBinding other_b = Bind("c2");
  other_b.type = "collect_logs";
  CommandBinding no_machine = Bind("c3");
  no_machine.machine_id.clear();
  CommandBinding bad_org = Bind("c4");
  bad_org.orgs = {"", "other"};
  CommandEnvelope str_seq = Env("c5");
  std::string str_seq_json = Json(str_seq);
  str_seq_json.replace(str_seq_json.find("\"seq\":5"), 7, "\"seq\":\"5\"");
  CommandEnvelope no_z = Env("c6");
  no_z.expires_at = "2027-02-01T00:00:00";
  const std::vector<Case> cases = {
      {"blank envelope", "  ", Sig(Env(), s_), Bind(), "unsigned"},
      {"null envelope", " null ", Sig(Env(), s_), Bind(), "unsigned"},
      {"empty sig", Json(Env()), "", Bind(), "unsigned"},
      {"wrong key", Json(Env()), Sig(Env(), Signer()), Bind(), "bad_signature"},
      {"other type", Json(other_type), Sig(other_type, s_), other_b, "binding_mismatch (payload_sha256)"},
      {"other id", Json(Env()), Sig(Env(), s_), Bind("zzz"), "binding_mismatch (command_id)"},
      {"no machine", Json(Env("c3")), Sig(Env("c3"), s_), no_machine, "machine_mismatch (machine_id)"},
      {"other org", Json(Env("c4")), Sig(Env("c4"), s_), bad_org, "org_mismatch (org_id)"},
      {"seq as string", str_seq_json, Sig(str_seq, s_), Bind("c5"), "bad_signature"},
      {"no Z", Json(no_z), Sig(no_z, s_), Bind("c6"), "bad_signature"},
      {"second key verifies", Json(Env()), crypto::Base64Encode(*crypto::Ed25519Sign(second.seed, CommandSigningBytes(Env()))),
       Bind(), "verified"},
  };
  for (const Case& c : cases) EXPECT_EQ(v.Verify(c.env, c.sig, kNow, c.b).String(), c.want) << c.name;
  CommandVerifier none({std::string(31, 'x')}, "", kNow);
  EXPECT_EQ(none.Verify(Json(Env()), Sig(Env(), s_), kNow, Bind()).outcome, "no_key");
  EXPECT_EQ(VerifyCommand(nullptr, Json(Env()), Sig(Env(), s_), kNow, Bind()).outcome, "no_key");
  CommandBinding unchecked = Bind("c7");
  unchecked.orgs = {"", ""};
  auto r = v.Verify(Json(Env("c7")), Sig(Env("c7"), s_), kNow, unchecked);
  EXPECT_TRUE(r.org_unchecked) << r.String();
  EXPECT_EQ(r.state_error, "");
  EXPECT_TRUE(r.Runnable());
}

TEST_F(CommandTest, ReplayExpiryAndSequenceMarks) {
  CommandVerifier v({s_.pub}, State(), kNow);
  auto first = v.Verify(Json(Env("a", 10)), Sig(Env("a", 10), s_), kNow, Bind("a"));
  EXPECT_TRUE(first.Runnable());
  auto again = v.Verify(Json(Env("a", 10)), Sig(Env("a", 10), s_), kNow, Bind("a"));
  EXPECT_EQ(again.String(), "replay (command_id)");
  EXPECT_FALSE(again.Runnable());
  v.BeginClaim();
  EXPECT_FALSE(v.Verify(Json(Env("b", 10)), Sig(Env("b", 10), s_), kNow, Bind("b")).seq_regressed);
  EXPECT_TRUE(v.Verify(Json(Env("c", 9)), Sig(Env("c", 9), s_), kNow, Bind("c")).seq_regressed);
  v.BeginClaim();
  EXPECT_FALSE(v.Verify(Json(Env("d", 12)), Sig(Env("d", 12), s_), kNow, Bind("d")).seq_regressed);
  EXPECT_FALSE(v.Verify(Json(Env("e", 11)), Sig(Env("e", 11), s_), kNow, Bind("e")).seq_regressed);

  // An expired verified command is not runnable, and its replay is still caught.
  CommandEnvelope old = Env("x");
  old.expires_at = "2020-01-01T00:00:00Z";
  auto expired = v.Verify(Json(old), Sig(old, s_), kNow, Bind("x"));
  EXPECT_EQ(expired.outcome, "verified");
  EXPECT_TRUE(expired.expired);
  EXPECT_FALSE(expired.Runnable());
  EXPECT_EQ(v.Verify(Json(old), Sig(old, s_), kNow, Bind("x")).outcome, "replay");
  // A binding failure does not enter the replay set.
  EXPECT_EQ(v.Verify(Json(Env("y")), Sig(Env("y"), s_), kNow, Bind("zz")).outcome, "binding_mismatch");
  EXPECT_TRUE(v.Verify(Json(Env("y")), Sig(Env("y"), s_), kNow, Bind("y")).Runnable());
}

TEST_F(CommandTest, ReplayRefusedAfterARestart) {
  {
    CommandVerifier v({s_.pub}, State(), kNow);
    ASSERT_TRUE(v.Verify(Json(Env("a", 10)), Sig(Env("a", 10), s_), kNow, Bind("a")).Runnable());
    v.BeginClaim();
  }
  struct stat st {};
  ASSERT_EQ(::stat(State().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CommandVerifier restarted({s_.pub}, State(), kNow + 1h);
  ASSERT_FALSE(restarted.state_error());
  EXPECT_EQ(restarted.Verify(Json(Env("a", 10)), Sig(Env("a", 10), s_), kNow + 1h, Bind("a")).outcome, "replay");
  EXPECT_TRUE(restarted.Verify(Json(Env("b", 9)), Sig(Env("b", 9), s_), kNow + 1h, Bind("b")).seq_regressed);
  // Stale entries drop at load: a day after the expiry the id is free again.
  CommandVerifier later({s_.pub}, State(), system_clock::time_point(std::chrono::seconds(1900000000)));
  EXPECT_NE(later.Verify(Json(Env("a", 10)), Sig(Env("a", 10), s_),
                         system_clock::time_point(std::chrono::seconds(1900000000)), Bind("a"))
                .outcome,
            "replay");
}

TEST_F(CommandTest, CorruptStateRefusesEverything) {
  testutil::WriteFile(State(), "{not json");
  CommandVerifier v({s_.pub}, State(), kNow);
  ASSERT_TRUE(v.state_error());
  EXPECT_NE(v.state_error()->Text().find("is corrupt"), std::string::npos);
  auto r = v.Verify(Json(Env("a")), Sig(Env("a"), s_), kNow, Bind("a"));
  EXPECT_EQ(r.outcome, "verified");
  EXPECT_FALSE(r.Runnable());
  EXPECT_NE(r.String().find("not runnable"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(State()), "{not json");  // left for repair, not overwritten
  // An unsaveable state makes the command not runnable.
  const std::string dir = env_.Path("ro").string();
  ::mkdir(dir.c_str(), 0700);
  testutil::WriteFile(dir + "/command-replay-state.json", "x");
  std::filesystem::remove(dir + "/command-replay-state.json");
  std::filesystem::create_directory(dir + "/command-replay-state.json");
  CommandVerifier blocked({s_.pub}, dir + "/command-replay-state.json", kNow);
  auto b = blocked.Verify(Json(Env("b")), Sig(Env("b"), s_), kNow, Bind("b"));
  EXPECT_FALSE(b.Runnable());
}

}  // namespace
}  // namespace tovra::approval::remotedecision
