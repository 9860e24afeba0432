// End to end: the built daemon (with the test build's pack key pinned)
// registers with the stand-in control plane under policy_source "pack",
// adopts the signed enforce-mode pack its heartbeat refresh fetches, and
// judges the built hook program's Claude Code call by the tenant's
// pack-enforcement flag that the heartbeat answer states: on denies
// "echo hello > out.txt", off only observes it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <openssl/sha.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/fakecloud/control_plane.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/json/document.h"
#include "internal/testutil/ports.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/frame.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

int FreePort() { return testutil::FreeLoopbackPort(); }

class DaemonTenantEnforcementE2E : public testing::LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    env_.UnsetEnv("TOVRA_LOCAL_MODE");
    env_.UnsetEnv("TOVRA_HOOK_ENFORCE");
    env_.UnsetEnv("TOVRA_DISABLE_TLS_PIN");
    env_.UnsetEnv("TOVRA_API_CA_FILE");
    env_.UnsetEnv("HTTPS_PROXY");
    env_.UnsetEnv("HTTP_PROXY");
    env_.SetEnv("TOVRA_PUBLIC_RESOLVERS", "");
    env_.SetEnv("TOVRA_PASSPHRASE", "tenant-enforcement-e2e-passphrase");
    env_.SetEnv("TOVRA_INTERCEPT_PROBE_URL", fmt::format("https://127.0.0.1:{}/v1/models", FreePort()));
  }

  // The stand-in control plane whose heartbeat answers state enforcement,
  // serving the signed pack whose one rule denies the sample's command.
  void ServeControlPlane(bool enforcement_on) {
    const std::string org = fakecloud::ControlPlaneOptions{}.org_id;
    fakecloud::ServerOptions so;
    so.tls = false;
    so.handler = [base = cp_.handler(), org, enforcement_on](const fakecloud::Recorded& r) {
      std::optional<fakecloud::Answer> a = base(r);
      if (a && a->status == 200 && r.method == "POST" && r.path.ends_with("/heartbeat")) {
        a->body = fmt::format(R"({{"policy_hash":"","org_id":"{}","pack_enforcement_enabled":{}}})", org,
                              enforcement_on ? "true" : "false");
      }
      return a;
    };
    srv_ = std::move(*fakecloud::Server::Start(so));
    const std::string body = R"({"schema":"tovra.pack.v1","tenant_id":")" + org +
                             R"(","serial":4,"mode":"enforce","rules":[{"id":"no-echo","title":"No echo",)"
                             R"("disposition":"would_block","match":{"command_contains":["echo hello"]}}]})";
    auto pem = crypto::DecodePem(testutil::ReadFile(TOVRA_PACK_E2E_KEY));
    ASSERT_TRUE(pem);
    auto key = crypto::ParsePkcs8(pem->bytes);
    ASSERT_TRUE(key && key->is_ed25519);
    std::string sha512(SHA512_DIGEST_LENGTH, '\0'), sha256(SHA256_DIGEST_LENGTH, '\0');
    ::SHA512(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
             reinterpret_cast<unsigned char*>(sha512.data()));
    ::SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
             reinterpret_cast<unsigned char*>(sha256.data()));
    auto sig = crypto::Ed25519phSign(key->seed.view(), sha512);
    ASSERT_TRUE(sig);
    digest_ = "sha256:" + crypto::HexEncode(sha256);
    srv_->Script("GET", "/v1/policy-packs/active",
                 fakecloud::Answer{200,
                                   {{"ETag", "\"" + digest_ + "\""},
                                    {"X-Tovra-Pack-Signature", crypto::Base64Encode(*sig)},
                                    {"X-Tovra-Pack-Signing-Key-Id", TOVRA_PACK_E2E_KEY_ID}},
                                   body});
    testutil::WriteFile(config_, fmt::format("api_url: {}\ntoken: deploy-t\npolicy_source: pack\nlog_level: debug\n",
                                             srv_->Origin()));
  }

  // Starts the daemon and waits for the first heartbeat's pack refresh to
  // adopt the pack (the flag was recorded before it).
  bool StartAndAdopt() {
    api_port_ = FreePort();
    if (!StartBinary(TOVRA_PACK_E2E_BINARY, {"daemon", "--config", config_.string(), "--port",
                                             std::to_string(FreePort()), "--api-port", std::to_string(api_port_)})) {
      return false;
    }
    return testutil::WaitForText(log_, "adopted active policy pack (serial=4, 1 rules, digest=" + digest_, 100s);
  }

  // The tenant's flag as the running daemon's /health states it (the
  // "cloud" block's "pack_enforcement_enabled"), or nothing.
  std::optional<bool> HealthStatesEnforcement() {
    auto health = dashboard::LoopbackGet(api_port_, "/health", "", 10s, 1 << 20);
    if (!health || health->status != 200) return std::nullopt;
    auto doc = json::ParseOwned(health->body);
    if (!doc) return std::nullopt;
    const auto cloud = doc->Root().Find("cloud");
    if (!cloud) return std::nullopt;
    const auto flag = cloud->Find("pack_enforcement_enabled");
    if (!flag || !flag->IsBool()) return std::nullopt;
    return flag->Bool();
  }

  int api_port_ = 0;
  fakecloud::ControlPlane cp_;
  std::unique_ptr<fakecloud::Server> srv_;
  std::filesystem::path config_ = env_.Path("config.yaml");
  std::string digest_;
};

TEST_F(DaemonTenantEnforcementE2E, EnforcementStatedOnDeniesThePackRule) {
  ServeControlPlane(/*enforcement_on=*/true);
  ASSERT_TRUE(StartAndAdopt()) << Diagnose();
  EXPECT_GE(cp_.heartbeats(), 1);
  EXPECT_EQ(HealthStatesEnforcement(), std::optional<bool>(true)) << Diagnose();
  const testing::HookRun denied = HookCall();
  EXPECT_EQ(denied.code, 2) << denied.out << denied.err << Diagnose();
  EXPECT_THAT(denied.err, HasSubstr("this action (Bash) was blocked by your organization's security policy (rule "
                                    "no-echo). Nothing was executed."));
  EXPECT_TRUE(testutil::WaitForText(log_, "hook pack ENFORCING block: tool=Bash policy=policy-pack rule=no-echo", 10s))
      << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
}

TEST_F(DaemonTenantEnforcementE2E, EnforcementStatedOffOnlyObservesThePackRule) {
  ServeControlPlane(/*enforcement_on=*/false);
  ASSERT_TRUE(StartAndAdopt()) << Diagnose();
  EXPECT_EQ(HealthStatesEnforcement(), std::optional<bool>(false)) << Diagnose();
  const testing::HookRun allowed = HookCall();
  EXPECT_EQ(allowed.code, 0) << allowed.err << Diagnose();
  EXPECT_THAT(allowed.out, IsEmpty());
  EXPECT_THAT(allowed.err, IsEmpty());
  EXPECT_TRUE(testutil::WaitForText(log_, "hook pack would_block: tool=Bash policy=policy-pack rule=no-echo", 10s))
      << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
}

// One judged frame sent twice, byte for byte (a replay): the rule fires on
// both, and the pack-evidence row reaches the control plane once.
TEST_F(DaemonTenantEnforcementE2E, AReplayedFrameLeavesOnePackEvidenceRow) {
  ServeControlPlane(/*enforcement_on=*/false);
  ASSERT_TRUE(StartAndAdopt()) << Diagnose();
  hookwire::Event e;
  e.version = "1";
  e.platform = "claude-code";
  e.session_id = "48aeeeac-c00a-438e-b380-9ea2606c380b";
  e.parent_pid = ::getppid();
  e.self_pid = ::getpid();
  e.ts = std::chrono::system_clock::now();
  e.tool_name = "Bash";
  e.tool_input = R"({"command":"echo hello > out.txt"})";
  e.cwd = env_.Path("project").string();
  e.phase = "pre";
  e.tool_use_id = "toolu_replayed_0001";
  auto body = hookwire::MarshalEvent(e);
  ASSERT_TRUE(body);
  for (int i = 0; i < 2; ++i) {
    auto conn = hookpipe::Dial(sock_, 5s);
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE(hookwire::WriteFrame(**conn, *body));
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    const hookwire::VerdictRead v = hookwire::ReadVerdict(**conn);
    EXPECT_FALSE(v.err.has_value()) << (v.err ? v.err->Text() : "") << Diagnose();
    (void)(*conn)->Close();
  }
  EXPECT_TRUE(testutil::WaitForText(log_, "hook pack would_block: tool=Bash policy=policy-pack rule=no-echo", 10s))
      << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  // Rows by event id: a batch the forwarder sends again after a slow answer
  // carries the same events.
  std::set<std::string> rows;
  for (const fakecloud::Recorded& r : srv_->Requests()) {
    if (r.path != "/v1/ingest") continue;
    auto doc = json::ParseOwned(r.body);
    if (!doc) continue;
    auto events = doc->Root().Find("events");
    if (!events) continue;
    for (const json::Value ev : events->Elements()) {
      auto type = ev.Find("action_type");
      if (!type || type->String() != "POLICY_FLAGGED") continue;
      auto id = ev.Find("event_id");
      rows.insert(id ? std::string(id->String()) : std::to_string(rows.size()));
    }
  }
  EXPECT_EQ(rows.size(), 1u) << Diagnose();
}

}  // namespace
}  // namespace tovra::cmd
