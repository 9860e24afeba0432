#include "internal/dashboard/health_record.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/drops/reason.h"
#include "internal/json/document.h"
#include "internal/testutil/temp_env.h"

namespace tovra::dashboard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::set<std::string> Keys(const json::Value& v) {
  std::set<std::string> out;
  for (const json::Member& m : v.Members()) out.insert(std::string(m.key));
  return out;
}

class HealthRecordTest : public ::testing::Test {
 protected:
  HealthRecordTest() : clock_(std::chrono::system_clock::now()) {}

  // A record over a freshly opened audit store of the test's data folder.
  std::unique_ptr<HealthRecord> Fresh(bool with_store = true) {
    HealthRecordOptions o;
    o.data_dir = env_.Path("data").string();
    o.ca_cert_path = env_.Path("data/ca/tovra-ca.crt").string();
    if (with_store) {
      if (!db_) db_ = audit::OpenDB(o.data_dir).value();
      o.audit_db = db_;
    }
    o.clock = &clock_;
    return std::make_unique<HealthRecord>(o);
  }

  // The record's body parsed; the body is one object and one newline.
  json::Document Parse(const HealthRecord& r) {
    body_ = r.Body();
    EXPECT_FALSE(body_.empty());
    EXPECT_EQ(body_.back(), '\n');
    EXPECT_EQ(body_.find('\n'), body_.size() - 1);
    auto doc = json::ParseOwned(body_);
    EXPECT_TRUE(doc.has_value()) << body_;
    return std::move(*doc);
  }

  ~HealthRecordTest() override {
    if (db_) (void)db_->Close();
  }

  testutil::TempEnv env_;
  clock::Fake clock_;
  std::shared_ptr<audit::DB> db_;
  std::string body_;
};

TEST_F(HealthRecordTest, AFreshRecordHasExactlyItsAlwaysKeys) {
  auto r = Fresh();
  json::Document doc = Parse(*r);
  json::Value root = doc.Root();
  EXPECT_EQ(Keys(root), (std::set<std::string>{"status", "version", "uptime_seconds", "proxy", "ca",
                                               "agents_detected", "stats", "cloud", "audit_integrity", "live_view",
                                               "audit_quick_check", "runtime", "drops", "drops_by_layer",
                                               "drops_by_reason", "divergence_attrition", "join_lane",
                                               "update_channel", "axr_capability"}));
  EXPECT_EQ(root.Find("status")->String(), "healthy");
  EXPECT_EQ(root.Find("version")->String(), "dev");
  EXPECT_EQ(root.Find("agents_detected")->size(), 0u);
  EXPECT_EQ(root.Find("update_channel")->String(), "mdm");
  json::Value stats = *root.Find("stats");
  EXPECT_EQ(stats.Find("stats_status")->String(), "pending");
  EXPECT_EQ(stats.Find("stats_computed_at")->String(), "");
  EXPECT_EQ(stats.Find("signing_key_at_rest")->String(), "absent");
  EXPECT_EQ(root.Find("audit_integrity")->Find("status")->String(), "verifying");
  EXPECT_EQ(root.Find("join_lane")->Find("state")->String(), "idle");
  EXPECT_EQ(root.Find("join_lane")->Find("reason")->String(), "no_candidates");
  EXPECT_EQ(root.Find("proxy")->Find("port")->Int64().value(), 9090);
  EXPECT_FALSE(root.Find("ca")->Find("present")->Bool());
  EXPECT_FALSE(root.Find("ca")->Find("trusted")->Bool());
  // Members come in ascending key order.
  std::vector<std::string> order;
  for (const json::Member& m : root.Members()) order.emplace_back(m.key);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(HealthRecordTest, WithoutAStoreTheChainIsUnavailableAndTheStoreBlocksAreAbsent) {
  auto r = Fresh(/*with_store=*/false);
  json::Document doc = Parse(*r);
  json::Value root = doc.Root();
  EXPECT_EQ(root.Find("audit_integrity")->Find("status")->String(), "unavailable");
  EXPECT_FALSE(root.Find("live_view").has_value());
  EXPECT_FALSE(root.Find("audit_quick_check").has_value());
  EXPECT_EQ(root.Find("stats")->Find("signer_status")->String(), "absent");
}

// One way the status word can move, and where it ends.
struct LoweringCase {
  std::string name;
  std::optional<std::string> capture;   // the capture value's JSON
  std::optional<bool> upstream_healthy;  // unset: no upstream provider
  std::optional<bool> extension_ok;      // unset: no extension provider
  int uncovered_profiles = -1;           // -1: no hook-profile probe
  std::optional<HarnessConfigState> harness;
  std::optional<InterceptionState> interception;
  std::string want;
};

class LoweringTest : public HealthRecordTest, public ::testing::WithParamInterface<LoweringCase> {};

TEST_P(LoweringTest, StatusWord) {
  const LoweringCase& c = GetParam();
  auto r = Fresh();
  HealthProviders& p = r->providers();
  if (c.capture) p.capture_health = [v = *c.capture] { return std::optional<std::string>(v); };
  if (c.upstream_healthy) p.upstream = [h = *c.upstream_healthy] { return std::pair<std::string, bool>("{}", h); };
  if (c.extension_ok) p.extension = [ok = *c.extension_ok] { return std::pair<std::string, bool>("{}", ok); };
  if (c.uncovered_profiles >= 0) {
    p.hook_profiles = [n = c.uncovered_profiles] {
      HookProfilesState s;
      s.uncovered = n;
      s.no_access = 2;
      return s;
    };
  }
  if (c.harness) r->SetHarnessConfigProbe([h = *c.harness] { return h; });
  if (c.interception) r->SetInterceptionProbe([i = *c.interception] { return i; });
  json::Document doc = Parse(*r);
  EXPECT_EQ(doc.Root().Find("status")->String(), c.want);
}

HarnessConfigState AbsentConfig(bool skipped) {
  HarnessConfigState s;
  s.path = "/etc/claude-code/managed-settings.json";
  s.skipped_by_policy = skipped;
  return s;
}

InterceptionState Latched() {
  InterceptionState s;
  s.mitm_disabled_by_ca = true;
  return s;
}

InterceptionState PanicButton() {
  InterceptionState s;
  s.interception_disabled_by = "panic_button";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LoweringTest,
    ::testing::Values(
        LoweringCase{.name = "nothing_wired", .want = "healthy"},
        LoweringCase{.name = "unhealthy_upstream", .upstream_healthy = false, .want = "degraded"},
        LoweringCase{.name = "healthy_upstream", .upstream_healthy = true, .want = "healthy"},
        LoweringCase{
            .name = "capture_failing_keeps_failing", .capture = R"({"status":"failing"})", .uncovered_profiles = 2,
            .want = "failing"},
        LoweringCase{
            .name = "capture_idle_is_never_degraded", .capture = R"({"status":"idle","lanes":[]})",
            .upstream_healthy = false, .want = "idle"},
        LoweringCase{.name = "capture_without_status", .capture = R"({"status":""})", .want = "healthy"},
        LoweringCase{.name = "capture_not_an_object", .capture = R"([1,2])", .want = "healthy"},
        LoweringCase{
            .name = "extension_not_ok_fails_whatever", .capture = R"({"status":"idle"})", .extension_ok = false,
            .want = "failing"},
        LoweringCase{.name = "uncovered_profile", .uncovered_profiles = 1, .want = "degraded"},
        LoweringCase{.name = "no_access_profiles_only", .uncovered_profiles = 0, .want = "healthy"},
        LoweringCase{.name = "config_absent_and_skipped", .harness = AbsentConfig(true), .want = "healthy"},
        LoweringCase{.name = "config_absent_not_skipped", .harness = AbsentConfig(false), .want = "degraded"},
        LoweringCase{.name = "ca_latch", .interception = Latched(), .want = "degraded"},
        LoweringCase{.name = "panic_button_alone", .interception = PanicButton(), .want = "healthy"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HealthRecordTest, InterceptionKeysFollowTheLatch) {
  auto r = Fresh();
  r->SetInterceptionProbe(PanicButton);
  json::Document doc = Parse(*r);
  json::Value proxy = *doc.Root().Find("proxy");
  EXPECT_EQ(proxy.Find("interception_disabled_by")->String(), "panic_button");
  EXPECT_FALSE(proxy.Find("mitm_disabled_by_ca").has_value());

  r->SetInterceptionProbe([] {
    InterceptionState s = Latched();
    s.trust_install_skip_detail = "a detail without a reason";
    s.recheck_interval = 90s;
    return s;
  });
  doc = Parse(*r);
  proxy = *doc.Root().Find("proxy");
  EXPECT_EQ(proxy.Find("ca_self_check_error")->String(), "");
  EXPECT_EQ(proxy.Find("ca_self_check_retry_seconds")->Int64().value(), 90);
  EXPECT_FALSE(proxy.Find("ca_trust_install_skip_detail").has_value());
}

TEST_F(HealthRecordTest, HookProfilesWithoutGapsWriteNoGapsKeyAndAGapOnlyItsSetFields) {
  auto r = Fresh();
  r->SetHookProfilesProbe([] {
    HookProfilesState s;
    s.no_access = 2;
    return s;
  });
  json::Document doc = Parse(*r);
  EXPECT_FALSE(doc.Root().Find("hook_profiles")->Find("gaps").has_value());

  r->SetHookProfilesProbe([] {
    HookProfilesState s;
    s.gaps.push_back({.user = "ann", .settings_path = "/home/ann/.claude/settings.json", .state = "partial"});
    return s;
  });
  doc = Parse(*r);
  json::Value gaps = *doc.Root().Find("hook_profiles")->Find("gaps");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(Keys(gaps.Elements()[0]), (std::set<std::string>{"user", "settings_path", "state"}));
}

TEST_F(HealthRecordTest, PackEnforcementIsStaleAfterStrictlyMoreThan900Seconds) {
  auto r = Fresh();
  auto cloud = [&] {
    json::Document doc = Parse(*r);
    return doc;
  };
  EXPECT_FALSE(cloud().Root().Find("cloud")->Find("pack_enforcement_enabled").has_value());

  r->SetPackEnforcement(packflag::kOn);
  clock_.Advance(900s);
  {
    json::Document doc = cloud();
    json::Value c = *doc.Root().Find("cloud");
    EXPECT_TRUE(c.Find("pack_enforcement_enabled")->Bool());
    EXPECT_EQ(c.Find("pack_enforcement_age_seconds")->Int64().value(), 900);
    EXPECT_FALSE(c.Find("pack_enforcement_stale").has_value());
  }
  clock_.Advance(1s);
  {
    json::Document doc = cloud();
    json::Value c = *doc.Root().Find("cloud");
    EXPECT_EQ(c.Find("pack_enforcement_age_seconds")->Int64().value(), 901);
    EXPECT_TRUE(c.Find("pack_enforcement_stale")->Bool());
  }
}

TEST_F(HealthRecordTest, OnlyStatementsChangeThePackEnforcementState) {
  auto r = Fresh();
  EXPECT_EQ(r->PackEnforcement().first, packflag::kUnstated);
  EXPECT_EQ(r->PackEnforcement().second, SysTime{});
  r->SetPackEnforcement(packflag::kOn);
  const SysTime at = r->PackEnforcement().second;
  EXPECT_EQ(at, clock_.Now().wall);
  clock_.Advance(5s);
  r->SetPackEnforcement(packflag::kUnstated);
  r->SetPackEnforcement(packflag::State(3));
  EXPECT_EQ(r->PackEnforcement().first, packflag::kOn);
  EXPECT_EQ(r->PackEnforcement().second, at);
  r->SetPackEnforcement(packflag::kOff);
  EXPECT_EQ(r->PackEnforcement().first, packflag::kOff);
  json::Document doc = Parse(*r);
  EXPECT_FALSE(doc.Root().Find("cloud")->Find("pack_enforcement_enabled")->Bool());
}

TEST_F(HealthRecordTest, HeartbeatLedgerFailuresAndRecovery) {
  auto r = Fresh();
  r->SetCloudStatus(true);
  const Error transport("dial tcp 127.0.0.1:1: connect: connection refused");
  r->RecordHeartbeatFailure(503, nullptr);
  r->RecordHeartbeatFailure(0, nullptr);
  r->RecordHeartbeatFailure(0, &transport);
  json::Document doc = Parse(*r);
  json::Value c = *doc.Root().Find("cloud");
  EXPECT_EQ(c.Find("consecutive_failures")->Int64().value(), 3);
  EXPECT_EQ(c.Find("last_heartbeat_error")->String(), transport.Text());
  EXPECT_FALSE(c.Find("last_heartbeat_status").has_value());
  EXPECT_TRUE(c.Find("last_heartbeat_error_at").has_value());
  EXPECT_FALSE(c.Find("connected")->Bool());

  r->RecordHeartbeat();
  doc = Parse(*r);
  c = *doc.Root().Find("cloud");
  EXPECT_EQ(Keys(c), (std::set<std::string>{"connected", "last_heartbeat"}));
  EXPECT_TRUE(c.Find("connected")->Bool());

  // The fixed texts of failures without an error.
  r->RecordHeartbeatFailure(503, nullptr);
  doc = Parse(*r);
  c = *doc.Root().Find("cloud");
  EXPECT_EQ(c.Find("last_heartbeat_error")->String(), "heartbeat returned status 503");
  EXPECT_EQ(c.Find("last_heartbeat_status")->Int64().value(), 503);
  r->RecordHeartbeat();
  r->RecordHeartbeatFailure(0, nullptr);
  doc = Parse(*r);
  EXPECT_EQ(doc.Root().Find("cloud")->Find("last_heartbeat_error")->String(),
            "heartbeat failed (no error recorded)");
}

TEST_F(HealthRecordTest, RegistrationDecidesConnectedAndShowsARefusal) {
  auto r = Fresh();
  r->SetCloudStatus(true);
  r->RecordHeartbeat();
  r->SetRegistrationProbe([] {
    RegistrationState s;
    s.attempts = 4;
    s.last_error = "tenant pin refused the org";
    s.refusal = "tenant_pin_mismatch";
    s.retry_every = std::chrono::minutes(15) + 500ms;
    return s;
  });
  json::Document doc = Parse(*r);
  json::Value c = *doc.Root().Find("cloud");
  EXPECT_FALSE(c.Find("connected")->Bool());
  EXPECT_EQ(c.Find("registration_refusal")->String(), "tenant_pin_mismatch");
  EXPECT_EQ(c.Find("registration_retry_seconds")->Int64().value(), 900);
  EXPECT_EQ(c.Find("registration_attempts")->Int64().value(), 4);

  r->SetRegistrationProbe([] {
    RegistrationState s;
    s.registered = true;
    s.attempts = 9;
    s.last_error = "old";
    return s;
  });
  doc = Parse(*r);
  c = *doc.Root().Find("cloud");
  EXPECT_TRUE(c.Find("connected")->Bool());
  EXPECT_TRUE(c.Find("registered")->Bool());
  EXPECT_FALSE(c.Find("registration_error").has_value());
  EXPECT_FALSE(c.Find("registration_attempts").has_value());
}

TEST_F(HealthRecordTest, LocalModeIsNeverConnected) {
  auto r = Fresh();
  r->SetLocalMode(true);
  r->SetCloudStatus(true);
  json::Document doc = Parse(*r);
  json::Value c = *doc.Root().Find("cloud");
  EXPECT_FALSE(c.Find("connected")->Bool());
  EXPECT_TRUE(c.Find("local_mode")->Bool());
}

TEST_F(HealthRecordTest, AnUnadoptedLegacyPackShowsOnlyItsSourceAndKernelSupport) {
  auto r = Fresh();
  r->SetPolicyPackProbe([] {
    PolicyPackState s;
    s.source = "legacy";
    s.digest = "sha256:ignored";
    return s;
  });
  json::Document doc = Parse(*r);
  json::Value pack = *doc.Root().Find("cloud")->Find("policy_pack");
  EXPECT_EQ(Keys(pack), (std::set<std::string>{"policy_source", "adopted", "kernel"}));
  EXPECT_EQ(Keys(*pack.Find("kernel")), (std::set<std::string>{"supported"}));
}

// A self-signed certificate valid from not_before to not_after (seconds from
// now), as PEM.
std::string CertPEM(long not_before, long not_after) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tovra CA"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST_F(HealthRecordTest, ACertificateExpiredYesterdayLowersTheStatus) {
  testutil::WriteFile(env_.Path("data/ca/tovra-ca.crt"), CertPEM(-30 * 86400, -12 * 3600));
  auto r = Fresh();
  json::Document doc = Parse(*r);
  json::Value ca = *doc.Root().Find("ca");
  EXPECT_TRUE(ca.Find("present")->Bool());
  EXPECT_TRUE(ca.Find("trusted")->Bool());
  EXPECT_FALSE(ca.Find("name_constrained")->Bool());
  EXPECT_EQ(ca.Find("days_until_expiry")->Int64().value(), -1);
  EXPECT_TRUE(ca.Find("not_after").has_value());
  EXPECT_FALSE(ca.Find("root_scan_ok")->Bool());
  EXPECT_EQ(ca.Find("orphan_roots")->Int64().value(), 0);
  EXPECT_EQ(doc.Root().Find("status")->String(), "degraded");
}

TEST_F(HealthRecordTest, AFileWithoutACertificateIsPresentButHasNoExpiry) {
  testutil::WriteFile(env_.Path("data/ca/tovra-ca.crt"), "not a certificate\n");
  auto r = Fresh();
  json::Document doc = Parse(*r);
  json::Value ca = *doc.Root().Find("ca");
  EXPECT_TRUE(ca.Find("present")->Bool());
  EXPECT_TRUE(ca.Find("trusted")->Bool());
  EXPECT_FALSE(ca.Find("not_after").has_value());
  EXPECT_EQ(doc.Root().Find("status")->String(), "healthy");
}

TEST_F(HealthRecordTest, DropsAreListedByCountThenLayerThenClass) {
  auto counter = std::make_shared<drops::Counter>(nullptr, 1s);
  const auto reason = [](std::string_view layer, std::string_view name, drops::Class c) {
    return drops::detail::MakeReason(layer, name, c);
  };
  counter->RecordN(reason("zeta", "queue_full", drops::Class::kLoss), "", 5);
  counter->RecordN(reason("alpha", "cut", drops::Class::kLoss), "", 2);
  counter->RecordN(reason("alpha", "skipped", drops::Class::kAnalysis), "", 2);
  counter->RecordN(reason("beta", "filtered", drops::Class::kSuppression), "", 2);
  counter->RecordN(reason("alpha", "late", drops::Class::kLoss), "", 1);
  auto r = Fresh();
  r->providers().drop_counter = counter;
  json::Document doc = Parse(*r);
  std::vector<std::string> layers;
  for (const json::Value& v : doc.Root().Find("drops_by_layer")->Elements()) {
    layers.push_back(std::string(v.Find("layer")->String()) + "/" + std::string(v.Find("class")->String()) + "/" +
                     std::string(v.Find("count")->NumberText()));
  }
  EXPECT_THAT(layers, ElementsAre("zeta/loss/5", "alpha/loss/3", "alpha/analysis/2", "beta/suppression/2"));
  std::vector<std::string> reasons;
  for (const json::Value& v : doc.Root().Find("drops_by_reason")->Elements()) {
    reasons.push_back(std::string(v.Find("layer")->String()) + "/" + std::string(v.Find("reason")->String()));
  }
  EXPECT_THAT(reasons, ElementsAre("alpha/cut", "alpha/skipped", "alpha/late", "beta/filtered", "zeta/queue_full"));
  EXPECT_EQ(doc.Root().Find("drops")->Find("total_recorded")->Int64().value(), 12);
}

TEST_F(HealthRecordTest, LedgerShapes) {
  auto r = Fresh();
  HealthProviders& p = r->providers();
  p.hook_late_verdicts = [] { return std::map<std::string, HookLateVerdict>{{"deny", {3, 1}}, {"other", {9, 9}}}; };
  p.notices = [] { return NoticeCounters{}; };
  p.trust_boundary = [] { return std::optional<std::string>(R"({"Members":1,"Roots":2,"Refused":0})"); };
  p.policy_pack_fires = [] { return std::map<std::string, PolicyPackFire>{{"no-rm", {4, 2}}}; };
  p.forwarder_health = [] { return std::optional<std::string>(); };
  p.hook_socket = [] { return std::optional<std::string>("not json"); };
  json::Document doc = Parse(*r);
  json::Value root = doc.Root();
  json::Value late = *root.Find("hook_late_verdicts");
  EXPECT_EQ(Keys(late), (std::set<std::string>{"allow", "ask", "deny"}));
  EXPECT_EQ(late.Find("deny")->Find("awaited")->Int64().value(), 3);
  EXPECT_EQ(late.Find("allow")->Find("late")->Int64().value(), 0);
  EXPECT_EQ(root.Find("notices")->Find("delivered_means")->String(),
            "attached to a hook response frame; not proof a human read it");
  EXPECT_EQ(Keys(*root.Find("trust_boundary")), (std::set<std::string>{"Members", "Roots", "Refused"}));
  EXPECT_EQ(root.Find("policy_pack_fires")->Find("no-rm")->Find("enforced")->Int64().value(), 2);
  EXPECT_FALSE(root.Find("forwarder").has_value());
  EXPECT_FALSE(root.Find("hook_socket").has_value());
}

TEST_F(HealthRecordTest, ProbePayloadsAndTheAgentCoveragePair) {
  auto r = Fresh();
  r->SetDeviceKeyProbe([] { return std::optional<std::string>(R"({"state":"ok"})"); });
  r->SetBudgetProbe([] { return std::optional<std::string>(); });
  r->SetAgentCoverageProbe([] {
    return std::pair<std::optional<std::string>, std::string>(std::nullopt, R"({"exec_warden":"absent"})");
  });
  json::Document doc = Parse(*r);
  json::Value root = doc.Root();
  EXPECT_EQ(root.Find("device_key")->Find("state")->String(), "ok");
  EXPECT_FALSE(root.Find("budget").has_value());
  EXPECT_TRUE(root.Find("agents_behavioural")->IsNull());
  EXPECT_EQ(root.Find("agent_coverage")->Find("exec_warden")->String(), "absent");
}

TEST_F(HealthRecordTest, TextIsHTMLSafe) {
  auto r = Fresh();
  r->providers().agents_detected = [] { return std::vector<std::string>{"<b>&"}; };
  r->SetAgentIdentProbe([] { return std::optional<std::string>(R"({"note":"<script>"})"); });
  const std::string body = r->Body();
  EXPECT_THAT(body, HasSubstr(R"("agents_detected":["\u003cb\u003e\u0026"])"));
  EXPECT_THAT(body, HasSubstr(R"("note":"\u003cscript\u003e")"));
  EXPECT_EQ(body.find('<'), std::string::npos);
}

TEST_F(HealthRecordTest, TheAgentListFromTheProviderWinsEvenWhenEmpty) {
  HealthRecordOptions o;
  o.agents_detected = {"claude_code"};
  o.clock = &clock_;
  HealthRecord r(o);
  EXPECT_THAT(r.Body(), HasSubstr(R"("agents_detected":["claude_code"])"));
  r.providers().agents_detected = [] { return std::vector<std::string>{}; };
  EXPECT_THAT(r.Body(), HasSubstr(R"("agents_detected":[])"));
}

TEST(KernelEnforcementBlock, AbsentFieldsAndTheExtensionReport) {
  KernelEnforcementState s;
  s.uncovered_platforms = {"windows", "linux"};
  auto doc = json::ParseOwned(KernelEnforcementJSON(s)).value();
  json::Value k = doc.Root();
  for (const char* key : {"serial", "digest", "generation", "selectors", "refused", "homes", "extension"}) {
    EXPECT_FALSE(k.Find(key).has_value()) << key;
  }
  EXPECT_EQ(k.Find("pack_rules")->Int64().value(), 0);
  EXPECT_EQ(k.Find("rules_refused")->Int64().value(), 0);
  EXPECT_EQ(Keys(*k.Find("exec_lowering")),
            (std::set<std::string>{"armed", "reason", "rules", "patterns", "identities", "tokens"}));

  s.extension_reported = true;
  s.stale = true;
  s.extension_serial = 6;
  s.serial = 7;
  doc = json::ParseOwned(KernelEnforcementJSON(s)).value();
  EXPECT_TRUE(doc.Root().Find("extension")->Find("stale")->Bool());
  EXPECT_FALSE(doc.Root().Find("extension")->Find("reported_at").has_value());
  EXPECT_EQ(doc.Root().Find("serial")->Int64().value(), 7);
}

}  // namespace
}  // namespace tovra::dashboard
