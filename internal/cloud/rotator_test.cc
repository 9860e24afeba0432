// The rotator and its requests against the stand-in control plane, which
// verifies every assertion (sig_old, sig_new, the proofs, the retires) with
// the keys bound to the machine. The audit chain is an in-memory list that
// records which key signed each handoff row.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cloud/client.h"
#include "internal/cloud/rotation_error.h"
#include "internal/cloud/rotation_requests.h"
#include "internal/cloud/rotator.h"
#include "internal/crypto/device_key.h"
#include "internal/crypto/rotation_files.h"
#include "internal/fakecloud/control_plane.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr const char* kPass = "rotation-test-passphrase";

crypto::EnvLookup PassEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (name == "TOVRA_PASSPHRASE") return std::string(kPass);
    return std::nullopt;
  };
}

ClientOptions LoopbackOptions(const testutil::TempEnv& env, clock::Clock* clk) {
  ClientOptions o;
  o.clock = clk;
  o.env = [](std::string_view) { return std::string(); };
  o.resolver.cache_dir = env.Path("no-cache-dir").string();
  o.resolver.public_resolvers = {};
  return o;
}

struct Row {
  std::string new_pubkey;
  std::string binding_id;
  std::string signer;  // the client's key when the row was appended
};

struct Rig {
  testutil::TempEnv env;
  std::string data = env.Path("data").string();
  clock::Fake clk{std::chrono::system_clock::now()};
  fakecloud::ControlPlaneOptions cp_opts;
  std::unique_ptr<fakecloud::ControlPlane> cp;
  std::unique_ptr<fakecloud::Server> srv;
  std::unique_ptr<Client> client;
  crypto::KeyPair original;
  std::vector<Row> chain;
  int swaps = 0;

  explicit Rig(std::chrono::seconds server_offset = 0s) {
    cp_opts.clock_offset = server_offset;
    cp = std::make_unique<fakecloud::ControlPlane>(cp_opts);
    fakecloud::ServerOptions so;
    so.tls = false;
    so.handler = cp->handler();
    srv = std::move(*fakecloud::Server::Start(so));
    auto pair = crypto::GenerateKeyPair();
    original = std::move(*pair);
    EXPECT_TRUE(crypto::SaveKeyPair(data, original.public_key, original.private_key.view(), kPass));
    cp->BindKey(original.public_key);
    client = std::make_unique<Client>(srv->Origin(), "durable", "m", LoopbackOptions(env, &clk));
    EXPECT_TRUE(client->SetDeviceKey(original));
    client->SetCloudUUID(cp_opts.machine_id);
    client->SetOrgID(cp_opts.org_id);
  }

  std::unique_ptr<Rotator> Make(bool callbacks = true) {
    auto owned = std::make_unique<Rotator>();
    Rotator& r = *owned;
    r.client = client.get();
    r.data_dir = data;
    r.reason = "cadence";
    r.env = PassEnv();
    if (callbacks) {
      r.append_handoff = [this](const HandoffPayload& p) -> Status {
        chain.push_back({p.new_pubkey, p.binding_id, client->SigningPubkey()});
        return {};
      };
      r.has_handoff = [this](std::string_view b, std::string_view k) -> Result<bool> {
        for (const auto& row : chain) {
          if (row.binding_id == b && crypto::PEMEqual(row.new_pubkey, k)) return true;
        }
        return false;
      };
      r.swap_signer = [this](const crypto::KeyPair& p) -> Status {
        ++swaps;
        return client->SetDeviceKey(p);
      };
    }
    return owned;
  }
  RotationState State() { return LoadRotationState(data).state; }
  std::string CurrentPub() {
    auto p = crypto::LoadKeyPair(data, kPass, PassEnv());
    return p && p->has_value() ? (*p)->public_key : std::string();
  }
  int Requests(std::string_view path) {
    int n = 0;
    for (const auto& r : srv->Requests()) n += r.path == path;
    return n;
  }
};

TEST(Rotator, OneCallRunsAllFivePhases) {
  Rig rig;
  auto r = rig.Make();
  ASSERT_TRUE(r->Rotate()) << rig.State().last_error;
  const RotationState s = rig.State();
  EXPECT_EQ(s.phase, "idle");
  EXPECT_NE(s.key_created_at, Instant{});
  EXPECT_NE(s.last_rotated_at, Instant{});
  EXPECT_TRUE(s.old_pubkey.empty());
  const std::string now_pub = rig.CurrentPub();
  EXPECT_FALSE(crypto::PEMEqual(now_pub, rig.original.public_key));
  EXPECT_EQ(rig.client->SigningPubkey(), now_pub);
  EXPECT_EQ(rig.swaps, 1);
  ASSERT_EQ(rig.chain.size(), 1u);
  EXPECT_TRUE(crypto::PEMEqual(rig.chain[0].new_pubkey, now_pub));
  EXPECT_EQ(rig.chain[0].signer, rig.original.public_key);  // the predecessor signs the handoff
  EXPECT_THAT(rig.cp->verified(), ElementsAre("bind:sig_old", "bind:sig_new", "token", "retire"));
  EXPECT_EQ(rig.cp->retired_keys().size(), 1u);
  auto retired = crypto::RetiredPubs(rig.data);
  ASSERT_TRUE(retired);
  ASSERT_EQ(retired->size(), 1u);
  EXPECT_TRUE(crypto::PEMEqual((*retired)[0], rig.original.public_key));
  EXPECT_FALSE(crypto::HasNextKey(rig.data).staged);
}

// The resumption table's commit windows: a stop at each named point, then
// the next run (with or without a daemon restart in between).
TEST(Rotator, ResumesFromEveryCommitWindow) {
  struct Case {
    std::string_view point;
    bool restart;  // ResumePromoteBeforeSigner runs first, as at boot
    bool want_boot_promote;
  };
  const std::vector<Case> cases = {
      {kFailpointRowUnsaved, false, false},
      {kFailpointRowUnsaved, true, false},
      {kFailpointBeforePromote, false, false},
      {kFailpointBeforePromote, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.restart ? " restart" : " no restart"));
    Rig rig;
    auto first = rig.Make();
    first->failpoint = [&](std::string_view p) -> Status {
      if (p == c.point) return Fail(Error("stopped at " + std::string(p)));
      return {};
    };
    ASSERT_FALSE(first->Rotate());
    RotationState mid = rig.State();
    EXPECT_EQ(mid.phase, "pending_commit");
    EXPECT_EQ(mid.handoff_appended, c.point == kFailpointBeforePromote);
    EXPECT_EQ(rig.chain.size(), 1u);
    EXPECT_EQ(rig.CurrentPub(), rig.original.public_key);
    if (c.restart) {
      auto promoted = ResumePromoteBeforeSigner(rig.data);
      ASSERT_TRUE(promoted) << promoted.error().Text();
      EXPECT_EQ(*promoted, c.want_boot_promote);
      if (*promoted) {
        EXPECT_TRUE(crypto::PEMEqual(rig.CurrentPub(), mid.registered_pubkey));
        // The restarted daemon loads the promoted key before it signs.
        auto pair = crypto::LoadKeyPair(rig.data, kPass, PassEnv());
        ASSERT_TRUE(rig.client->SetDeviceKey(**pair));
      }
    }
    auto second = rig.Make();
    ASSERT_TRUE(second->Rotate()) << rig.State().last_error;
    EXPECT_EQ(rig.State().phase, "idle");
    EXPECT_EQ(rig.chain.size(), 1u);  // never a second handoff row
    EXPECT_TRUE(crypto::PEMEqual(rig.CurrentPub(), mid.registered_pubkey));
    EXPECT_TRUE(crypto::PEMEqual(rig.client->SigningPubkey(), mid.registered_pubkey));
    EXPECT_EQ(rig.cp->retired_keys().size(), 1u);
  }
}

TEST(Rotator, RetireAnswered503ResumesWithTheRetireAlone) {
  Rig rig;
  rig.cp->FailNext(fakecloud::kOpRetire, 503);
  auto r = rig.Make();
  auto failed = r->Rotate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(RotationClassOf(failed.error()), "service_unavailable");
  EXPECT_EQ(failed.error().Text(), "retire: 503 — staying on the current key and retrying with backoff");
  RotationState s = rig.State();
  EXPECT_EQ(s.phase, "pending_retire");
  EXPECT_EQ(s.last_error_class, "service_unavailable");
  const int binds = rig.Requests("/v1/machines/pubkeys");
  rig.srv->ClearRequests();
  ASSERT_TRUE(rig.Make()->Rotate());
  EXPECT_EQ(rig.Requests("/v1/machines/pubkeys/retire"), 1);
  EXPECT_EQ(rig.Requests("/v1/machines/pubkeys"), 0);
  EXPECT_EQ(rig.Requests("/v1/machines/token"), 0);
  EXPECT_EQ(binds, 1);
  EXPECT_EQ(rig.State().phase, "idle");
}

TEST(Rotator, ClockSkewBlocksBeforeStaging) {
  Rig rig(/*server_offset=*/-120s);
  auto failed = rig.Make()->Rotate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(RotationClassOf(failed.error()), "clock_skew");
  EXPECT_EQ(rig.State().phase, "blocked");
  EXPECT_EQ(rig.State().last_error_class, "clock_skew");
  EXPECT_FALSE(crypto::HasNextKey(rig.data).staged);
}

TEST(Rotator, BindRefusals) {
  {
    SCOPED_TRACE("no live binding");
    Rig rig;
    rig.cp->UnbindAll();
    auto failed = rig.Make()->Rotate();
    ASSERT_FALSE(failed);
    EXPECT_EQ(RotationClassOf(failed.error()), "no_live_binding");
    EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("rotation blocked: no_live_binding — "));
    EXPECT_EQ(rig.State().phase, "blocked");
  }
  {
    SCOPED_TRACE("refused, current key proves");
    Rig rig;
    rig.cp->FailNext(fakecloud::kOpBind, 401);
    auto failed = rig.Make()->Rotate();
    ASSERT_FALSE(failed);
    EXPECT_EQ(RotationClassOf(failed.error()), "refused");
    EXPECT_EQ(failed.error().Text(), "rotation-bind: assertion rejected (401) (staying on current credential, will retry)");
    EXPECT_EQ(rig.State().phase, "pending_register");
    EXPECT_EQ(rig.State().last_error_class, "refused");
  }
  {
    SCOPED_TRACE("malformed answer");
    Rig rig;
    rig.cp->FailNext(fakecloud::kOpBind, 200);  // 200 without binding_id or pubkey
    auto failed = rig.Make()->Rotate();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "rotation-bind response missing binding_id or pubkey");
    EXPECT_EQ(rig.State().phase, "pending_register");
    EXPECT_EQ(rig.State().last_error_class, "refused");
    EXPECT_EQ(rig.CurrentPub(), rig.original.public_key);  // the current key stays valid
  }
  {
    SCOPED_TRACE("404");
    Rig rig;
    rig.cp->FailNext(fakecloud::kOpBind, 404);
    auto failed = rig.Make()->Rotate();
    ASSERT_FALSE(failed);
    EXPECT_EQ(RotationClassOf(failed.error()), "api_predates_rotation");
    EXPECT_EQ(failed.error().Text(), "rotation-bind: 404 — this API predates rotation (blocked: api_predates_rotation)");
  }
}

TEST(Rotator, StaleSuccessorIsDiscardedAndItsRetireDrainedLater) {
  Rig rig;
  rig.cp->FailNext(fakecloud::kOpBind, 503);
  ASSERT_FALSE(rig.Make()->Rotate());
  ASSERT_EQ(rig.State().phase, "pending_register");
  const std::string stale = rig.State().next_pubkey;
  // The staged key was made 8 days ago.
  const auto old = std::chrono::system_clock::to_time_t(rig.clk.Now().wall - 8 * 24h);
  const timespec ts[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, crypto::NextKeyPath(rig.data).c_str(), ts, 0), 0);
  // Its retire fails once, and the fresh successor's bind too.
  rig.cp->FailNext(fakecloud::kOpRetire, 503);
  rig.cp->FailNext(fakecloud::kOpBind, 503);
  ASSERT_FALSE(rig.Make()->Rotate());
  RotationState s = rig.State();
  EXPECT_EQ(s.phase, "pending_register");
  EXPECT_NE(s.next_pubkey, stale);
  ASSERT_EQ(s.discarded_pending_retire.size(), 1u);
  EXPECT_EQ(s.discarded_pending_retire[0].pubkey, stale);
  EXPECT_EQ(s.discarded_pending_retire[0].pubkey_sha256, PubkeySHA256(stale));
  // The next call drains the discarded retire first, then completes.
  ASSERT_TRUE(rig.Make()->Rotate()) << rig.State().last_error;
  EXPECT_TRUE(rig.State().discarded_pending_retire.empty());
  EXPECT_EQ(rig.State().phase, "idle");
}

TEST(Rotator, GuardsAndBadState) {
  struct Case {
    const char* name;
    std::string file;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"unknown phase", R"({"phase":"pending_magic"})", "rotation state \"pending_magic\" is unknown to this build"},
      {"corrupt", "{", "rotation-state.json is corrupt"},
      {"oversized", std::string(70000, ' '), "safeopen: file exceeds size cap"},
  };
  for (const auto& c : cases) {
    Rig rig;
    testutil::WriteFile(rig.env.Path("data/keys/rotation-state.json"), c.file);
    auto failed = rig.Make()->Rotate();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().Text().starts_with(c.want_prefix)) << c.name << ": " << failed.error().Text();
    EXPECT_EQ(testutil::ReadFile(rig.env.Path("data/keys/rotation-state.json")), c.file) << c.name;
    EXPECT_TRUE(rig.srv->Requests().empty()) << c.name;
  }
  // Held lock: Rotate fails at once, the boot resume does nothing.
  Rig rig;
  auto held = AcquireRotationLock(rig.data);
  ASSERT_TRUE(held);
  auto busy = rig.Make()->Rotate();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), kErrRotationInProgress));
  auto resumed = ResumePromoteBeforeSigner(rig.data);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(*resumed);
  EXPECT_FALSE(std::filesystem::exists(rig.env.Path("data/keys/rotation-state.json")));
}

TEST(Rotator, StagedKeyThatDiffersFromTheBindingIsNeverPromoted) {
  Rig rig;
  auto r = rig.Make();
  r->failpoint = [](std::string_view) -> Status { return Fail(Error("stop")); };
  ASSERT_FALSE(r->Rotate());
  RotationState s = rig.State();
  s.registered_pubkey = rig.original.public_key;  // not the staged key
  s.handoff_appended = false;
  ASSERT_TRUE(SaveRotationState(rig.data, s));
  for (int i = 0; i < 2; ++i) {
    auto failed = rig.Make()->Rotate();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("REFUSING to commit rotation"));
    EXPECT_EQ(rig.State().phase, "pending_commit");
  }
  EXPECT_EQ(rig.CurrentPub(), rig.original.public_key);
  EXPECT_TRUE(crypto::HasNextKey(rig.data).staged);
}

TEST(Rotator, WithoutCallbacksCommitsWithoutAHandoffRow) {
  Rig rig;
  ASSERT_TRUE(rig.Make(/*callbacks=*/false)->Rotate()) << rig.State().last_error;
  EXPECT_TRUE(rig.chain.empty());
  EXPECT_EQ(rig.State().phase, "idle");
}

TEST(RotationRequests, ClockRuleAndDiagnosis) {
  // The stand-in answers "Date: Sun, 06 Nov 1994 08:49:37 GMT" unless told otherwise.
  const auto server = textfmt::ParseRFC3339("1994-11-06T08:49:37Z").value();
  struct Case {
    std::chrono::seconds local_ahead;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {90s, ""},
      {-90s, ""},
      {91s, "cannot rotate: clock skew (local clock differs from server by 1m31s; fix NTP and the daemon will retry)"},
      {-91s, "cannot rotate: clock skew (local clock differs from server by -1m31s; fix NTP and the daemon will retry)"},
  };
  testutil::TempEnv env;
  fakecloud::ServerOptions so;
  so.tls = false;
  auto srv = fakecloud::Server::Start(so);
  ASSERT_TRUE(srv);
  (*srv)->Script("HEAD", "/", fakecloud::Answer{200, {}, ""});
  for (const auto& c : cases) {
    clock::Fake clk(server + c.local_ahead);
    Client client((*srv)->Origin(), "t", "m", LoopbackOptions(env, &clk));
    auto st = CheckRotationClockSkew(client);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << c.local_ahead.count();
  }
  // A refused proof while the server is 5 minutes behind becomes the skew error.
  clock::Fake clk(server + 5min);
  Client client((*srv)->Origin(), "t", "m", LoopbackOptions(env, &clk));
  Error diagnosed = DiagnoseRotation401(client, RotationStatusError("possession-proof", 401));
  EXPECT_EQ(RotationClassOf(diagnosed), "clock_skew");
  EXPECT_THAT(diagnosed.Text(), ::testing::HasSubstr("by 5m0s;"));
  // No Date header: the rule passes and a diagnosis changes nothing.
  fakecloud::ServerOptions bare_opts = so;
  bare_opts.handler = [](const fakecloud::Recorded&) -> std::optional<fakecloud::Answer> {
    return fakecloud::Answer{200, {{"Date", ""}}, ""};
  };
  auto bare = fakecloud::Server::Start(bare_opts);
  Client no_date((*bare)->Origin(), "t", "m", LoopbackOptions(env, &clk));
  EXPECT_FALSE(no_date.ServerClockSkew());
  Error refused = RotationStatusError("possession-proof", 401);
  EXPECT_TRUE(DiagnoseRotation401(no_date, refused).SameAs(refused));
  EXPECT_EQ(refused.Text(), "possession-proof: assertion rejected (401) (staying on current credential, will retry)");
}

TEST(RotationRequests, PubkeySHA256TakesTheTextAsGiven) {
  EXPECT_EQ(PubkeySHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(PubkeySHA256("abc"), PubkeySHA256("abc\n"));
  EXPECT_EQ(RotationStatusError("retire", 429).Text(),
            "retire: 429 — staying on the current key and retrying with backoff");
  EXPECT_EQ(RotationClassOf(Error("plain")), "refused");
}

}  // namespace
}  // namespace tovra::cloud
