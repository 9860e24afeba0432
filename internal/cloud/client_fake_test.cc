// The client against the stand-in control plane: every exchange over real
// TLS on loopback, names answered by a fake system lookup.
#include <gtest/gtest.h>

#include "internal/cloud/client.h"
#include "internal/cloud/pin_roots.h"
#include "internal/crypto/device_key.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/json/document.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

using namespace std::chrono_literals;
using fakecloud::Answer;

constexpr const char* kProdHost = "api.tovra.io";
constexpr const char* kCloudID = "0b7c6d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";

PinEnvLookup NoEnv() {
  return [](std::string_view) { return std::string(); };
}

ClientOptions Options(const testutil::TempEnv& env, clock::Clock* clk = nullptr) {
  ClientOptions o;
  o.clock = clk;
  o.env = NoEnv();
  o.resolver.cache_dir = env.Path("no-cache-dir").string();
  o.resolver.public_resolvers = {};
  o.resolver.system = [](std::string_view host, std::chrono::milliseconds,
                         std::stop_token) -> Result<std::vector<std::string>> {
    if (host == kProdHost) return std::vector<std::string>{"127.0.0.1"};
    return Fail(Error("no such host"));
  };
  return o;
}

// A production-host control plane whose root is the embedded pool.
struct Rig {
  testutil::TempEnv env;
  clock::Fake clk{std::chrono::system_clock::now()};
  std::unique_ptr<fakecloud::Server> srv;
  std::unique_ptr<Client> client;
  std::vector<std::chrono::nanoseconds> sleeps;

  Rig() {
    fakecloud::ServerOptions so;
    so.dns_names = {kProdHost};
    auto s = fakecloud::Server::Start(so);
    EXPECT_TRUE(s);
    srv = std::move(*s);
    SetPinTableForTesting(PinTable{"tovra.io", {{"test root", srv->chain().ca_pem}}});
    ClientOptions o = Options(env, &clk);
    o.sleep = [this](std::chrono::nanoseconds d) { sleeps.push_back(d); };
    client = std::make_unique<Client>(API(), "deploy-token", "11111111-2222-4333-8444-555555555555", o);
  }
  ~Rig() { SetPinTableForTesting(std::nullopt); }
  std::string API() const { return fmt::format("https://{}:{}", kProdHost, srv->port()); }
  std::string Path(const std::string& tail) const { return std::string("/v1/machines/") + kCloudID + tail; }
};

TEST(ClientAgainstFake, PinnedRootVerifiesAndRegistrationBytes) {
  Rig rig;
  EXPECT_EQ(rig.client->GetTLSPinReport().mode, "bundled");
  rig.srv->Script("POST", "/v1/machines/register",
                  Answer{201, {}, R"({"machine_id":"0b7c6d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e","org_id":"o1","service_token":"st"})"});
  rig.client->SetIPAddress("10.1.2.3");
  rig.client->SetExpectedOrgID("org-pin");
  auto res = rig.client->Register("1.2.3");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->machine_id, kCloudID);
  EXPECT_EQ(res->service_token, "st");
  EXPECT_EQ(rig.client->CloudUUID(), kCloudID);
  auto reqs = rig.srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Header("Authorization"), "Bearer deploy-token");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasHeader("User-Agent"));
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_EQ(r.alpn_offered, "h2,http/1.1");
  auto doc = json::Parse(r.body);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto m : doc->Root().Members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys.front(), "machine_id");
  EXPECT_EQ(doc->Root().Find("machine_id")->String(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(doc->Root().Find("os")->String(), "linux");
  EXPECT_EQ(doc->Root().Find("arch")->String(), "amd64");
  EXPECT_EQ(doc->Root().Find("agent_version")->String(), "1.2.3");
  EXPECT_EQ(doc->Root().Find("ip_address")->String(), "10.1.2.3");
  EXPECT_EQ(doc->Root().Find("expected_org_id")->String(), "org-pin");
  EXPECT_FALSE(doc->Root().Find("hardware_uuid"));
  EXPECT_FALSE(doc->Root().Find("signing_pubkey"));
}

TEST(ClientAgainstFake, PinnedMeansNoSystemStore) {
  testutil::TempEnv env;
  // A server whose CA only the system bundle holds.
  fakecloud::ServerOptions so;
  so.dns_names = {kProdHost};
  auto srv = fakecloud::Server::Start(so);
  ASSERT_TRUE(srv);
  testutil::WriteFile(env.Path("system-ca-bundle.crt"), (*srv)->chain().ca_pem);
  auto other = fakecloud::MakeCertChain({"x"}, {});
  ASSERT_TRUE(other);
  SetPinTableForTesting(PinTable{"tovra.io", {{"other root", other->ca_pem}}});
  (*srv)->Script("POST", "/v1/machines/register", Answer{200, {}, R"({"machine_id":"m"})"});
  Client pinned(fmt::format("https://{}:{}", kProdHost, (*srv)->port()), "t", "m", Options(env));
  auto res = pinned.Register("v");
  SetPinTableForTesting(std::nullopt);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("register request failed: Post \"https://api.tovra.io:"))
      << res.error().Text();
  EXPECT_NE(res.error().Text().find("certificate"), std::string::npos) << res.error().Text();
  EXPECT_TRUE((*srv)->Requests().empty());
  // The same server over loopback is verified against the system bundle.
  Client loopback((*srv)->Origin(), "t", "m", Options(env));
  EXPECT_EQ(loopback.GetTLSPinReport().mode, "loopback");
  auto ok = loopback.Register("v");
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST(ClientAgainstFake, RegisterRefusals) {
  Rig rig;
  rig.srv->Script("POST", "/v1/machines/register",
                  Answer{409, {}, R"({"code":"tenant_pin_mismatch","token_org_id":" 0B7C6D8E-1F2A-4B3C-9D4E-5F6A7B8C9D0E "})"});
  rig.srv->Script("POST", "/v1/machines/register", Answer{409, {}, R"({"code":"tenant_pin_mismatch","token_org_id":"nope"})"});
  rig.srv->Script("POST", "/v1/machines/register", Answer{409, {}, R"({"code":"other"})"});
  rig.srv->Script("POST", "/v1/machines/register", Answer{200, {}, "not json"});
  rig.client->SetExpectedOrgID("pinned-org");
  auto a = rig.client->Register("v");
  ASSERT_FALSE(a);
  const auto* tp = As<TenantPinMismatchError>(a.error());
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->pinned_org_id, "pinned-org");
  EXPECT_EQ(tp->token_org_id, "0b7c6d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e");
  EXPECT_EQ(StatusCode(a.error()), 409);
  auto b = rig.client->Register("v");
  ASSERT_NE(As<TenantPinMismatchError>(b.error()), nullptr);
  EXPECT_EQ(As<TenantPinMismatchError>(b.error())->token_org_id, "");
  auto c = rig.client->Register("v");
  EXPECT_EQ(As<TenantPinMismatchError>(c.error()), nullptr);
  EXPECT_EQ(c.error().Text(), "register returned status 409");
  auto d = rig.client->Register("v");
  EXPECT_TRUE(d.error().Text().starts_with("decode register response: ")) << d.error().Text();
  EXPECT_EQ(rig.client->CloudUUID(), "");
}

TEST(ClientAgainstFake, HeartbeatStatuses) {
  Rig rig;
  auto none = rig.client->Heartbeat({"v"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(rig.srv->Requests().empty());  // unregistered: nothing sent

  rig.client->SetCloudUUID(kCloudID);
  rig.client->SetPackReporter([] { return HeartbeatPack{0, "", "", 0}; });
  rig.srv->Script("POST", rig.Path("/heartbeat"), Answer{204, {}, ""});
  rig.srv->Script("POST", rig.Path("/heartbeat"),
                  Answer{200, {}, R"({"policy_hash":"ph","accepted_tamper_fields":["a","","b"],"pack_enforcement_enabled":false})"});
  rig.srv->Script("POST", rig.Path("/heartbeat"), Answer{200, {}, R"({"domains":5,"pack_enforcement_enabled":true})"});
  rig.srv->Script("POST", rig.Path("/heartbeat"), Answer{503, {}, ""});
  tamper::Status posture;
  posture.update_channel = "mdm";
  posture.ca_not_after = "2030-01-01T00:00:00Z";
  HeartbeatInput in{"v", 12, 2, 30, posture, std::nullopt, std::nullopt};
  auto empty = rig.client->Heartbeat(in);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->pack_enforcement, packflag::kUnstated);
  auto full = rig.client->Heartbeat(in);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->policy_hash, "ph");
  EXPECT_EQ((*full)->pack_enforcement, packflag::kOff);
  EXPECT_TRUE(rig.client->AcceptsTamperField("a"));
  EXPECT_TRUE(rig.client->AcceptsTamperField("b"));
  EXPECT_FALSE(rig.client->AcceptsTamperField(""));
  auto odd = rig.client->Heartbeat(in);  // undecodable: a result, no error, nothing learnt
  ASSERT_TRUE(odd && *odd) << (odd ? "" : odd.error().Text());
  EXPECT_EQ((*odd)->pack_enforcement, packflag::kUnstated);
  EXPECT_TRUE(rig.client->AcceptsTamperField("a"));
  auto failed = rig.client->Heartbeat(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(StatusCode(failed.error()), 503);
  EXPECT_EQ(failed.error().Text(), "heartbeat returned status 503");
  EXPECT_EQ(posture.update_channel, "mdm");  // the caller's record is unchanged

  auto reqs = rig.srv->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  auto doc = json::Parse(reqs[0].body);
  ASSERT_TRUE(doc);
  const json::Value root = doc->Root();
  EXPECT_EQ(root.Find("uptime")->NumberText(), "12");
  EXPECT_EQ(root.Find("pack_serial")->NumberText(), "0");
  EXPECT_EQ(root.Find("pack_digest")->String(), "");
  EXPECT_FALSE(root.Find("inherited_rule_count"));
  EXPECT_FALSE(root.Find("tamper_status")->Find("update_channel"));
  EXPECT_FALSE(root.Find("tamper_status")->Find("ca_not_after"));
}

TEST(ClientAgainstFake, PoliciesAndActivePack) {
  Rig rig;
  auto unregistered = rig.client->FetchPoliciesWithOrg("e0");
  ASSERT_TRUE(unregistered);
  EXPECT_FALSE(unregistered->fetched);
  EXPECT_TRUE(rig.srv->Requests().empty());
  rig.client->SetCloudUUID(kCloudID);
  rig.srv->Script("GET", rig.Path("/policies"), Answer{304, {}, ""});
  rig.srv->Script("GET", rig.Path("/policies"),
                  Answer{200, {{"ETag", "e2"}, {"X-Tovra-Org-Id", "org9"}}, R"([{"id":"p1","name":"n","enabled":true}])"});
  rig.srv->Script("GET", rig.Path("/policies"), Answer{200, {}, "[]"});
  auto same = rig.client->FetchPoliciesWithOrg("e1");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->fetched);
  EXPECT_EQ(same->etag, "e1");
  auto fresh = rig.client->FetchPoliciesWithOrg("e1");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->etag, "e2");
  EXPECT_EQ(fresh->org_id, "org9");
  ASSERT_EQ(fresh->policies.size(), 1u);
  EXPECT_EQ(fresh->policies[0].id, "p1");
  auto no_tag = rig.client->FetchPoliciesWithOrg("e2");
  EXPECT_EQ(no_tag->etag, "e2");
  EXPECT_EQ(rig.srv->Requests()[0].Header("If-None-Match"), "e1");

  const std::string exact(kActivePackCap, 'p');
  rig.srv->Script("GET", "/v1/policy-packs/active",
                  Answer{200, {{"ETag", "W/\"sha256:abc\""}, {"X-Tovra-Pack-Signature", "sig"}}, exact});
  rig.srv->Script("GET", "/v1/policy-packs/active", Answer{200, {{"ETag", "\"d\""}}, exact + "p"});
  rig.srv->Script("GET", "/v1/policy-packs/active", Answer{200, {}, "x"});
  rig.srv->Script("GET", "/v1/policy-packs/active", Answer{304, {}, ""});
  rig.srv->ClearRequests();
  auto pack = rig.client->FetchActivePack("");
  ASSERT_TRUE(pack) << pack.error().Text();
  EXPECT_EQ(pack->body.size(), kActivePackCap);
  EXPECT_EQ(pack->digest, "sha256:abc");
  EXPECT_EQ(pack->signature, "sig");
  auto big = rig.client->FetchActivePack("");
  EXPECT_EQ(big.error().Text(), "active-pack body exceeds 4194304 bytes — refusing");
  auto untagged = rig.client->FetchActivePackTier1("held");
  EXPECT_EQ(untagged.error().Text(),
            "active-pack 200 carried no ETag — a pack with no claimed digest cannot be verified");
  auto same_pack = rig.client->FetchActivePack("held");
  ASSERT_TRUE(same_pack);
  EXPECT_TRUE(same_pack->not_modified);
  EXPECT_EQ(same_pack->digest, "held");
  auto reqs = rig.srv->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/v1/policy-packs/active?pack_wire=6");
  EXPECT_EQ(reqs[0].Header("X-Tovra-Pack-Wire"), "6");
  EXPECT_FALSE(reqs[0].HasHeader("If-None-Match"));
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[2].target, "/v1/policy-packs/active?pack_wire=6&pack_wire_serve=1");
  EXPECT_EQ(reqs[2].Header("X-Tovra-Pack-Wire-Serve"), "1");
  EXPECT_EQ(reqs[2].Header("If-None-Match"), "held");
}

TEST(ClientAgainstFake, InventoryCommandsAndGraphs) {
  Rig rig;
  EXPECT_EQ(rig.client->ReportCommandResult("c1", "done", std::nullopt).error().Text(),
            "cannot report command result: machine is not registered");
  EXPECT_TRUE(rig.client->ReportMCPArtifacts({}, std::nullopt));  // unregistered: nothing, no error
  rig.client->SetCloudUUID(kCloudID);
  EXPECT_EQ(rig.client->ReportMCPArtifacts({}, std::nullopt).error().Text(),
            "refusing to report mcp artifacts without a scan report");

  rig.srv->Script("GET", rig.Path("/commands"), Answer{404, {}, ""});
  rig.srv->Script("GET", rig.Path("/commands"),
                  Answer{200, {}, R"({"org_id":"o","commands":[{"id":"c1","command_type":"terminate"},{"id":"../x"}]})"});
  auto none = rig.client->FetchCommands();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto cmds = rig.client->FetchCommands();
  ASSERT_TRUE(cmds) << cmds.error().Text();
  ASSERT_EQ(cmds->size(), 2u);
  EXPECT_EQ((*cmds)[0].envelope_org_id, "o");
  EXPECT_FALSE((*cmds)[0].org_id);

  rig.srv->Script("POST", rig.Path("/commands/c1/result"), Answer{409, {}, ""});
  rig.srv->Script("POST", rig.Path("/commands/..%2Fx/result"), Answer{200, {}, ""});
  EXPECT_TRUE(rig.client->ReportCommandResult("c1", "done", std::string(R"({"k":1})")));
  EXPECT_TRUE(rig.client->ReportCommandResult("../x", "done", std::string("{not json")));

  rig.srv->Script("POST", rig.Path("/graphs"), Answer{500, {}, ""});
  rig.srv->Script("POST", rig.Path("/graphs"), Answer{201, {}, ""});
  GraphPayload g{"g1", "r", "root", "done", 1, R"([{"id":"n"}])", "2026-01-01T00:00:00Z", ""};
  EXPECT_TRUE(rig.client->PushGraphs({g}));
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::nanoseconds>{2s}));

  rig.srv->Script("POST", rig.Path("/agents"), Answer{204, {}, ""});
  AgentInventoryEntry a;
  a.platform = "claude-code";
  a.pid = 42;
  a.state = "running";
  EXPECT_TRUE(rig.client->ReportAgentInventory({a}));

  rig.srv->Script("POST", "/v1/artifacts/inventory", Answer{200, {}, R"({"processed":1,"skipped":2,"skip_reasons":{"duplicate":2}})"});
  WireArtifact art;
  art.artifact_key = "k";
  art.name = "srv";
  art.classification = "declared";
  EXPECT_TRUE(rig.client->ReportMCPArtifacts({art}, WireScan{}));

  std::vector<std::string> targets;
  std::string result_body, agents_body, graphs_body;
  for (const auto& r : rig.srv->Requests()) {
    targets.push_back(r.method + " " + r.target);
    if (r.path == rig.Path("/commands/c1/result")) result_body = r.body;
    if (r.path == rig.Path("/agents")) agents_body = r.body;
    if (r.path == rig.Path("/graphs")) graphs_body = r.body;
  }
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET " + rig.Path("/commands"), "GET " + rig.Path("/commands"),
                         "POST " + rig.Path("/commands/c1/result"), "POST " + rig.Path("/commands/..%2Fx/result"),
                         "POST " + rig.Path("/graphs"), "POST " + rig.Path("/graphs"), "POST " + rig.Path("/agents"),
                         std::string("POST /v1/artifacts/inventory?machine_id=") + kCloudID}));
  EXPECT_EQ(result_body, R"({"outcome":"done","detail":{"k":1}})");
  EXPECT_EQ(agents_body, R"({"agents":[{"platform":"claude-code","pid":42,"state":"running"}]})");
  EXPECT_EQ(graphs_body,
            R"({"graphs":[{"id":"g1","root_agent_id":"r","root_agent_name":"root","status":"done","total_nodes":1,"nodes":[{"id":"n"}],"started_at":"2026-01-01T00:00:00Z"}]})");
}

TEST(ClientAgainstFake, MachineTokenExchangeVerifiedByTheFake) {
  Rig rig;
  auto pair = crypto::GenerateKeyPair();
  ASSERT_TRUE(pair);
  EXPECT_FALSE(rig.client->ExchangeAssertion());  // not eligible: nothing sent
  EXPECT_TRUE(rig.srv->Requests().empty());
  ASSERT_TRUE(rig.client->SetDeviceKey(*pair));
  EXPECT_EQ(rig.client->SigningPubkey(), pair->public_key);
  rig.client->SetCloudUUID(kCloudID);
  auto ineligible = rig.client->ExchangeAssertion();
  ASSERT_FALSE(ineligible);
  EXPECT_TRUE(Is(ineligible.error(), kErrDeviceKeyNotEligible));
  EXPECT_EQ(ineligible.error().Text(),
            "device-key exchange not eligible: device_key=true machine_id=\"0b7c6d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e\" "
            "org_id=\"\"");
  rig.client->SetOrgID("org-1");

  auto spki = crypto::DecodePem(pair->public_key);
  ASSERT_TRUE(spki);
  auto pub = crypto::ParseSpki(spki->bytes);
  ASSERT_TRUE(pub && pub->is_ed25519);
  const std::string pub_raw = pub->raw;
  const std::string expiry = textfmt::FormatRFC3339(rig.clk.Now().wall + 48h);
  auto server = fakecloud::Server::Start(fakecloud::ServerOptions{
      true, {kProdHost}, rig.srv->chain(), [&](const fakecloud::Recorded& r) -> std::optional<Answer> {
        auto doc = json::Parse(r.body);
        if (!doc) return Answer{400, {}, "bad json"};
        auto claims = crypto::Base64Decode(doc->Root().Find("assertion")->String());
        auto sig = crypto::Base64Decode(doc->Root().Find("signature")->String());
        if (!claims || !sig || !crypto::Ed25519Verify(pub_raw, *claims, *sig)) return Answer{401, {}, "bad assertion"};
        return Answer{200, {}, fmt::format(R"({{"token":"mt-1","expires_at":"{}"}})", expiry)};
      }});
  ASSERT_TRUE(server);
  Client c(fmt::format("https://{}:{}", kProdHost, (*server)->port()), "durable", "m", Options(rig.env, &rig.clk));
  ASSERT_TRUE(c.SetDeviceKey(*pair));
  c.SetCloudUUID(kCloudID);
  c.SetOrgID("org-1");
  EXPECT_EQ(c.AuthLane(), authlane::kConfigToken);
  auto ex = c.ExchangeAssertion();
  ASSERT_TRUE(ex) << ex.error().Text();
  EXPECT_EQ(ex->service_token, "");
  EXPECT_EQ(c.Token(), "mt-1");
  EXPECT_EQ(c.AuthLane(), authlane::kDeviceKey);
  const EphemeralWindow w = c.GetEphemeralWindow();
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.expiry - w.acquired, 24h);  // two days ahead is cut to a day
  auto reqs = (*server)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/machines/token");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer durable");
  auto doc = json::Parse(reqs[0].body);
  auto claims = crypto::Base64Decode(doc->Root().Find("assertion")->String());
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->starts_with(R"({"aud":"tovra-machine-token","iat":")")) << *claims;
  EXPECT_NE(claims->find(R"(","machine_id":"0b7c6d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e","nonce":")"), std::string::npos);
  EXPECT_TRUE(claims->ends_with(R"(","org_id":"org-1"})"));
  // At its expiry the machine token is no longer sent.
  rig.clk.Advance(w.expiry - rig.clk.Now().wall);
  EXPECT_EQ(c.Token(), "durable");
  EXPECT_EQ(c.AuthLane(), authlane::kConfigToken);
  EXPECT_FALSE(c.GetEphemeralWindow().ok);
}

TEST(ClientAgainstFake, SetDeviceKeyRefusesOtherKeyTypes) {
  testutil::TempEnv env;
  Client c("https://127.0.0.1:1", "t", "m", Options(env));
  auto good = crypto::GenerateKeyPair();
  ASSERT_TRUE(good);
  ASSERT_TRUE(c.SetDeviceKey(*good));
  auto ec = fakecloud::MakeCertChain({"x"}, {});
  crypto::KeyPair bad{good->public_key + "x", crypto::Secret(ec->leaf_key_pem)};
  auto st = c.SetDeviceKey(bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("device private key is ")) << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with(", want ed25519"));
  EXPECT_EQ(c.SigningPubkey(), good->public_key);
}

TEST(ClientAgainstFake, OneConnectionForAHundredRequests) {
  Rig rig;
  rig.client->SetCloudUUID(kCloudID);
  rig.srv->Script("POST", rig.Path("/heartbeat"), Answer{204, {}, ""});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rig.client->Heartbeat({"v"}));
  EXPECT_EQ(rig.srv->Requests().size(), 100u);
  EXPECT_EQ(rig.srv->ConnectionsAccepted(), 1u);
}

TEST(ClientAgainstFake, RedirectsStayOnTheConfiguredOrigins) {
  Rig rig;
  fakecloud::ServerOptions so;
  so.chain = rig.srv->chain();
  auto second = fakecloud::Server::Start(so);
  ASSERT_TRUE(second);
  const std::string other = fmt::format("https://{}:{}", kProdHost, (*second)->port());
  rig.srv->Script("POST", "/v1/machines/register", Answer{307, {{"Location", other + "/v1/machines/register"}}, ""});
  (*second)->Script("POST", "/v1/machines/register", Answer{200, {}, R"({"machine_id":"m2"})"});
  auto refused = rig.client->Register("v");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("refused destination: not a configured origin"), std::string::npos)
      << refused.error().Text();
  EXPECT_TRUE((*second)->Requests().empty());
  ASSERT_TRUE(rig.client->SetIngestURL(other));
  auto followed = rig.client->Register("v");
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->machine_id, "m2");
  auto hop = (*second)->Requests();
  ASSERT_EQ(hop.size(), 1u);
  EXPECT_EQ(hop[0].Header("Authorization"), "Bearer deploy-token");
  EXPECT_FALSE(hop[0].body.empty());  // a 307 replays the body
}

TEST(ClientAgainstFake, IngestURLModes) {
  Rig rig;
  EXPECT_TRUE(rig.client->SetIngestURL("https://ingest.tovra.io"));
  EXPECT_EQ(rig.client->IngestURL(), "https://ingest.tovra.io");
  EXPECT_TRUE(rig.client->SetIngestURL(""));
  EXPECT_EQ(rig.client->IngestURL(), "");
  ASSERT_TRUE(rig.client->SetIngestURL("https://ingest.tovra.io"));
  auto mixed = rig.client->SetIngestURL("https://127.0.0.1:9");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Text(),
            "ingest endpoint \"https://127.0.0.1:9\" needs verification mode not-applicable-loopback-plaintext but "
            "the API endpoint uses bundled-roots; one client cannot honour both — configure both endpoints the same "
            "way");
  EXPECT_EQ(rig.client->IngestURL(), "");
  auto plain = rig.client->SetIngestURL("http://ingest.example");
  EXPECT_TRUE(plain.error().Text().starts_with("refusing ingest endpoint \"http://ingest.example\": API URL"));
}

TEST(ClientAgainstFake, RefusedURLStillBuildsAClient) {
  testutil::TempEnv env;
  Client c("http://cp.example.com", "t", "m", Options(env));
  EXPECT_EQ(c.GetTLSPinReport().mode, "refused");
  auto r = c.Register("v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(
      "register request failed: tovra: refusing to contact the cloud API: API URL \"http://cp.example.com\" is "
      "plaintext http"))
      << r.error().Text();
}

}  // namespace
}  // namespace tovra::cloud

namespace tovra::cloud {
namespace {

TEST(ClientAgainstFake, PinnedTransportOutlivesTheClient) {
  Rig rig;
  rig.srv->Script("GET", "/v1/x", fakecloud::Answer{302, {{"Location", "/v1/y"}}, ""});
  rig.srv->Script("GET", "/v1/y", fakecloud::Answer{200, {}, "y"});
  std::shared_ptr<httpclient::Sender> http = rig.client->PinnedHTTPClient();
  const std::string api = rig.API();
  rig.client.reset();
  auto req = outbound::NewRequest({}, "GET", api + "/v1/x", std::nullopt);
  ASSERT_TRUE(req);
  auto resp = http->Do(*req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "y");
}

}  // namespace
}  // namespace tovra::cloud

namespace tovra::cloud {
namespace {

TEST(ClientAgainstFake, GraphsGiveUpAfterTheSecondAttempt) {
  Rig rig;
  rig.client->SetCloudUUID(kCloudID);
  rig.srv->Script("POST", rig.Path("/graphs"), fakecloud::Answer{500, {}, ""});
  auto st = rig.client->PushGraphs({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "graphs push returned status 500");
  EXPECT_EQ(rig.srv->Requests().size(), 2u);
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)}));
  rig.srv->Script("POST", rig.Path("/agents"), fakecloud::Answer{403, {}, ""});
  EXPECT_EQ(rig.client->ReportAgentInventory({}).error().Text(), "agent inventory report returned status 403");
  rig.srv->Script("GET", rig.Path("/commands"), fakecloud::Answer{500, {}, ""});
  EXPECT_EQ(rig.client->FetchCommands().error().Text(), "commands fetch returned status 500");
  rig.srv->ClearScript();
  rig.srv->Script("GET", rig.Path("/commands"), fakecloud::Answer{200, {}, "{"});
  EXPECT_TRUE(rig.client->FetchCommands().error().Text().starts_with("decode commands response: "));
  rig.srv->Script("POST", rig.Path("/commands/c/result"), fakecloud::Answer{500, {}, ""});
  EXPECT_EQ(rig.client->ReportCommandResult("c", "x", std::nullopt).error().Text(),
            "command result returned status 500");
}

TEST(ClientAgainstFake, AnswersPastTheirCapFailNamingIt) {
  Rig rig;
  rig.client->SetCloudUUID(kCloudID);
  rig.srv->Script("GET", rig.Path("/commands"),
                  fakecloud::Answer{200, {}, R"({"commands":[],"pad":")" + std::string(kDefaultAnswerCap, 'x') + "\"}"});
  EXPECT_EQ(rig.client->FetchCommands().error().Text(), "decode commands response: answer body exceeds 1048576 bytes");
  rig.srv->Script("POST", rig.Path("/heartbeat"),
                  fakecloud::Answer{200, {}, R"({"policy_hash":")" + std::string(kDefaultAnswerCap, 'h') + "\"}"});
  auto hb = rig.client->Heartbeat({"v"});  // an over-long answer is one that did not decode
  ASSERT_TRUE(hb && *hb);
  EXPECT_EQ((*hb)->policy_hash, "");
}

}  // namespace
}  // namespace tovra::cloud
